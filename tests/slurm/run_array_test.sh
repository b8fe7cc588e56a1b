#!/bin/bash
# The grid-engine mode under a real batch system: starts a one-node Slurm
# cluster (munged, slurmctld, slurmd; all state in a temporary folder), submits
# examples/slurm_array.sh as one array job with one task more than there are
# (dimension, set) pairs, and checks the files against the same tasks run one
# after the other by hand through examples/sge_array.sh.
# Usage: run_array_test.sh KIVOSSM DATA   (as root; installs Slurm when missing)
set -euo pipefail
export LC_ALL=C

kivossm=$(realpath "$1")
data=$(realpath "$2")
top=$(cd "$(dirname "$0")/../.." && pwd)
job_script=$top/examples/slurm_array.sh
by_hand_script=$top/examples/sge_array.sh
# Both job scripts run -d 2,3 -s 2 -o example; a short estimation is enough here.
options=(-n 4 -c 1e-3)
dims=(2 3)
sets=2
total=$((${#dims[@]} * sets))
ntasks=$((total + 1))

# A check that cannot run must not pass as one that did: under CI (CI=true)
# it fails; elsewhere, on a machine without root or packages, it is skipped
# and says so.
cannot_run() {
    if [ "${CI:-}" = true ]; then
        echo "FAILED: Slurm array test cannot run under CI: $*"
        exit 1
    fi
    echo "SKIPPED: Slurm array test (not under CI; with CI=true this fails): $*"
    exit 0
}

[ "$(id -u)" = 0 ] || cannot_run "installing and starting munged, slurmctld and slurmd needs root"
sh "$top/scripts/install-deps.sh" slurmctld slurmd slurm-client munge ||
    cannot_run "slurmctld, slurmd, slurm-client and munge cannot be installed"

tmp=$(mktemp -d /tmp/kivossm-slurm.XXXXXX)
chmod 711 "$tmp" # munged runs as the munge user and needs to reach its folder
export SLURM_CONF=$tmp/slurm.conf
daemon_pids=()
cluster_up=0
failed=1

cleanup() {
    if [ "$failed" = 1 ]; then
        echo "Slurm array test FAILED; daemon logs:"
        tail -n 20 "$tmp"/munge/munged.log "$tmp"/slurmctld.log "$tmp"/slurmd.log 2>/dev/null || true
    fi
    # jobs left by a failure end before the daemons that run them; the
    # cluster is this test's own, so all its jobs are this test's
    [ "$cluster_up" = 0 ] || timeout 10 scancel --user=root 2>/dev/null || true
    local i
    for ((i = ${#daemon_pids[@]} - 1; i >= 0; i--)); do
        kill "${daemon_pids[i]}" 2>/dev/null || true
        wait "${daemon_pids[i]}" 2>/dev/null || true
    done
    rm -rf "$tmp"
}
trap cleanup EXIT

# wait_for SECONDS COMMAND...: polls COMMAND until it succeeds or the time is up
wait_for() {
    local limit=$(($1 * 10)) n=0
    shift
    until "$@"; do
        n=$((n + 1))
        [ "$n" -lt "$limit" ] || return 1
        sleep 0.1
    done
}

# --- munge -----------------------------------------------------------------
if [ ! -e /etc/munge/munge.key ]; then
    mkdir -p /etc/munge
    dd if=/dev/urandom of=/etc/munge/munge.key bs=1024 count=1 status=none
    chown munge:munge /etc/munge/munge.key
    chmod 400 /etc/munge/munge.key
fi
mkdir "$tmp/munge"
chown munge:munge "$tmp/munge"
chmod 711 "$tmp/munge" # munged wants its socket's folder open to every client
munge_socket=$tmp/munge/munge.socket
setpriv --reuid=munge --regid=munge --init-groups \
    munged --foreground --socket="$munge_socket" --pid-file="$tmp/munge/munged.pid" \
    --seed-file="$tmp/munge/munged.seed" --log-file="$tmp/munge/munged.log" \
    >"$tmp/munge/munged.out" 2>&1 &
daemon_pids+=($!)
wait_for 10 test -S "$munge_socket" || { echo "munged did not start"; exit 1; }

# --- slurm -----------------------------------------------------------------
mkdir "$tmp/state" "$tmp/spool"
cat >"$SLURM_CONF" <<EOF
ClusterName=kivossm
SlurmctldHost=localhost
SlurmUser=root
SlurmdUser=root
AuthType=auth/munge
AuthInfo=socket=$munge_socket
CredType=cred/munge
ProctrackType=proctrack/linuxproc
TaskPlugin=task/none
SelectType=select/cons_tres
SelectTypeParameters=CR_CPU
ReturnToService=2
JobAcctGatherType=jobacct_gather/none
AccountingStorageType=accounting_storage/none
MpiDefault=none
MailProg=/bin/true
# finished jobs stay listed, and sbatch --wait then polls every 2 s
MinJobAge=0
StateSaveLocation=$tmp/state
SlurmdSpoolDir=$tmp/spool
SlurmctldPidFile=$tmp/slurmctld.pid
SlurmdPidFile=$tmp/slurmd.pid
SlurmctldLogFile=$tmp/slurmctld.log
SlurmdLogFile=$tmp/slurmd.log
NodeName=localhost CPUs=$(nproc) RealMemory=4000 State=UNKNOWN
PartitionName=main Nodes=localhost Default=YES MaxTime=INFINITE State=UP
EOF
slurmctld -D -i -f "$SLURM_CONF" >"$tmp/slurmctld.out" 2>&1 &
daemon_pids+=($!)
slurmd -D -N localhost -f "$SLURM_CONF" >"$tmp/slurmd.out" 2>&1 &
daemon_pids+=($!)
node_idle() { [ "$(sinfo -h -N -n localhost -o %t 2>/dev/null)" = idle ]; }
wait_for 30 node_idle || { echo "the Slurm node did not become idle"; sinfo -N || true; exit 1; }
cluster_up=1
echo "Slurm cluster up: 1 node, $(nproc) CPUs"

# --- the array job and the same tasks by hand ------------------------------
mkdir "$tmp/array" "$tmp/by_hand"
export KIVOSSM=$kivossm DATA=$data

now_ms() { echo $(($(date +%s%N) / 1000000)); }

start=$(now_ms)
job_id=$(timeout 300 sbatch --wait --parsable --array=1-$ntasks --chdir="$tmp/array" \
    "$job_script" "${options[@]}") || { echo "FAIL: sbatch --wait ended with status $?"; exit 1; }
array_ms=$(($(now_ms) - start))
scontrol -o show job "$job_id" | tr ' ' '\n' |
    grep -E '^(ArrayTaskId|JobState|ExitCode|RunTime|SubmitTime|StartTime|EndTime)=' | paste - - - - - - - | sort -t= -k2 -n

start=$(now_ms)
(
    cd "$tmp/by_hand"
    for ((i = 1; i <= ntasks; i++)); do
        SGE_TASK_ID=$i sh "$by_hand_script" "${options[@]}"
    done
)
by_hand_ms=$(($(now_ms) - start))

# --- checks ----------------------------------------------------------------
errors=0
check() { # check MESSAGE COMMAND...
    local message=$1
    shift
    "$@" || { echo "FAIL: $message"; errors=$((errors + 1)); }
}
one_line_each() { # no line of the file occurs twice
    [ -z "$(sort "$1" | uniq -d)" ]
}
no_line() { ! grep -q "$@"; }
untimed() { grep -v -e '^All time: ' -e '^X-ALL-TIME:' "$1"; }
cd "$tmp/array"

expected=""
for ((i = 1; i <= total; i++)); do
    d=$(printf %03d "${dims[(i - 1) / sets]}")
    label=$(printf %03d $((i % sets + 1)))
    log=$(printf example.log.%06d "$i")
    for tag in K A B; do expected+="example.D$d.S$label.$tag.dat"$'\n'; done
    check "task $i names its dimension in $log" grep -qx "\[JobID:$i\] SGE Job dispatched. dim=${dims[(i - 1) / sets]}, set ID=$i" "$log"
    check "task $i writes pair D$d S$label" grep -qx "Outputting the summary file: example.D$d.S$label.B.dat" "$log"
    check "summary line of D$d S$label starts with its dimension and label" \
        grep -q "^$d"$'\t'"$label"$'\t' "example.D$d.S$label.B.dat"
done
log=$(printf example.log.%06d "$ntasks")
check "task $ntasks above the total warns" grep -qx "WARNING: ID exceeded the total sets." "$log"
check "task $ntasks writes no file" no_line Outputting "$log"
check "each task writes its own log file" \
    test "$(ls example.log.* | wc -l)" = "$ntasks"
grep -h "^Outputting" example.log.* | sed 's/^[^:]*: //' | sort >"$tmp/announced"
check "every (dimension, set label) pair is written once, by one task" one_line_each "$tmp/announced"
check "the files written are exactly those of the pairs" \
    test "$(ls example.D*)" = "$(printf %s "$expected" | sort)"
check "the tasks write nothing to the batch system's output files" \
    test -z "$(cat kivossm-"$job_id"_*.out)"

for f in example.D* example.log.*; do
    case $f in
    *.log.*)
        check "$f equals the by-hand log except its timing lines" \
            cmp -s <(untimed "$f") <(untimed "$tmp/by_hand/$f")
        ;;
    *) check "$f equals the by-hand file byte for byte" cmp -s "$f" "$tmp/by_hand/$f" ;;
    esac
done
check "the by-hand run writes the same files" \
    test "$(ls example.D* example.log.*)" = "$(cd "$tmp/by_hand" && ls example.D* example.log.*)"

printf 'Slurm array job of %d tasks: %d.%03d s wall time; the same tasks one after the other: %d.%03d s\n' \
    "$ntasks" $((array_ms / 1000)) $((array_ms % 1000)) $((by_hand_ms / 1000)) $((by_hand_ms % 1000))
if [ "$errors" -ne 0 ]; then
    echo "Slurm array test: $errors check(s) failed"
    exit 1
fi
failed=0
echo "Slurm array test PASSED"
