# shellcheck shell=bash
# Runs Windows test executables under Wine 8 (Debian's wine/wine64 packages).
# Sourced by scripts/test and scripts/setup; callers set `set -euo pipefail`.
#
#   wine_begin <rundir>              private prefix + persistent wineserver
#   wine_run <timeout_s> <exe> [args...]   status, stdout, stderr pass through;
#                                    124 (137 after SIGKILL) means timed out
#   wine_end                         stop that wineserver, restore HOME/TMPDIR
#
# Between wine_begin and wine_end the environment has WINEPREFIX, WINEARCH,
# WINEDEBUG, WINEDLLOVERRIDES, WINESERVER and HOME/TMPDIR (inside <rundir>),
# so a tool may also call "$WINE_LOADER" itself (e.g. as a CTest emulator).
# Windows programs should write output with printf/WriteFile: WriteConsoleW
# fails when stdout is redirected to a file or pipe.

# shellcheck source-path=SCRIPTDIR
# shellcheck source=common.sh
[[ -n ${LARKSPIRE_WINE_TEMPLATE:-} ]] || source "$(dirname "${BASH_SOURCE[0]}")/common.sh"

# Call the 64-bit loader and server directly: /usr/bin/wine is a wrapper
# script, and Debian's /usr/lib/wine/wineserver adds -p0 (exit at once).
WINE_LOADER=/usr/lib/wine/wine64
WINE_SERVER_BIN=/usr/lib/wine/wineserver64
# No Mono/Gecko install prompts, no menu entries.
WINE_DLL_OVERRIDES='mscoree=;mshtml=;winemenubuilder.exe=d'

# Environment for every Wine process of a prefix. Note: Debian's wineserver
# puts its socket under $TMPDIR and records the directory in
# $WINEPREFIX/wineserver, so server and clients must agree on TMPDIR.
_wine_export_env() {
    local prefix=$1 rundir=$2
    export WINEPREFIX=$prefix WINEARCH=win64 WINEDEBUG=${LARKSPIRE_WINEDEBUG:--all}
    export WINEDLLOVERRIDES=$WINE_DLL_OVERRIDES WINESERVER=$WINE_SERVER_BIN
    export HOME=$rundir/home TMPDIR=$rundir/tmp
    mkdir -p "$HOME" "$TMPDIR"
}

# wine_create_prefix <dir>: a fresh, initialised 64-bit prefix in <dir> that
# can be copied elsewhere (used by scripts/setup for the template; ~20 s).
wine_create_prefix() {
    local dir=${1%/} work
    rm -rf "$dir".new.*  # left over by an interrupted run
    work=$(mktemp -d "$dir.new.XXXXXX")
    # The registry is written when the server exits: -w waits for that.
    (
        _wine_export_env "$work/prefix" "$work"
        "$WINE_LOADER" wineboot -i </dev/null && "$WINE_SERVER_BIN" -w
    ) || { rm -rf "$work"; return 1; }
    local p=$work/prefix
    # Drop the record of this run's server socket directory.
    rm -f "$p/wineserver"
    # wineboot links Documents, Desktop, ... to $HOME, which is temporary here;
    # plain directories keep copies of the prefix self-contained.
    local link
    while IFS= read -r -d '' link; do
        rm -f "$link" && mkdir -p "$link"
    done < <(find "$p/drive_c/users" -type l -print0)
    [[ -f $p/system.reg && -f $p/user.reg ]] || { rm -rf "$work"; return 1; }
    rm -rf "$dir"
    mv "$p" "$dir"
    rm -rf "$work"
}

# Fails, saying why, when Wine or its template prefix is missing or does not start.
wine_begin() {
    local rundir=${1:?usage: wine_begin <rundir>}
    [[ -x $WINE_LOADER && -x $WINE_SERVER_BIN ]] ||
        { echo "wine_begin: Wine is not installed ($WINE_LOADER); run scripts/setup" >&2; return 1; }
    [[ -f $LARKSPIRE_WINE_TEMPLATE/system.reg ]] ||
        { echo "wine_begin: no Wine template at $LARKSPIRE_WINE_TEMPLATE; run scripts/setup" >&2; return 1; }
    mkdir -p "$rundir"
    rundir=$(cd "$rundir" && pwd)
    # Saved for wine_end, which puts them back.
    _WINE_SAVED_HOME=${HOME-} _WINE_SAVED_TMPDIR=${TMPDIR-}
    _wine_export_env "$rundir/prefix" "$rundir"
    # A reused rundir may still have a server from an earlier run.
    if [[ -e $rundir/prefix/wineserver ]]; then
        "$WINE_SERVER_BIN" -k >/dev/null 2>&1 || true
    fi
    rm -rf "$rundir/prefix"
    cp -a "$LARKSPIRE_WINE_TEMPLATE" "$rundir/prefix" || return 1
    # -p: stay alive between executables (warm start ~0.1 s instead of ~1 s).
    # Output to a file: a daemon holding the caller's stdout would keep a pipe
    # such as `scripts/test | tee` or `$(wine_run ...)` from ever closing.
    # Checked by hand: callers may run this where `set -e` is off (`if wine_begin`).
    "$WINE_SERVER_BIN" -p </dev/null >>"$rundir/wineserver.log" 2>&1 ||
        { echo "wine_begin: wineserver did not start; see $rundir/wineserver.log" >&2; return 1; }
    # Start Wine's own background processes (services.exe, winedevice.exe,
    # ...) now, detached from the caller's stdout for the same reason; the
    # first test program would otherwise start them with its stdout.
    "$WINE_LOADER" cmd.exe /c exit 0 </dev/null >>"$rundir/wineserver.log" 2>&1 ||
        { echo "wine_begin: Wine does not run programs; see $rundir/wineserver.log" >&2; return 1; }
}

wine_run() {
    local limit=${1:?usage: wine_run <timeout_seconds> <exe> [args...]}
    shift
    [[ -n ${WINEPREFIX:-} ]] || { echo "wine_run: call wine_begin first" >&2; return 2; }
    # The exe may be a Unix path; Unix-path arguments reach the program as
    # paths on drive Z: (Z: is /), so they work unchanged.
    timeout --kill-after=10 "$limit" "$WINE_LOADER" "$@"
}

wine_end() {
    [[ -n ${WINEPREFIX:-} ]] || return 0
    # -k kills the server and any Windows process still running in the prefix.
    "$WINE_SERVER_BIN" -k >/dev/null 2>&1 || true
    "$WINE_SERVER_BIN" -w >/dev/null 2>&1 || true
    unset WINEPREFIX WINEARCH WINEDEBUG WINEDLLOVERRIDES WINESERVER
    if [[ -n ${_WINE_SAVED_HOME+x} ]]; then
        HOME=$_WINE_SAVED_HOME TMPDIR=$_WINE_SAVED_TMPDIR
        [[ -n $TMPDIR ]] || unset TMPDIR
        unset _WINE_SAVED_HOME _WINE_SAVED_TMPDIR
    fi
}
