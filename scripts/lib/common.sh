# shellcheck shell=bash
# Shared helpers and paths for scripts/setup and scripts/test.
# Sourced, never executed; callers set `set -euo pipefail` themselves.
# shellcheck disable=SC2034  # the variables are for the scripts sourcing this

# Everything setup prepares lives outside the repository, so that several
# work trees (and CI's fresh clone) on one machine share one build of it.
LARKSPIRE_CACHE=${LARKSPIRE_CACHE:-/var/cache/larkspire}
LARKSPIRE_LOGS=$LARKSPIRE_CACHE/logs
# Windows static libraries (curl, libsodium, sqlite3): include/, lib/, lib/pkgconfig/.
LARKSPIRE_WIN64=$LARKSPIRE_CACHE/win64/current
# Directory holding the full single-header httplib.h.
LARKSPIRE_HTTPLIB=$LARKSPIRE_CACHE/httplib/current
# Initialised 64-bit Wine prefix; scripts/lib/wine.sh copies it per test run.
LARKSPIRE_WINE_TEMPLATE=$LARKSPIRE_CACHE/wine-template

# MinGW-w64 cross toolchain. The -posix flavour is needed for std::thread and
# std::mutex; link with -static so that libwinpthread is linked in too.
MINGW_HOST=x86_64-w64-mingw32
MINGW_CC=$MINGW_HOST-gcc-posix
MINGW_CXX=$MINGW_HOST-g++-posix

log() { printf '%s\n' "$*" >&2; }
die() { printf 'error: %s\n' "$*" >&2; exit 1; }

# run_logged LOGFILE CMD...: run CMD with all its output going to LOGFILE
# (appended). On failure, show the log's tail and return CMD's status.
run_logged() {
    local logfile=$1 rc=0
    shift
    mkdir -p "$(dirname "$logfile")"
    printf '\n$ %s\n' "$*" >>"$logfile"
    "$@" >>"$logfile" 2>&1 || rc=$?
    ((rc == 0)) || log_tail "$logfile" "'$*' failed with status $rc"
    return "$rc"
}

# log_tail LOGFILE WHAT: report on standard error that WHAT failed, with the
# last lines of LOGFILE indented below.
log_tail() {
    log "error: $2; last lines of $1:"
    tail -n 40 "$1" | sed 's/^/    /' >&2
}
