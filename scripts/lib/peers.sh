# shellcheck shell=bash
# Test peers that Windows test programs under Wine reach over loopback, since they cannot
# start Linux programs themselves. Sourced by scripts/test.
#
#   peers_start <dir>   starts tests/peers/ws_peer.js (WebSocket server, wss with a test CA,
#                       tinyproxy and microsocks when installed) and exports
#                       LARKSPIRE_WS_PEER=127.0.0.1:<port> for the tests; fails, saying
#                       why, when node is missing or the peer does not start
#   peers_stop          stops it again
# The peer picks its ports itself and reports them on its first line.

_PEERS_WS_PID=
_PEERS_ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

peers_start() {
    local dir=${1:?usage: peers_start <dir>} line='' i
    mkdir -p "$dir"
    if ! command -v node >/dev/null; then
        echo "peers_start: node not on PATH; the WebSocket tests will skip (or fail in CI)" >&2
        return 1
    fi
    node "$_PEERS_ROOT/tests/peers/ws_peer.js" --serve </dev/null \
        >"$dir/ws_peer.out" 2>"$dir/ws_peer.err" &
    _PEERS_WS_PID=$!
    for ((i = 0; i < 600; i++)); do
        line=$(head -n 1 "$dir/ws_peer.out" 2>/dev/null)
        [[ -n $line ]] && break
        kill -0 "$_PEERS_WS_PID" 2>/dev/null || break
        sleep 0.1
    done
    if [[ $line =~ \"port\":([0-9]+) ]]; then
        export LARKSPIRE_WS_PEER=127.0.0.1:${BASH_REMATCH[1]}
    else
        echo "peers_start: the WebSocket peer did not start:" >&2
        cat "$dir/ws_peer.err" >&2
        peers_stop
        return 1
    fi
}

peers_stop() {
    if [[ -n $_PEERS_WS_PID ]]; then
        kill "$_PEERS_WS_PID" 2>/dev/null || true
        wait "$_PEERS_WS_PID" 2>/dev/null || true
    fi
    _PEERS_WS_PID=
    unset LARKSPIRE_WS_PEER
}
