#!/bin/sh
# kivossm as an array job of an SGE-style grid engine: task i runs the
# grid-engine mode with -i i and estimates the i-th (dimension, set) pair. The
# array needs N = (number of dimensions in -d) x (-s) tasks: -d 2,3 and -s 2
# give N = 4.
# Submit from the folder that is to receive the results:
#   qsub -t 1-4 sge_array.sh [more kivossm options, e.g. -n 50]
# KIVOSSM and DATA name the program and the data file.
#$ -N kivossm
#$ -t 1-4
#$ -cwd
#$ -j y
KIVOSSM=${KIVOSSM:-kivossm}
DATA=${DATA:-example.txt}
exec "$KIVOSSM" --sge -i "$SGE_TASK_ID" -d 2,3 -s 2 -o example "$@" "$DATA"
