# shellcheck shell=bash
# A private CUPS for tests and the demo: its own cupsd (its own configuration, spool and
# socket, never the system's) with two queues: "Raw", a raw queue whose socket printer
# keeps every document as a file (<n>.prn), and "IPP" (the default), an IPP Everywhere
# queue in front of an ippeveprinter. No fixed ports: each printer listens on a port it
# was given or chose, checked to be its own; cupsd only on its unix socket.
# Sourced; also run as `bash cups.sh start|stop <dir>` by the C++ test fixture.
#
#   cups_start <dir>   starts the servers and exports CUPS_SERVER (cupsd's socket),
#                      LARKSPIRE_CUPS_RAW_SPOOL and LARKSPIRE_CUPS_IPP_SPOOL (where the
#                      two printers keep their job files); <dir>/env lists the same
#                      With LARKSPIRE_CUPS_SUBSCRIPTIONS=refused, the server refuses
#                      every printer subscription (Create-Printer-Subscriptions).
#                      cupsd tells a private message bus of its own of its printers'
#                      changes, as it tells the system bus: DBUS_SYSTEM_BUS_ADDRESS is
#                      exported (and in <dir>/env) so that what runs after it listens
#                      there; with LARKSPIRE_CUPS_BUS=none there is no bus.
#   cups_stop [<dir>]  stops them again (the folder of the last cups_start by default)
# <dir> keeps the logs, the printers' output and the state; what cupsd's unprivileged
# helpers must read (configuration, spool, socket) is in a folder under /tmp that
# <dir>/server points to and cups_stop removes.
# Needs root (cupsd), cupsd, lpadmin and ippeveprinter; returns 2 when one is missing.

_CUPS_DIR=
_CUPS_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

_cups_wait() {  # <what> <command...>: up to 15 s
    local what=$1 i
    shift
    for ((i = 0; i < 150; i++)); do
        "$@" >/dev/null 2>&1 && return 0
        sleep 0.1
    done
    echo "cups_start: $what did not come up" >&2
    return 1
}

# True while process <pid> runs (a zombie has exited).
_cups_alive() {
    local stat
    stat=$(cat "/proc/$1/stat" 2>/dev/null) || return 1
    stat=${stat##*) }
    [[ ${stat:0:1} != [ZX] ]]
}

# True when process <pid> itself listens on TCP port <port> (read from /proc: a socket
# another process holds never counts).
_cups_listens_on() {
    local pid=$1 port=$2 fd link inodes=" " local_address st inode
    for fd in "/proc/$pid/fd/"*; do
        link=$(readlink "$fd" 2>/dev/null) || continue
        [[ $link =~ ^socket:\[([0-9]+)\]$ ]] && inodes+="${BASH_REMATCH[1]} "
    done
    # sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode ...
    while read -r _ local_address _ st _ _ _ _ _ inode _; do
        # 0A: listening
        [[ $st == 0A && $inodes == *" $inode "* && $((16#${local_address##*:})) == "$port" ]] && return 0
    done < <(cat "/proc/$pid/net/tcp" "/proc/$pid/net/tcp6" 2>/dev/null)
    return 1
}

# Starts ippeveprinter in the background; prints its port. ippeveprinter cannot listen on
# port 0 (it takes 0 for "the default port"), so it gets a port that was free a moment
# ago; when another process took it first, ippeveprinter fails to bind and exits, and the
# next port is tried.
_cups_start_ippeveprinter() {
    local dir=$1 attempt port pid i
    for ((attempt = 0; attempt < 5; attempt++)); do
        port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
        # Without a command to run, ippeveprinter pretends to print for 5-15 s per job; with
        # one that does nothing, each job takes about a second and its document is kept (-k).
        LD_PRELOAD=$dir/avahi_stub.so setsid ippeveprinter -p "$port" -k -d "$dir/ipp-spool" -c /bin/true -2 -s 10,5 \
            -f application/pdf,image/pwg-raster "Test IPP" \
            </dev/null >>"$dir/log/ippeveprinter.out" 2>&1 &
        pid=$!
        echo "$pid" >"$dir/ippeve.pid"
        for ((i = 0; i < 150; i++)); do
            if _cups_listens_on "$pid" "$port"; then
                echo "$port"
                return 0
            fi
            _cups_alive "$pid" || break
            sleep 0.1
        done
        kill -KILL -- "-$pid" 2>/dev/null || true
    done
    echo "cups_start: ippeveprinter did not start; see $dir/log/ippeveprinter.out" >&2
    return 1
}

# The raw queue's device, started in the background on a port of its choosing; prints the
# port. A socket printer that keeps each connection's bytes as one file (cupsd's file:
# device writes nothing for filterless raw queues in CUPS 2.4).
_cups_start_raw_printer() {
    local dir=$1 i
    rm -f "$dir/raw-printer.port"
    setsid python3 -c '
import os, socket, sys
srv = socket.create_server(("127.0.0.1", 0))
with open(sys.argv[2] + ".new", "w") as f:
    f.write("%d\n" % srv.getsockname()[1])
os.rename(sys.argv[2] + ".new", sys.argv[2])
n = 0
while True:
    conn, _ = srv.accept()
    n += 1
    with conn, open("%s/%d.prn" % (sys.argv[1], n), "wb") as out:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            out.write(chunk)
' "$dir/raw-spool" "$dir/raw-printer.port" </dev/null >"$dir/log/raw-printer.out" 2>&1 &
    echo $! >"$dir/raw-printer.pid"
    for ((i = 0; i < 150; i++)); do
        if [[ -s $dir/raw-printer.port ]]; then
            cat "$dir/raw-printer.port"
            return 0
        fi
        sleep 0.1
    done
    echo "cups_start: the raw printer did not start; see $dir/log/raw-printer.out" >&2
    return 1
}

# Starts a message bus with the system bus's rules (anyone may connect and send signals,
# no one may own a name or call a method but the bus's own) on a socket in <server>;
# prints its address.
_cups_start_bus() {
    local dir=$1 server=$2 i
    cat >"$server/bus.conf" <<EOF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=$server/bus.sock</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <deny own="*"/>
    <deny send_type="method_call"/>
    <allow send_type="signal"/>
    <allow send_requested_reply="true" send_type="method_return"/>
    <allow send_requested_reply="true" send_type="error"/>
    <allow receive_type="method_call"/>
    <allow receive_type="method_return"/>
    <allow receive_type="error"/>
    <allow receive_type="signal"/>
    <allow send_destination="org.freedesktop.DBus" send_interface="org.freedesktop.DBus"/>
  </policy>
</busconfig>
EOF
    setsid dbus-daemon --nofork --config-file="$server/bus.conf" </dev/null >"$dir/log/bus.out" 2>&1 &
    echo $! >"$dir/bus.pid"
    for ((i = 0; i < 150; i++)); do
        if [[ -S $server/bus.sock ]]; then
            echo "unix:path=$server/bus.sock"
            return 0
        fi
        _cups_alive "$(cat "$dir/bus.pid")" || break
        sleep 0.1
    done
    echo "cups_start: the message bus did not start; see $dir/log/bus.out" >&2
    return 1
}

cups_start() {
    local dir=${1:?usage: cups_start <dir>} prog server ipp_port raw_port
    local progs=(cupsd lpadmin lpstat ippeveprinter ipptool python3 cc)
    [[ ${LARKSPIRE_CUPS_BUS:-} == none ]] || progs+=(dbus-daemon)
    for prog in "${progs[@]}"; do
        if ! command -v "$prog" >/dev/null && [[ ! -x /usr/sbin/$prog ]]; then
            echo "cups_start: $prog not installed" >&2
            return 2
        fi
    done
    if [[ $(id -u) != 0 ]]; then
        echo "cups_start: cupsd needs root" >&2
        return 2
    fi
    local PATH=$PATH:/usr/sbin
    mkdir -p "$dir"
    dir=$(cd "$dir" && pwd)
    _CUPS_DIR=$dir
    mkdir -p "$dir"/{log,raw-spool,ipp-spool}
    # Filters and backends run as the unprivileged lp user and must reach the spool, the
    # PPDs and the socket: those live in a folder of their own under /tmp (which everyone
    # may enter), searchable but not listable by others (0711). <dir> may stay private,
    # and no folder above it is opened up. Logs and printer output stay in <dir>: only
    # root writes them.
    server=$(mktemp -d /tmp/larkspire-cups.XXXXXX) || return 1
    chmod 0711 "$server"
    ln -sfn "$server" "$dir/server"
    mkdir -p "$server"/{etc/ppd,spool/tmp,cache,state}
    chmod 1777 "$server/spool/tmp"
    # Only the unix socket: libcups, lpadmin and Wine reach cupsd through CUPS_SERVER, so
    # there is no TCP port to choose. Job control files (spool/cNNNNN) are written as soon
    # as a job changes rather than half a minute later, so that a test can read each job's
    # state from them. No job is forgotten (MaxJobs 0): a run of a thousand jobs is counted
    # from the control files at its end.
    local refuse=
    if [[ ${LARKSPIRE_CUPS_SUBSCRIPTIONS:-} == refused ]]; then
        # Only that user may subscribe; everybody else (root too) is forbidden.
        refuse=$'  <Limit Create-Printer-Subscriptions>\n    AuthType Default\n    Require user larkspire-nobody\n  </Limit>'
    fi
    cat >"$server/etc/cupsd.conf" <<EOF
Listen $server/cups.sock
LogLevel ${LARKSPIRE_CUPS_LOGLEVEL:-warn}
DirtyCleanInterval 0
MaxJobs 0
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
$refuse
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
    cat >"$server/etc/cups-files.conf" <<EOF
ServerRoot $server/etc
RequestRoot $server/spool
TempDir $server/spool/tmp
CacheDir $server/cache
StateDir $server/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
FileDevice Yes
SystemGroup root
Printcap $dir/printcap
EOF
    local bus=
    if [[ ${LARKSPIRE_CUPS_BUS:-} != none ]]; then
        bus=$(_cups_start_bus "$dir" "$server") || { cups_stop "$dir"; return 1; }
    fi
    # cupsd (as root) sends its printer signals to the system bus this variable names.
    DBUS_SYSTEM_BUS_ADDRESS=$bus setsid cupsd -f -c "$server/etc/cupsd.conf" -s "$server/etc/cups-files.conf" \
        </dev/null >"$dir/log/cupsd.out" 2>&1 &
    echo $! >"$dir/cupsd.pid"
    # ippeveprinter will not start without DNS-SD; the stub stands in for Avahi.
    cc -shared -fPIC -o "$dir/avahi_stub.so" "$_CUPS_LIB/avahi_stub.c" || { cups_stop "$dir"; return 1; }
    ipp_port=$(_cups_start_ippeveprinter "$dir") || { cups_stop "$dir"; return 1; }
    raw_port=$(_cups_start_raw_printer "$dir") || { cups_stop "$dir"; return 1; }
    export CUPS_SERVER=$server/cups.sock
    _cups_wait cupsd lpstat -r || { cups_stop "$dir"; return 1; }
    _cups_wait ippeveprinter ipptool -q "ipp://localhost:$ipp_port/ipp/print" get-printer-attributes.test ||
        { cups_stop "$dir"; return 1; }
    # lpadmin warns that raw queues are deprecated; its output goes to the log.
    if ! lpadmin -p Raw -v "socket://127.0.0.1:$raw_port" -m raw -E -D "Raw test queue" 2>>"$dir/log/lpadmin.out" ||
        ! lpadmin -p IPP -v "ipp://localhost:$ipp_port/ipp/print" -m everywhere -E -D "Test IPP" 2>>"$dir/log/lpadmin.out" ||
        ! lpadmin -d IPP 2>>"$dir/log/lpadmin.out"; then
        echo "cups_start: the test queues could not be made; see $dir/log" >&2
        cups_stop "$dir"
        return 1
    fi
    export LARKSPIRE_CUPS_RAW_SPOOL=$dir/raw-spool
    export LARKSPIRE_CUPS_IPP_SPOOL=$dir/ipp-spool
    export DBUS_SYSTEM_BUS_ADDRESS=$bus
    {
        echo "DBUS_SYSTEM_BUS_ADDRESS=$bus"
        echo "CUPS_SERVER=$CUPS_SERVER"
        echo "LARKSPIRE_CUPS_RAW_SPOOL=$LARKSPIRE_CUPS_RAW_SPOOL"
        echo "LARKSPIRE_CUPS_IPP_SPOOL=$LARKSPIRE_CUPS_IPP_SPOOL"
        echo "LARKSPIRE_CUPS_IPP_URI=ipp://localhost:$ipp_port/ipp/print"
    } >"$dir/env"
}

cups_stop() {
    local dir=${1:-$_CUPS_DIR} name pid i
    [[ -n $dir ]] || return 0
    for name in cupsd ippeve raw-printer bus; do
        pid=$(cat "$dir/$name.pid" 2>/dev/null) || continue
        # setsid made each server the leader of its own process group.
        kill -TERM -- "-$pid" 2>/dev/null || true
        for ((i = 0; i < 50; i++)); do
            kill -0 "$pid" 2>/dev/null || break
            sleep 0.1
        done
        kill -KILL -- "-$pid" 2>/dev/null || true
        rm -f "$dir/$name.pid"
    done
    local server
    server=$(readlink "$dir/server" 2>/dev/null) || server=
    if [[ $server == /tmp/larkspire-cups.* ]]; then
        rm -rf "$server"
    fi
    rm -f "$dir/server" "$dir/raw-printer.port"
    [[ $dir == "$_CUPS_DIR" ]] && _CUPS_DIR=
    return 0
}

if [[ ${BASH_SOURCE[0]} == "$0" ]]; then
    set -u
    case ${1:-} in
    start) cups_start "${2:?usage: cups.sh start <dir>}" ;;
    stop) cups_stop "${2:?usage: cups.sh stop <dir>}" ;;
    *)
        echo "usage: cups.sh start|stop <dir>" >&2
        exit 2
        ;;
    esac
fi
