#!/bin/sh
# kivossm as a Slurm array job: task i runs the grid-engine mode with -i i and
# estimates the i-th (dimension, set) pair. The array needs
# N = (number of dimensions in -d) x (-s) tasks: -d 2,3 and -s 2 give N = 4.
# Submit from the folder that is to receive the results:
#   sbatch --array=1-4 slurm_array.sh [more kivossm options, e.g. -n 50]
# KIVOSSM and DATA name the program and the data file.
#SBATCH --job-name=kivossm
#SBATCH --array=1-4
#SBATCH --ntasks=1
#SBATCH --cpus-per-task=1
#SBATCH --output=kivossm-%A_%a.out
KIVOSSM=${KIVOSSM:-kivossm}
DATA=${DATA:-example.txt}
exec "$KIVOSSM" --sge -i "$SLURM_ARRAY_TASK_ID" -d 2,3 -s 2 -o example "$@" "$DATA"
