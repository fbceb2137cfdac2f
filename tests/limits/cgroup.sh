# shellcheck shell=bash
# The variables this file sets are read by the scripts that source it.
# shellcheck disable=SC2034
#
# A memory cgroup of a test script's own, below the script's cgroup, v1 or v2:
# source it, then
#
#   make_cgroup                 # sets cgroup, or cgroup_why when none can be made
#   set_cgroup_limit MIB        # its memory limit
#   sh -c "$in_cgroup" _ "$cgroup" COMMAND...   # COMMAND run inside it
#
# The caller removes it (rmdir "$cgroup") once nothing runs in it. Making one
# needs write access to the script's own cgroup: root on a v1 memory
# hierarchy, or a v2 subtree delegated with the memory controller enabled.

make_cgroup() {
    local own mountPoint
    cgroup=""
    cgroup_why=""
    own=$(awk -F: '$2 ~ /(^|,)memory(,|$)/ { print $3 }' /proc/self/cgroup)
    mountPoint=$(awk '$9 == "cgroup" && $NF ~ /(^|,)memory(,|$)/ { print $5; exit }' /proc/self/mountinfo)
    if [[ -n $own && -n $mountPoint && -w $mountPoint$own ]]; then
        cgroup=$mountPoint$own/tc-limit-test-$$
        mkdir "$cgroup" 2>/dev/null || { cgroup_why="cannot make a v1 memory cgroup"; cgroup=""; }
        return
    fi
    own=$(awk -F: '$1 == 0 { print $3 }' /proc/self/cgroup)
    mountPoint=$(awk '$9 == "cgroup2" { print $5; exit }' /proc/self/mountinfo)
    if [[ -n $mountPoint && -w $mountPoint$own ]] &&
        grep -qw memory "$mountPoint$own/cgroup.subtree_control" 2>/dev/null; then
        cgroup=$mountPoint$own/tc-limit-test-$$
        mkdir "$cgroup" 2>/dev/null || { cgroup_why="cannot make a v2 cgroup"; cgroup=""; }
        return
    fi
    cgroup_why="no writable memory cgroup (v1 memory controller or delegated v2) for this user"
}

set_cgroup_limit() {  # MIB
    if [[ -e $cgroup/memory.limit_in_bytes ]]; then
        echo $(($1 << 20)) >"$cgroup/memory.limit_in_bytes"
    else
        echo $(($1 << 20)) >"$cgroup/memory.max"
    fi
}

# shellcheck disable=SC2016
in_cgroup='echo $$ >"$1/cgroup.procs" && shift && exec "$@"'
