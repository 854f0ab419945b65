#!/usr/bin/env bash
# The Linux service against a real systemd: the agent's own install, status, start, stop
# and uninstall, run inside a private systemd (scripts/lib/systemd_ns.sh) as an
# administrator types them, with the binary in /opt/larkspire and the default data
# directory. Checks what each command prints, the unit's readiness (Type=notify), its
# hardening as the running agent sees it, and the restart after a crash.
#
#   tests/systemd/service_test.sh <larkspire-agent binary>
#
# Needs root, unshare, nsenter and systemd. Prints "ok - ..." or "not ok - ..." per check
# and ends with "# pass N" and "# fail N".
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
AGENT=${1:?usage: service_test.sh <larkspire-agent binary>}
# shellcheck source=scripts/lib/systemd_ns.sh
source "$ROOT/scripts/lib/systemd_ns.sh"

UNIT=larkspire-agent.service
EXE=/opt/larkspire/larkspire-agent
DATA=/var/lib/larkspire
INSTALLED='Installed. Start it with: larkspire-agent start (as root)'
STARTED='Started. Open the local UI with: larkspire-agent open (as root)'
UI_LINE="The local UI is not available (another program may be using its port). Printing continues. Details: type \"$DATA/agent.log\" (as root)"

pass=0 fail=0
ok() { echo "ok - $1"; pass=$((pass + 1)); }
not_ok() { echo "not ok - $1"; shift; printf '  %s\n' "$@"; fail=$((fail + 1)); }
# expect <what> <expected> <actual>
expect() { if [[ $2 == "$3" ]]; then ok "$1"; else not_ok "$1" "expected: $2" "actual:   $3"; fi; }
finish() {
    if ((fail > 0)) && [[ -n ${SYSTEMD_NS_PID:-} ]]; then
        echo "# the journal of the unit:"
        systemd_ns_run journalctl -u "$UNIT" --no-pager 2>&1 | tail -n 30 | sed 's/^/#   /'
    fi
    echo "# pass $pass"
    echo "# fail $fail"
    ((fail == 0))
    exit
}

[[ -f $AGENT ]] || { not_ok "built: $AGENT"; finish; }
[[ $(id -u) == 0 ]] || { not_ok "run as root"; finish; }
work=$(mktemp -d "${TMPDIR:-/tmp}/larkspire-systemd.XXXXXX")
trap 'systemd_ns_stop; rm -rf "$work"' EXIT
trap 'exit 130' INT TERM

if ! systemd_ns_start "$work/ns" 2>"$work/start.err"; then
    not_ok "a private systemd comes up" "$(cat "$work/start.err")"
    finish
fi
ok "a private systemd comes up"

systemd_ns_copy "$AGENT" "$EXE" 0755
# Leak reports are for the unit tests; in a sanitizer build they would turn every stop
# into a failure of the unit.
systemd_ns_run systemctl set-environment ASAN_OPTIONS=detect_leaks=0

# agent <command...>: runs the installed binary inside; sets `out` (its standard output
# and error) and `status`.
agent() {
    out=$(systemd_ns_run "$EXE" "$@" 2>&1)
    status=$?
}
show() { systemd_ns_run systemctl show -p "$1" --value "$UNIT"; }
inside() { systemd_ns_run sh -c "$1" 2>&1; }
# until_true <seconds> <command...>: polls every 0.1 s.
until_true() {
    local tries=$(($1 * 10))
    shift
    while ((tries-- > 0)); do
        "$@" && return 0
        sleep 0.1
    done
    return 1
}
# The states polled for, called through until_true.
# shellcheck disable=SC2317
running() { [[ $(show ActiveState)/$(show SubState) == active/running ]]; }
# shellcheck disable=SC2317
restarting() { [[ $(show SubState) == auto-restart ]]; }
# shellcheck disable=SC2317
restarted() { [[ $(show NRestarts) == 1 ]] && running; }
# shellcheck disable=SC2317
ui_up() { systemd_ns_run test -e "$DATA/ui-token"; }

# --- install --------------------------------------------------------------------------
agent install --proxy-url http://agent:s3cret@127.0.0.1:3128
expect "install: the redacted proxy line and the success line (status $status)" \
    "Saved proxy_url http://agent:xxxxx@127.0.0.1:3128 to $DATA/config.json
$INSTALLED" "$out"
expect "install: the proxy saved as given" \
    '"proxy_url": "http://agent:s3cret@127.0.0.1:3128"' \
    "$(inside "grep -o '\"proxy_url\": *\"[^\"]*\"' $DATA/config.json")"
expect "install: the data directory is root's alone" "700 root" "$(inside "stat -c '%a %U' $DATA")"
expect "install: the unit is written and enabled" "enabled" \
    "$(systemd_ns_run systemctl is-enabled "$UNIT" 2>&1)"
expect "install: the binary's folder is writable for updates, besides the data directory" \
    "ReadWritePaths=$DATA $(dirname "$EXE")" \
    "$(inside "grep ^ReadWritePaths= /etc/systemd/system/$UNIT")"

agent status
expect "status of an installed service" "stopped" "$out"

# --- start: ready only once the agent says so -------------------------------------------
agent start
expect "start (status $status)" "$STARTED" "$out"
expect "the unit waits for the agent's readiness" "notify" "$(show Type)"
if until_true 30 running; then
    ok "the unit is active and running"
else
    not_ok "the unit is active and running" "$(show ActiveState)/$(show SubState)"
fi
pid=$(show MainPID)
expect "no restart so far" "0" "$(show NRestarts)"
agent status
# Until the local page is up (its open code file written), a second line says so.
if [[ $out == running || $out == "running"$'\n'"$UI_LINE" ]]; then
    ok "status of a running service"
else
    not_ok "status of a running service" "actual: $out"
fi
if until_true 30 ui_up; then
    agent status
    expect "status of a running service with its local page" "running" "$out"
else
    not_ok "the local page comes up" "$(inside "cat $DATA/agent.log")"
fi

# --- hardening, as the agent's own process sees it ------------------------------------
expect "no capabilities, no new privileges" "CapEff:	0000000000000000 NoNewPrivs:	1" \
    "$(inside "grep -E '^(CapEff|NoNewPrivs):' /proc/$pid/status" | paste -sd ' ')"
# The heap's tunables come from the unit: the agent never starts itself a second time.
expect "the heap's tunables are in the environment systemd gave" "GLIBC_TUNABLES=glibc.malloc.tcache_count=0" \
    "$(inside "tr '\\0' '\\n' </proc/$pid/environ | grep '^GLIBC_TUNABLES='")"
# Root with every capability, in the agent's mount namespace: only the unit's view of the
# file systems stops the writes.
in_agent_ns() { inside "nsenter -t $pid -m sh -c '$1'"; }
expect "the system is read-only to the agent" "read-only" \
    "$(in_agent_ns "touch /etc/larkspire-probe 2>&1 | grep -qi read-only && echo read-only")"
expect "the data directory and the binary's folder are writable" "written" \
    "$(in_agent_ns "touch $DATA/.probe $(dirname "$EXE")/.probe && rm $DATA/.probe $(dirname "$EXE")/.probe && echo written")"
expect "the agent has a /tmp of its own" "" \
    "$(inside "touch /tmp/larkspire-outside && nsenter -t $pid -m ls /tmp; rm -f /tmp/larkspire-outside")"

# --- a crash: restarted after RestartSec ---------------------------------------------
expect "restarted 5 s after a failure" "5s" "$(show RestartUSec)"
systemd_ns_run kill -9 "$pid"
if until_true 5 restarting; then
    ok "killed: waiting to restart"
else
    not_ok "killed: waiting to restart" "$(show ActiveState)/$(show SubState)"
fi
if until_true 30 restarted; then
    ok "restarted and running again"
else
    not_ok "restarted and running again" "$(show ActiveState)/$(show SubState), NRestarts $(show NRestarts)"
fi
new_pid=$(show MainPID)
if [[ $new_pid != "$pid" && $new_pid != 0 ]]; then ok "a new process"; else not_ok "a new process" "MainPID $new_pid"; fi

# --- install again while it runs: stopped, replaced, still enabled --------------------
agent install
expect "install again (status $status)" "$INSTALLED" "$out"
expect "the running service was stopped in order, and stays enabled" "inactive success enabled" \
    "$(show ActiveState) $(show Result) $(systemd_ns_run systemctl is-enabled "$UNIT" 2>&1)"
# The watchdog at 2 seconds instead of a minute, so that a missing keep-alive shows soon:
# systemd would end the agent and restart it.
inside "mkdir -p /run/systemd/system/$UNIT.d && printf '[Service]\nWatchdogSec=2\n' >/run/systemd/system/$UNIT.d/watchdog.conf && systemctl daemon-reload"
agent start
if until_true 30 running; then
    ok "started again"
else
    not_ok "started again" "$(show ActiveState)/$(show SubState)"
fi
pid=$(show MainPID) restarts=$(show NRestarts) kept_alive=$(show WatchdogTimestampMonotonic)
sleep 5
expect "the watchdog is kept alive" "active/running $pid $restarts" \
    "$(show ActiveState)/$(show SubState) $(show MainPID) $(show NRestarts)"
if (($(show WatchdogTimestampMonotonic) > kept_alive)); then
    ok "keep-alives arrive"
else
    not_ok "keep-alives arrive" "WatchdogTimestampMonotonic stayed $kept_alive"
fi
inside "rm -r /run/systemd/system/$UNIT.d && systemctl daemon-reload"

# --- stop -----------------------------------------------------------------------------
agent stop
expect "stop (status $status)" "Stopped." "$out"
expect "stopped in order" "inactive success" "$(show ActiveState) $(show Result)"
expect "the agent logged its orderly stop last" "1" \
    "$(inside "tail -n 1 $DATA/agent.log | grep -c '\"msg\":\"agent stopped\"'")"
agent status
expect "status of a stopped service" "stopped" "$out"

# --- uninstall, twice -----------------------------------------------------------------
agent uninstall
expect "uninstall (status $status)" "Uninstalled." "$out"
expect "uninstall: unit and its enablement gone, data and binary kept" "gone gone kept kept" \
    "$(inside "for f in /etc/systemd/system/$UNIT /etc/systemd/system/multi-user.target.wants/$UNIT; do [ -e \$f ] && echo there || echo gone; done; for f in $DATA/config.json $EXE; do [ -e \$f ] && echo kept || echo lost; done" | paste -sd ' ')"
expect "systemd forgot the unit" "not-found" "$(show LoadState)"
agent status
expect "status without the service" "not installed" "$out"
for command in uninstall start stop; do
    agent "$command"
    expect "$command without the service fails (status $status)" \
        "1 larkspire-agent: Failed to $command Larkspire Agent: service larkspire-agent is not installed" \
        "$status $out"
done

finish
