#!/bin/sh
# Runs the program under valgrind's memcheck on the example data multiplied by
# 1e10, where the random initial models see a barely observed state whose
# predicted covariance grows to condition numbers near 1/eps: every value the
# filter leaves must have been written, on every route it takes.
# usage: run_large_scale.sh VALGRIND KIVOSSM EXAMPLE_DATA
set -e
valgrind=$1
kivossm=$2
data=$3
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
awk -F'\t' 'BEGIN { OFS = "\t" }
    /^[#$@]/ { print; next }
    { for (i = 2; i <= NF; i++) if ($i != "nan" && $i != "") $i = sprintf("%.17g", $i * 1e10)
      print }' "$data" > "$dir/data.txt"
"$valgrind" -q --error-exitcode=3 "$kivossm" -d 5 -n 2 -l 60 -o "$dir/run" "$dir/data.txt" \
    > "$dir/log.txt" 2>&1 || { status=$?; cat "$dir/log.txt"; exit "$status"; }
grep -q "Outputting the summary file" "$dir/log.txt"
