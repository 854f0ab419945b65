# shellcheck shell=bash
# A private CUPS for tests and the demo: its own cupsd (configuration, spool and socket
# inside one folder, never the system's) with two queues: "Raw", a raw queue whose
# socket printer keeps every document as a file (<n>.prn), and "IPP" (the default), an
# IPP Everywhere queue in front of an ippeveprinter on loopback.
# Sourced; also run as `bash cups.sh start|stop <dir>` by the C++ test fixture.
#
#   cups_start <dir>   starts the servers and exports CUPS_SERVER=<dir>/cups.sock,
#                      LARKSPIRE_CUPS_RAW_SPOOL and LARKSPIRE_CUPS_IPP_SPOOL (where the
#                      two printers keep their job files); <dir>/env lists the same
#   cups_stop [<dir>]  stops them again (the folder of the last cups_start by default)
# Needs root (cupsd), cupsd, lpadmin and ippeveprinter; returns 2 when one is missing.

_CUPS_DIR=
_CUPS_LIB=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

_cups_free_port() {
    python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'
}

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

cups_start() {
    local dir=${1:?usage: cups_start <dir>} prog port ipp_port raw_port
    for prog in cupsd lpadmin lpstat ippeveprinter ipptool python3 cc; do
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
    mkdir -p "$dir"/{etc/ppd,spool/tmp,cache,state,log,raw-spool,ipp-spool}
    # Filters and backends run as lp and must reach the spool: every folder on the way
    # needs search permission for others (mktemp -d makes private 0700 folders).
    local up=$dir
    while [[ $up != / ]]; do
        [[ -O $up ]] && chmod o+x "$up"
        up=$(dirname "$up")
    done
    # Filters and backends run as the unprivileged lp user and must reach the spool.
    chmod 0755 "$dir"
    chmod 1777 "$dir/spool/tmp"
    port=$(_cups_free_port)
    ipp_port=$(_cups_free_port)
    raw_port=$(_cups_free_port)
    cat >"$dir/etc/cupsd.conf" <<EOF
Listen $dir/cups.sock
Listen 127.0.0.1:$port
LogLevel ${LARKSPIRE_CUPS_LOGLEVEL:-warn}
Browsing No
WebInterface No
DefaultAuthType None
<Location />
  Order allow,deny
  Allow all
</Location>
<Policy default>
  <Limit All>
    Order deny,allow
  </Limit>
</Policy>
EOF
    cat >"$dir/etc/cups-files.conf" <<EOF
ServerRoot $dir/etc
RequestRoot $dir/spool
TempDir $dir/spool/tmp
CacheDir $dir/cache
StateDir $dir/state
AccessLog $dir/log/access_log
ErrorLog $dir/log/error_log
PageLog $dir/log/page_log
FileDevice Yes
SystemGroup root
Printcap $dir/printcap
EOF
    setsid cupsd -f -c "$dir/etc/cupsd.conf" -s "$dir/etc/cups-files.conf" \
        </dev/null >"$dir/log/cupsd.out" 2>&1 &
    echo $! >"$dir/cupsd.pid"
    # ippeveprinter will not start without DNS-SD; the stub stands in for Avahi.
    cc -shared -fPIC -o "$dir/avahi_stub.so" "$_CUPS_LIB/avahi_stub.c" || return 1
    # Without a command to run, ippeveprinter pretends to print for 5-15 s per job; with
    # one that does nothing, each job takes about a second and its document is kept (-k).
    LD_PRELOAD=$dir/avahi_stub.so setsid ippeveprinter -p "$ipp_port" -k -d "$dir/ipp-spool" -c /bin/true -2 -s 10,5 \
        -f application/pdf,image/pwg-raster "Test IPP" \
        </dev/null >"$dir/log/ippeveprinter.out" 2>&1 &
    echo $! >"$dir/ippeve.pid"
    # The raw queue's device: a socket printer that keeps each connection's bytes as one
    # file (cupsd's file: device writes nothing for filterless raw queues in CUPS 2.4).
    setsid python3 -c '
import socket, sys
srv = socket.create_server(("127.0.0.1", int(sys.argv[1])))
n = 0
while True:
    conn, _ = srv.accept()
    n += 1
    with conn, open("%s/%d.prn" % (sys.argv[2], n), "wb") as out:
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            out.write(chunk)
' "$raw_port" "$dir/raw-spool" </dev/null >"$dir/log/raw-printer.out" 2>&1 &
    echo $! >"$dir/raw-printer.pid"
    export CUPS_SERVER=$dir/cups.sock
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
    {
        echo "CUPS_SERVER=$CUPS_SERVER"
        echo "LARKSPIRE_CUPS_RAW_SPOOL=$LARKSPIRE_CUPS_RAW_SPOOL"
        echo "LARKSPIRE_CUPS_IPP_SPOOL=$LARKSPIRE_CUPS_IPP_SPOOL"
        echo "LARKSPIRE_CUPS_IPP_URI=ipp://localhost:$ipp_port/ipp/print"
    } >"$dir/env"
}

cups_stop() {
    local dir=${1:-$_CUPS_DIR} name pid i
    [[ -n $dir ]] || return 0
    for name in cupsd ippeve raw-printer; do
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
