# shellcheck shell=bash
# The demo's last step: the agent installed, started, queried, stopped and removed as a
# systemd service. Where systemd runs the machine, from a root-owned copy of the binary
# and with a data directory of its own; elsewhere (a container, CI) inside a private
# systemd (systemd_ns.sh), with the binary in /opt/larkspire and the default data
# directory, which only that systemd's namespace sees. When neither can be had it says so
# in one line.
# Sourced by scripts/demo; needs root. service_demo_cleanup undoes whatever is left.
# shellcheck source-path=SCRIPTDIR
# shellcheck source=systemd_ns.sh
source "$(dirname "${BASH_SOURCE[0]}")/systemd_ns.sh"

SERVICE_DEMO_EXE='' SERVICE_DEMO_DATA='' SERVICE_DEMO_NS=''
# How a command reaches the service's systemd: directly, or through systemd_ns_run.
SERVICE_DEMO_IN=()

service_demo() {  # service_demo <agent binary>
    if [[ -d /run/systemd/system ]]; then
        _service_demo_machine "$1" || return 0
    else
        _service_demo_private "$1" || return 0
    fi
    service_demo_agent install
    service_demo_agent start
    # start returns at once; give systemd a moment to see the agent ready.
    for _ in $(seq 50); do
        "${SERVICE_DEMO_IN[@]}" systemctl is-active --quiet larkspire-agent.service && break
        sleep 0.2
    done
    service_demo_agent status
    echo "\$ journalctl -u larkspire-agent -n 5"
    "${SERVICE_DEMO_IN[@]}" journalctl -u larkspire-agent.service -n 5 --no-pager || true
    service_demo_agent stop
    service_demo_agent status
    service_demo_agent uninstall
    service_demo_cleanup
}

_service_demo_machine() {
    if [[ -e /etc/systemd/system/larkspire-agent.service ]]; then
        echo "a larkspire-agent service is already installed here, so the service step leaves it alone."
        return 1
    fi
    # The service runs the file it was installed from: a folder only root can change,
    # outside /tmp and /home, which the unit hides from the agent.
    local dir
    dir=$(mktemp -d /opt/larkspire-demo.XXXXXX)
    chmod 0755 "$dir"
    install -m 0755 "$1" "$dir/larkspire-agent"
    SERVICE_DEMO_EXE=$dir/larkspire-agent
    SERVICE_DEMO_DATA=/var/lib/${dir#/opt/}
    # The one folder the unit lets the agent write; private to root like the default one.
    install -d -m 0700 "$SERVICE_DEMO_DATA"
    SERVICE_DEMO_IN=(env)
}

_service_demo_private() {
    SERVICE_DEMO_NS=$(mktemp -d /tmp/larkspire-demo-systemd.XXXXXX)
    if ! systemd_ns_start "$SERVICE_DEMO_NS" >/dev/null 2>"$SERVICE_DEMO_NS.why"; then
        echo "systemd is not running on this machine, so the service step is skipped."
        # Why a systemd of its own did not come up either.
        sed 's/^/  /' "$SERVICE_DEMO_NS.why" | head -n 25
        rm -rf "$SERVICE_DEMO_NS" "$SERVICE_DEMO_NS.why"
        SERVICE_DEMO_NS=''
        return 1
    fi
    rm -f "$SERVICE_DEMO_NS.why"
    echo "systemd is not running on this machine, so the service step runs under a systemd of its own"
    echo "(process 1 of private namespaces: what it writes stays there)."
    SERVICE_DEMO_EXE=/opt/larkspire/larkspire-agent
    systemd_ns_copy "$1" "$SERVICE_DEMO_EXE" 0755
    SERVICE_DEMO_IN=(systemd_ns_run)
}

service_demo_agent() {  # service_demo_agent <command>: shown, then run
    local args=("$1")
    [[ -n $SERVICE_DEMO_DATA ]] && args+=(--data-dir "$SERVICE_DEMO_DATA")
    echo "\$ larkspire-agent ${args[*]}"
    "${SERVICE_DEMO_IN[@]}" "$SERVICE_DEMO_EXE" "${args[@]}"
}

service_demo_cleanup() {
    if [[ -n $SERVICE_DEMO_NS ]]; then
        # Everything it held goes with its namespace.
        systemd_ns_stop
        rm -rf "$SERVICE_DEMO_NS"
    elif [[ -n $SERVICE_DEMO_EXE ]]; then
        if [[ -e /etc/systemd/system/larkspire-agent.service ]]; then
            service_demo_agent stop >/dev/null 2>&1 || true
            service_demo_agent uninstall >/dev/null 2>&1 || true
        fi
        rm -rf "$(dirname "$SERVICE_DEMO_EXE")" "$SERVICE_DEMO_DATA"
    fi
    SERVICE_DEMO_EXE='' SERVICE_DEMO_DATA='' SERVICE_DEMO_NS='' SERVICE_DEMO_IN=()
}
