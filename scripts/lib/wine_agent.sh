#!/usr/bin/env bash
# Runs the Windows agent ($LARKSPIRE_WINE_EXE) under Wine with the arguments given, in a
# prefix of its own copied from the setup's template, so that Wine's spooler shows the
# queues of the CUPS server (CUPS_SERVER) as they are at the start. SIGINT and SIGTERM
# are passed on (Wine turns SIGINT into the console's Ctrl+C); the prefix and its Wine
# server go when the agent ends. Used by the end-to-end suite for the Windows build.
set -uo pipefail
[[ -n ${LARKSPIRE_WINE_EXE:-} ]] || { echo "wine_agent.sh: LARKSPIRE_WINE_EXE is not set" >&2; exit 2; }
# shellcheck source=scripts/lib/wine.sh
source "$(dirname "${BASH_SOURCE[0]}")/wine.sh"
run=$(mktemp -d "${TMPDIR:-/tmp}/larkspire-wine-agent.XXXXXX")
wine_begin "$run" || exit 1
"$WINE_LOADER" "$LARKSPIRE_WINE_EXE" "$@" </dev/null &
pid=$!
trap 'kill -INT "$pid" 2>/dev/null' INT
trap 'kill -TERM "$pid" 2>/dev/null' TERM
# A trapped signal ends `wait` early: wait again until the agent has really ended.
while kill -0 "$pid" 2>/dev/null; do wait "$pid"; done
wait "$pid"
status=$?
wine_end
rm -rf "$run"
exit "$status"
