# shellcheck shell=bash
# A systemd of its own where none runs the machine (CI, containers): systemd as process 1
# of private PID, mount, UTS, network and control group namespaces, so that the agent's
# service commands meet a real systemctl and a real service manager. The namespace shares
# the machine's file systems, and a booting systemd cleans and writes them
# (systemd-tmpfiles empties /tmp, ldconfig rewrites /etc/ld.so.cache, journald writes
# /var/log/journal). So before systemd starts, every folder it or a unit could write gets
# a private tmpfs, every unit it ships except the journal is masked, every generator is
# turned off, and it boots a target of its own that wants only the journal: it starts
# nothing else unless asked. Its network is a loopback of its own.
# Sourced; needs root, unshare, nsenter and findmnt (util-linux), ps, ip and systemd.
#
#   systemd_ns_start <dir>     starts it (its log in <dir>) and waits until it runs;
#                              SYSTEMD_NS_PID is its process id outside the namespace
#   systemd_ns_run <command>   runs a command inside (its PID, mount, UTS and network
#                              namespaces)
#   systemd_ns_copy <file> <path> <mode>   copies a file in (the inside has its own /tmp)
#   systemd_ns_stop            kills it and everything it started (systemd as process 1
#                              of a namespace ends only with SIGKILL), and removes its
#                              control group
# Returns 2 from systemd_ns_start when a tool is missing, 1 when systemd does not come up.

SYSTEMD_NS_PID=
_SYSTEMD_NS_UNSHARE=
_SYSTEMD_NS_DIR=
_SYSTEMD_NS_CGROUP=
SYSTEMD_NS_BIN=${SYSTEMD_NS_BIN:-/lib/systemd/systemd}

# Folders that get a private tmpfs, with its mode: what systemd and the units it could
# start would write, and /opt and /var/lib, where the agent's binary and data go.
_SYSTEMD_NS_TMPFS=(/tmp:1777 /var/tmp:1777 /run:0755 /var/log:0755 /var/lib:0755
    /var/cache:0755 /opt:0755 /etc/systemd:0755)
_SYSTEMD_NS_UNIT_DIRS=(/usr/lib/systemd/system /usr/local/lib/systemd/system)
_SYSTEMD_NS_GENERATOR_DIRS=(/usr/lib/systemd/system-generators
    /usr/local/lib/systemd/system-generators /usr/lib/systemd/system-environment-generators)
# What stays: the journal (its sockets and service), and the targets and slices, which
# start nothing themselves once what they want is masked.
_SYSTEMD_NS_KEEP=('*.target' '*.slice' systemd-journald.service systemd-journald.socket
    systemd-journald-dev-log.socket)

# Runs inside the new namespaces as process 1 and becomes systemd.
_systemd_ns_boot() {
    set -eu
    local entry dir mode unit name keep
    # The control group tree as this namespace sees it: rooted at the group made for it.
    mount -t cgroup2 larkspire-ns /sys/fs/cgroup
    # A loopback of its own: the agent's local page gets its port whatever else listens
    # on the machine.
    ip link set lo up
    for entry in "${_SYSTEMD_NS_TMPFS[@]}"; do
        dir=${entry%:*} mode=${entry##*:}
        [[ -d $dir ]] || continue
        mount -t tmpfs -o "mode=$mode" larkspire-ns "$dir"
    done
    mkdir -p /etc/systemd/system /etc/systemd/system-generators \
        /etc/systemd/system-environment-generators
    for dir in "${_SYSTEMD_NS_UNIT_DIRS[@]}"; do
        for unit in "$dir"/*; do
            [[ -f $unit ]] || continue
            name=${unit##*/}
            for keep in "${_SYSTEMD_NS_KEEP[@]}"; do
                # shellcheck disable=SC2053  # a pattern
                [[ $name == $keep ]] && continue 2
            done
            ln -sf /dev/null "/etc/systemd/system/$name"
        done
    done
    for dir in "${_SYSTEMD_NS_GENERATOR_DIRS[@]}"; do
        for unit in "$dir"/*; do
            [[ -f $unit ]] || continue
            ln -sf /dev/null "/etc/systemd/${dir##*/}/${unit##*/}"
        done
    done
    cat >/etc/systemd/system/larkspire-ns.target <<'EOF'
[Unit]
Description=A private systemd for larkspire-agent's service
Wants=systemd-journald.service
EOF
    exec "$SYSTEMD_NS_BIN" --system --unit=larkspire-ns.target
}

systemd_ns_start() {  # systemd_ns_start <dir>
    local dir=$1 i state=
    local tool
    for tool in unshare nsenter "$SYSTEMD_NS_BIN"; do
        command -v "$tool" >/dev/null || { echo "systemd_ns_start: $tool not found" >&2; return 2; }
    done
    # systemd manages the control group tree it finds, as if it were the machine's; two
    # of them in one tree would take each other's groups (and kill each other's units).
    # So each gets a group of its own in the unified hierarchy as its whole tree.
    local cgroup2
    cgroup2=$(findmnt -rn -t cgroup2 -o TARGET | head -n 1)
    [[ -n $cgroup2 ]] || { echo "systemd_ns_start: no cgroup2 hierarchy is mounted" >&2; return 2; }
    mkdir -p "$dir"
    _SYSTEMD_NS_DIR=$(cd "$dir" && pwd)
    _SYSTEMD_NS_CGROUP=$(mktemp -d "$cgroup2/larkspire-ns.XXXXXX") || return 1
    # A background job keeps SIGINT ignored, and so would systemd: put it back.
    (
        trap - INT QUIT
        echo "$BASHPID" >"$_SYSTEMD_NS_CGROUP/cgroup.procs" || exit 1
        exec unshare --pid --fork --mount --mount-proc --uts --cgroup --net --propagation private \
            env -i container=larkspire-test PATH=/usr/sbin:/usr/bin:/sbin:/bin \
            SYSTEMD_NS_BIN="$SYSTEMD_NS_BIN" \
            bash -c "$(declare -p _SYSTEMD_NS_TMPFS _SYSTEMD_NS_UNIT_DIRS \
                _SYSTEMD_NS_GENERATOR_DIRS _SYSTEMD_NS_KEEP)
                $(declare -f _systemd_ns_boot); _systemd_ns_boot"
    ) </dev/null >"$_SYSTEMD_NS_DIR/systemd.log" 2>&1 &
    _SYSTEMD_NS_UNSHARE=$!
    for ((i = 0; i < 300; i++)); do
        if [[ -z $SYSTEMD_NS_PID ]]; then
            SYSTEMD_NS_PID=$(ps -o pid= --ppid "$_SYSTEMD_NS_UNSHARE" 2>/dev/null | tr -d ' ' || true)
        fi
        if [[ -n $SYSTEMD_NS_PID && $(readlink "/proc/$SYSTEMD_NS_PID/exe" 2>/dev/null) == */systemd ]]; then
            state=$(systemd_ns_run systemctl is-system-running 2>/dev/null || true)
            [[ $state == running || $state == degraded ]] && return 0
        fi
        kill -0 "$_SYSTEMD_NS_UNSHARE" 2>/dev/null || break
        sleep 0.1
    done
    local ended='' rc=0
    if ! kill -0 "$_SYSTEMD_NS_UNSHARE" 2>/dev/null; then
        wait "$_SYSTEMD_NS_UNSHARE" 2>/dev/null || rc=$?
        ended="; unshare ended with status $rc"
    fi
    echo "systemd_ns_start: systemd did not come up (state: ${state:-none}$ended); its log:" >&2
    tail -n 20 "$_SYSTEMD_NS_DIR/systemd.log" >&2
    systemd_ns_stop
    return 1
}

systemd_ns_run() {  # systemd_ns_run <command...>
    nsenter -t "$SYSTEMD_NS_PID" -p -m -u -n -- "$@"
}

systemd_ns_copy() {  # systemd_ns_copy <file> <path inside> <mode>: /tmp differs inside
    # shellcheck disable=SC2016  # expanded by the inner shell
    systemd_ns_run sh -c 'install -d -m 0755 "${1%/*}" && cat >"$1" && chmod "$2" "$1"' sh "$2" "$3" <"$1"
}

systemd_ns_stop() {  # safe under `set -e`, like the rest of this file
    [[ -n $_SYSTEMD_NS_UNSHARE ]] || return 0
    # The namespace's other processes end with its process 1; unshare then exits.
    local pid i
    for pid in $SYSTEMD_NS_PID $(ps -o pid= --ppid "$_SYSTEMD_NS_UNSHARE" 2>/dev/null); do
        kill -9 "$pid" 2>/dev/null || true
    done
    kill -9 "$_SYSTEMD_NS_UNSHARE" 2>/dev/null || true
    wait "$_SYSTEMD_NS_UNSHARE" 2>/dev/null || true
    # Its group with the groups systemd made below it, once their processes are gone.
    if [[ -n $_SYSTEMD_NS_CGROUP ]]; then
        if [[ -f $_SYSTEMD_NS_CGROUP/cgroup.kill ]]; then
            echo 1 >"$_SYSTEMD_NS_CGROUP/cgroup.kill" || true
        fi
        for ((i = 0; i < 50; i++)); do
            find "$_SYSTEMD_NS_CGROUP" -depth -type d -exec rmdir {} + 2>/dev/null || true
            [[ -d $_SYSTEMD_NS_CGROUP ]] || break
            sleep 0.1
        done
        if [[ -d $_SYSTEMD_NS_CGROUP ]]; then
            echo "systemd_ns_stop: could not remove $_SYSTEMD_NS_CGROUP" >&2
        fi
    fi
    SYSTEMD_NS_PID='' _SYSTEMD_NS_UNSHARE='' _SYSTEMD_NS_CGROUP=''
    return 0
}
