#!/bin/sh
# Runs every fuzz target of build-fuzz for the given seconds (default 50), all
# at once, each on a scratch copy of its seed corpus in fuzz/corpus/<target>/
# (new inputs stay out of the repository). Fails when any target finds a
# crash, a leak, a timeout or an out-of-memory; its report and the input
# that showed it are in build-fuzz/findings/.
set -e
cd "$(dirname "$0")/.."
seconds="${1:-50}"
root="$(pwd)"
out="$root/build-fuzz/findings"
rm -rf "$out"
mkdir -p "$out"
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=1
pids=""
for target in read_file model_file args; do
    mkdir -p "$out/$target.corpus"
    "$root/build-fuzz/fuzz_$target" -max_total_time="$seconds" -timeout=10 -max_len=4096 \
        -close_fd_mask=2 -print_final_stats=1 -artifact_prefix="$out/$target-" \
        "$out/$target.corpus" "$root/fuzz/corpus/$target" > "$out/$target.log" 2>&1 &
    pids="$pids $!:$target"
done
status=0
for entry in $pids; do
    if wait "${entry%%:*}"; then
        echo "fuzz_${entry#*:}: clean ($(grep -o 'stat::number_of_executed_units: [0-9]*' \
            "$out/${entry#*:}.log" | cut -d' ' -f2) runs in $seconds s)"
    else
        echo "fuzz_${entry#*:}: FAILED, see $out/${entry#*:}.log"
        tail -40 "$out/${entry#*:}.log"
        status=1
    fi
done
exit $status
