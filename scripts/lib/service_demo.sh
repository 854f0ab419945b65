# shellcheck shell=bash
# The demo's last step: the agent installed, started, queried, stopped and removed as a
# systemd service, from a root-owned copy of the binary and with a data directory of its
# own. Only where systemd runs the machine; elsewhere it says so in one line.
# Sourced by scripts/demo; needs root. service_demo_cleanup undoes whatever is left.

SERVICE_DEMO_EXE='' SERVICE_DEMO_DATA=''

service_demo() {  # service_demo <agent binary>
    if [[ ! -d /run/systemd/system ]]; then
        echo "systemd is not running on this machine, so the service step is skipped."
        return 0
    fi
    if [[ -e /etc/systemd/system/larkspire-agent.service ]]; then
        echo "a larkspire-agent service is already installed here, so the service step leaves it alone."
        return 0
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

    service_demo_agent install
    service_demo_agent start
    # start returns at once; give systemd a moment to see the agent ready.
    for _ in $(seq 50); do
        systemctl is-active --quiet larkspire-agent.service && break
        sleep 0.2
    done
    service_demo_agent status
    echo "\$ journalctl -u larkspire-agent -n 5"
    journalctl -u larkspire-agent.service -n 5 --no-pager || true
    service_demo_agent stop
    service_demo_agent status
    service_demo_agent uninstall
    service_demo_cleanup
}

service_demo_agent() {  # service_demo_agent <command>: shown, then run
    echo "\$ larkspire-agent $1 --data-dir $SERVICE_DEMO_DATA"
    "$SERVICE_DEMO_EXE" "$1" --data-dir "$SERVICE_DEMO_DATA"
}

service_demo_cleanup() {
    [[ -n $SERVICE_DEMO_EXE ]] || return 0
    if [[ -e /etc/systemd/system/larkspire-agent.service ]]; then
        service_demo_agent stop >/dev/null 2>&1 || true
        service_demo_agent uninstall >/dev/null 2>&1 || true
    fi
    rm -rf "$(dirname "$SERVICE_DEMO_EXE")" "$SERVICE_DEMO_DATA"
    SERVICE_DEMO_EXE='' SERVICE_DEMO_DATA=''
}
