#!/usr/bin/env bash
# The scripts run by bash -c take their values as arguments, in single quotes.
# shellcheck disable=SC2016
# tree-condense on the step-by-step path under a cgroup memory limit swept in
# steps of 1 MiB across the run's peak: at every limit the run ends with
# status 0 and the condensed tree, or with status 1 and the memory message,
# never killed by the kernel. Near the peak only the margin that each check
# leaves for page tables and small allocations tells the two apart. The input
# is a table of 10^7 slots with one repeated head and 2 * 10^7 distinct
# values, against a small second tree.
#
# Some 4 s a limit, so it is not part of the test suite; run it by hand:
#
#   bash sweep_memory_limit.sh PATH_TO_tree-condense PATH_TO_examples_dir
#
# SWEEP_FROM and SWEEP_TO set the limits in MiB (1100 and 1200 by default).
# The run's output goes through cksum, so that no written file's page cache
# is charged to the cgroup.
set -euo pipefail
# shellcheck source=SCRIPTDIR/../harness.sh
source "$(dirname "${BASH_SOURCE[0]}")/../harness.sh"
harness_init "$@"
# shellcheck source=SCRIPTDIR/cgroup.sh
source "$(dirname "${BASH_SOURCE[0]}")/cgroup.sh"

from=${SWEEP_FROM:-1100}
to=${SWEEP_TO:-1200}
nNodes=10000000

# A sanitizer's runtime touches its own shadow memory, which a limit on the
# run's tables does not foresee.
if ! (ulimit -v $((1024 * 1024)) && "$tool" --version >/dev/null 2>&1); then
    skip memory-limit-sweep "the tool does not start under a 1 GiB address-space limit (a sanitizer build?)"
    harness_summary || true
    exit 0
fi
make_cgroup
if [[ -z $cgroup ]]; then
    skip memory-limit-sweep "$cgroup_why"
    harness_summary || true
    exit 0
fi
trap 'rmdir "$cgroup" 2>/dev/null; harness_cleanup' EXIT

# Slots 0 and 1 both enter 101, which sends the table step by step; every
# other value is met once. The files are written from inside the cgroup, not
# yet limited, so that their page cache is charged to it as a run's input
# would be, and synced, so that it is clean.
sh -c "$in_cgroup" _ "$cgroup" awk -v n=$((nNodes - 1)) 'BEGIN { print 7; print 1
    for (i = 0; i < n; i++) { t = 100 + 2 * i; h = i == 1 ? 101 : 101 + 2 * i; print t, h, 1 }
    print "0 0 0" }' >"$work/lab.1"
printf '7\n1\n110 111 1\n112 113 1\n0 0 0\n' >"$work/lab.2"
sync "$work/lab.1"

# Output checksum and status of the run; the tool's stderr to $case_err.
checksummed='"$1" "$2" "$3" "$4" | cksum; exit "${PIPESTATUS[0]}"'
inCgroupChecksummed='echo $$ >"$1/cgroup.procs" && shift && '$checksummed
capture bash -c "$inCgroupChecksummed" _ "$cgroup" "$tool" "$work/lab.1" "$work/lab.2" "$nNodes"
if ((case_status != 0)) || [[ -s $case_err ]]; then
    fail memory-limit-sweep "the run without a limit ends with status $case_status: $(shown "$case_err")"
    harness_summary || exit
fi
fullSum=$(cat "$case_out")
emptySum=$(printf '' | cksum)
message="^tree-condense: node count $nNodes needs about ([0-9]+) MiB of memory, but only ([0-9]+) MiB are available"$'\n''$'

# The limits that fit and those refused, as ranges: "refused 1100-1155".
ranges=""
lastVerdict=""
note() {  # LIMIT VERDICT
    if [[ $2 != "$lastVerdict" ]]; then
        [[ -n $lastVerdict ]] && ranges+="-$(($1 - 1)), "
        ranges+="$2 $1"
        lastVerdict=$2
    fi
}
nFits=0
nRefused=0
for ((limit = from; limit <= to; limit++)); do
    set_cgroup_limit "$limit"
    capture bash -c "$inCgroupChecksummed" _ "$cgroup" \
        "$tool" "$work/lab.1" "$work/lab.2" "$nNodes"
    got=$(cat "$case_out")
    err=$(cat "$case_err"; printf x)
    err=${err%x}
    name=limit-$limit-MiB
    if ((case_status == 0)) && [[ $got == "$fullSum" && -z $err ]]; then
        nFits=$((nFits + 1))
        note "$limit" fit
        pass "$name"
    elif ((case_status == 1)) && [[ $got == "$emptySum" && $err =~ $message ]] &&
        ((BASH_REMATCH[1] > BASH_REMATCH[2] && BASH_REMATCH[2] <= limit)); then
        nRefused=$((nRefused + 1))
        note "$limit" refused
        pass "$name"
    else
        note "$limit" failed
        fail "$name" "status $case_status, output checksum '$got' (full '$fullSum'), stderr $(shown "$case_err")"
    fi
done
echo "$nFits limits fit, $nRefused refused with the memory message: $ranges-$to MiB"

harness_summary
