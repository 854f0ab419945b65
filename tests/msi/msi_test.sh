#!/usr/bin/env bash
# The Windows installer: its tables read with msiinfo, then install, upgrade and removal
# with Wine's msiexec (and MsiInstallProductW, for a property value with a double quote). Wine cannot pass the agent's install-time trust check (every file
# there is owned by the Wine user), so the released package is expected to refuse and roll
# back; the rest of the way is followed with packages of the agent whose trust check is
# replaced (tests/msi/agent_wine.cpp), built from the same source by the same script.
#
#   tests/msi/msi_test.sh <win64 build folder>
#
# Prints "ok - ..." or "not ok - ..." per check and ends with "# pass N" and "# fail N".
set -uo pipefail
ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
BUILD=$(cd "${1:?usage: msi_test.sh <win64 build folder>}" && pwd)
MSI=$BUILD/larkspire-agent.msi
AGENT=$BUILD/src/main/larkspire-agent.exe
STAND_IN=$BUILD/tests/msi/larkspire-agent-wine.exe
INSTALL_PACKAGE=$BUILD/tests/msi/install-package.exe
SUMATRA=$BUILD/tests/winspool/SumatraPDF.exe
UPGRADE_CODE='{239E76A5-676A-43F0-A1CF-E8306FC1CC5F}'
# shellcheck source=scripts/lib/wine.sh
source "$ROOT/scripts/lib/wine.sh"

pass=0 fail=0
ok() { echo "ok - $1"; pass=$((pass + 1)); }
not_ok() { echo "not ok - $1"; shift; printf '  %s\n' "$@"; fail=$((fail + 1)); }
# expect <what> <expected> <actual>
expect() { if [[ $2 == "$3" ]]; then ok "$1"; else not_ok "$1" "expected: $2" "actual:   $3"; fi; }
finish() {
    wine_end
    if ((fail > 0)) && [[ -n ${work:-} ]]; then
        trap - EXIT
        echo "# the installer logs and the prefix are kept in $work"
    fi
    echo "# pass $pass"
    echo "# fail $fail"
    ((fail == 0))
    exit
}

for f in "$MSI" "$AGENT" "$STAND_IN" "$INSTALL_PACKAGE" "$SUMATRA"; do
    [[ -f $f ]] || { not_ok "built: $f"; finish; }
done
work=$(mktemp -d "${TMPDIR:-/tmp}/larkspire-msi.XXXXXX")
trap 'rm -rf "$work"' EXIT

# --- The package's tables --------------------------------------------------------------
# row <msi> <table> <key>: the row whose first column is <key>, tab-separated.
row() { msiinfo export "$1" "$2" | tr -d '\r' | awk -F'\t' -v key="$3" 'NR > 3 && $1 == key'; }
field() { row "$1" "$2" "$3" | cut -f "$4"; }

expect "UpgradeCode is the fixed one" "$UPGRADE_CODE" "$(field "$MSI" Property UpgradeCode 2)"
expect "64-bit package" "x64;1033" "$(msiinfo suminfo "$MSI" | sed -n 's/^Template: //p')"
expect "install folder Larkspire under ProgramFiles64Folder" \
    "INSTALLDIR	ProgramFiles64Folder	Larkspire" "$(row "$MSI" Directory INSTALLDIR)"
expect "the executable's file" "larkspire-agent.exe" "$(field "$MSI" File AgentExe 3)"
expect "no SumatraPDF.exe unless build-msi is given one" "" "$(row "$MSI" File SumatraExe)"
# Windows Installer keeps a newer file and replaces an older one by this version, which
# build-msi reads from the executable's version resource.
expect "the package records the executable's version" \
    "$(field "$MSI" Property ProductVersion 2).0" "$(field "$MSI" File AgentExe 5)"
component=$(row "$MSI" Component AgentExecutable)
expect "its component in INSTALLDIR, 64-bit" "INSTALLDIR 256" \
    "$(cut -f 3 <<<"$component") $(($(cut -f 4 <<<"$component") & 256))"
hidden=$(field "$MSI" Property MsiHiddenProperties 2)
secure=$(field "$MSI" Property SecureCustomProperties 2)
if [[ ";$hidden;" == *";PROXY_URL;"* && ";$secure;" == *";PROXY_URL;"* ]]; then
    ok "PROXY_URL is hidden from the log and passed to the elevated installer"
else
    not_ok "PROXY_URL hidden and secure" "MsiHiddenProperties=$hidden" "SecureCustomProperties=$secure"
fi

# Each action runs the installed executable (type 18, source AgentExe) in the script as
# LocalSystem: msidbCustomActionTypeInScript 0x400 and NoImpersonate 0x800. 0x100 marks a
# rollback action, 0x40 one whose failure is ignored, 0x2000 one whose command is hidden.
# Columns: action, command line, extra bits wanted (of 0x2140).
while read -r action bits target; do
    type=$(field "$MSI" CustomAction "$action" 2)
    got="$(field "$MSI" CustomAction "$action" 3) $(((type & 0x3f) == 18)) $((type & 0xc00)) $((type & 0x2140)) $(field "$MSI" CustomAction "$action" 4)"
    expect "custom action $action" "AgentExe 1 $((0xc00)) $((bits)) $target" "$got"
done <<'ROWS'
RegisterService 0 install
RegisterServiceWithProxy 0x2000 install "--proxy-url=[PROXY_URL]"
StartService 0 start
StopService 0x40 stop
UnregisterService 0x40 uninstall
UndoRegisterService 0x140 uninstall
RestoreService 0x140 install
UndoStartService 0x140 stop
UndoStopService 0x140 start
UndoUnregisterService 0x140 install
RegisterServiceAgain 0 install
StartServiceAgain 0x40 start
ROWS

# PROXY_URL goes inside one quoted argument: a value that could end that argument early is
# refused before anything runs. Wine writes no launch condition's message to the log
# (Windows does), so the message is read here.
expect "launch condition on PROXY_URL" \
    'NOT (PROXY_URL >< LarkspireQuote OR PROXY_URL >> LarkspireBackslash)	PROXY_URL is refused: it must not contain a double quote or end with a backslash.' \
    "$(msiinfo export "$MSI" LaunchCondition | tr -d '\r' | grep PROXY_URL)"
expect "the quote and backslash it looks for" "\" \\" \
    "$(field "$MSI" Property LarkspireQuote 2) $(field "$MSI" Property LarkspireBackslash 2)"

# The order in the installation: deferred actions between InstallInitialize and
# InstallFinalize; the service stopped and removed before its file, registered after it,
# each undo action before the one it undoes; the old version removed once the new one's
# script has run, inside the same transaction, and the service registered and started
# once more after it.
seq() { field "$MSI" InstallExecuteSequence "$1" 3; }
order="InstallValidate InstallInitialize UndoStopService StopService UndoUnregisterService UnregisterService RemoveFiles RestoreService InstallFiles UndoRegisterService RegisterService UndoStartService StartService InstallExecute RemoveExistingProducts RegisterServiceAgain StartServiceAgain InstallFinalize"
prev=0 bad=
for action in $order; do
    n=$(seq "$action")
    if [[ -z $n ]] || ((n <= prev)); then bad+=" $action(${n:-missing})"; fi
    prev=${n:-$prev}
done
expect "sequence: $order" "" "$bad"
expect "RegisterServiceWithProxy right beside RegisterService" "1" \
    "$(($(seq RegisterServiceWithProxy) > $(seq RegisterService) && $(seq RegisterServiceWithProxy) < $(seq UndoStartService)))"

version=$(field "$MSI" Property ProductVersion 2)
expect "upgrades every version up to this one, this one included (0x200)" \
    "	$version		$((0x201))		WIX_UPGRADE_DETECTED" \
    "$(row "$MSI" Upgrade "$UPGRADE_CODE" | grep WIX_UPGRADE_DETECTED | cut -f 2-)"

# --- Under Wine ------------------------------------------------------------------------
# A second package, one major version up, that must replace the first and brings
# SumatraPDF.exe (the test stand-in); a third, one more up, whose agent refuses to install
# (the released agent: Wine cannot pass its trust check).
IFS=. read -r major minor build <<<"$version"
newer=$((major + 1)).$minor.$build
refusing=$((major + 2)).$minor.$build
# with_major <exe> <copy> <major>: a copy whose version resource states another major
# version (the high word of VS_FIXEDFILEINFO's dwFileVersionMS), as a newer build's would.
with_major() {
    local at
    cp "$1" "$2" || return 1
    at=$(LC_ALL=C grep -obUaP '\xbd\x04\xef\xfe\x00\x00\x01\x00' "$2" | head -n 1 | cut -d: -f1)
    [[ -n $at ]] || return 1
    # shellcheck disable=SC2059 # the format is the bytes
    printf "$(printf '\\x%02x\\x%02x' $(($3 & 255)) $(($3 >> 8)))" |
        dd of="$2" bs=1 seek=$((at + 10)) conv=notrunc status=none
}
# The newer build also differs in its bytes, so the test can tell which one is installed.
if ! with_major "$STAND_IN" "$work/v2.exe" $((major + 1)) ||
    ! printf 'newer build' >>"$work/v2.exe" ||
    ! with_major "$AGENT" "$work/refusing.exe" $((major + 2)); then
    not_ok "newer builds of the test executables"
    finish
fi
if ! "$ROOT/packaging/windows/build-msi" "$version" "$STAND_IN" "$work/v1.msi" ||
    ! "$ROOT/packaging/windows/build-msi" "$version" "$STAND_IN" "$work/v1-rebuilt.msi" ||
    ! "$ROOT/packaging/windows/build-msi" "$newer" "$work/v2.exe" "$work/v2.msi" "$SUMATRA" ||
    ! "$ROOT/packaging/windows/build-msi" "$refusing" "$work/refusing.exe" "$work/refusing.msi"; then
    not_ok "build the test packages"
    finish
fi
expect "a newer build's version recorded" "$newer.0" "$(field "$work/v2.msi" File AgentExe 5)"
# SumatraPDF.exe beside the agent, as the agent's own file is: same folder, 64-bit, same
# feature.
sumatra=$(row "$work/v2.msi" Component SumatraExecutable)
feature=$(msiinfo export "$work/v2.msi" FeatureComponents | tr -d '\r' |
    awk -F'\t' '$2 == "SumatraExecutable" { print $1 }')
expect "with SumatraPDF.exe: its file, component in INSTALLDIR, 64-bit, feature Agent" \
    "SumatraPDF.exe INSTALLDIR 256 Agent" \
    "$(field "$work/v2.msi" File SumatraExe 3) $(cut -f 3 <<<"$sumatra") $(($(cut -f 4 <<<"$sumatra") & 256)) $feature"

wine_begin "$work/wine" || { not_ok "Wine starts"; finish; }
W=$WINEPREFIX/drive_c
INSTALLED="$W/Program Files/Larkspire/larkspire-agent.exe"
INSTALLED_SUMATRA="$W/Program Files/Larkspire/SumatraPDF.exe"
DATA=$W/ProgramData/Larkspire
msiexec() { timeout --kill-after=10 180 "$WINE_LOADER" msiexec "$@" </dev/null; }
# The service's state as the agent reports it (the first line), asked by a copy outside
# Program Files that stays when the package is removed.
cp "$STAND_IN" "$work/ask.exe"
state() { wine_run 60 "$work/ask.exe" status 2>&1 | head -n 1 | tr -d '\r'; }
# The state once it is <want>, or the last one seen within 30 seconds (start only asks
# the service manager, which then starts the process).
state_within() {  # state_within <want>
    local s i
    for ((i = 0; i < 60; i++)); do
        s=$(state)
        [[ $s == "$1" ]] && break
        sleep 0.5
    done
    echo "$s"
}
image_path() {
    wine_run 30 reg query 'HKLM\System\CurrentControlSet\Services\larkspire-agent' /v ImagePath 2>/dev/null |
        sed -n 's/.*REG_EXPAND_SZ[[:space:]]*//p; s/.*REG_SZ[[:space:]]*//p' | tr -d '\r'
}
registered() {  # registered <product code>: whether Windows Installer lists it
    wine_run 30 reg query "HKLM\\Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\$1" >/dev/null 2>&1
}
code_of() { field "$1" Property ProductCode 2; }

expect "the package's version is the agent's" "larkspire-agent $version " \
    "$(wine_run 30 "$AGENT" version | grep -oE "^larkspire-agent [^ ]+ ")"

# The released package: the agent's own install refuses under Wine, and the installation
# rolls back.
out=$(msiexec /i "$MSI" /qn /l*v "$work/real.log" 2>&1)
rc=$?
if ((rc != 0)) && grep -q "refusing to install: .* is owned by S-1-5-21-" <<<"$out"; then
    ok "released package under Wine: install refuses (files owned by the Wine user)"
else
    not_ok "released package under Wine refuses" "msiexec status $rc" "$out"
fi
if [[ ! -e $INSTALLED ]] && [[ $(state) == "not installed" ]] && ! registered "$(code_of "$MSI")"; then
    ok "released package under Wine: rolled back (no executable, no service, no product)"
else
    not_ok "released package rolled back" "$(ls -la "$W/Program Files/Larkspire" 2>&1)" "status: $(state)"
fi

# A PROXY_URL that would end install's quoted argument early is refused before anything
# runs: the installation stops at the launch conditions (a rollback after the agent's
# install would leave nothing behind too), nothing installed, no service. Columns: what,
# the property string as a management tool passes it to MsiInstallProductW (a quote
# inside a quoted value is doubled).
while IFS='|' read -r what props; do
    rm -f "$work/refused.log"
    out=$(timeout --kill-after=10 180 "$WINE_LOADER" "$INSTALL_PACKAGE" "$work/v1.msi" \
        "$work/refused.log" "$props" </dev/null 2>&1)
    rc=$?
    last=$(tr -d '\0\r' <"$work/refused.log" 2>/dev/null | grep -a 'Action start' | tail -n 1)
    if ((rc != 0)) && [[ $last == *LaunchConditions* && ! -e $INSTALLED ]] &&
        [[ $(state) == "not installed" ]] && ! registered "$(code_of "$work/v1.msi")"; then
        ok "PROXY_URL refused: $what"
    else
        not_ok "PROXY_URL refused: $what" "status $rc: $out" "last action: $last" \
            "status: $(state)" "$(ls -la "$W/Program Files/Larkspire" 2>&1)"
    fi
done <<'CASES'
a quote adding --help|PROXY_URL="http://proxy.example:3128"" --help """
a quote adding --data-dir|PROXY_URL="http://proxy.example:3128"" --data-dir ""C:\elsewhere"
a backslash escaping the closing quote|PROXY_URL=http://proxy.example:3128\
CASES

# Install with a proxy that has a password.
proxy='http://fleet:s3cret-pw@proxy.example:3128'
out=$(msiexec /i "$work/v1.msi" /qn "PROXY_URL=$proxy" /l*v "$work/v1.log" 2>&1)
rc=$?
expect "install: msiexec succeeds" "0" "$rc"
((rc == 0)) || printf '  %s\n' "$out"
if cmp -s "$STAND_IN" "$INSTALLED"; then ok "install: the executable in Program Files\\Larkspire"; else
    not_ok "install: the executable in place" "$(ls -la "$W/Program Files/Larkspire" 2>&1)"; fi
expect "install: the service runs that executable" \
    '"C:\Program Files\Larkspire\larkspire-agent.exe" run' "$(image_path)"
expect "install: the service was started" "running" "$(state_within running)"
if grep -q "\"proxy_url\": *\"$proxy\"" "$DATA/config.json" 2>/dev/null; then
    ok "install: PROXY_URL reached config.json"
else
    not_ok "install: PROXY_URL in config.json" "$(cat "$DATA/config.json" 2>&1)"
fi
# Wine's msi writes every property to a verbose log, MsiHiddenProperties or not: that
# the password stays out of Windows' log rests on the table checks above.

# Upgrade in place.
msiexec /i "$work/v2.msi" /qn /l*v "$work/v2.log" >/dev/null 2>&1
expect "upgrade: msiexec succeeds" "0" "$?"
if cmp -s "$work/v2.exe" "$INSTALLED"; then ok "upgrade: the newer executable replaced the old"; else
    not_ok "upgrade: the newer executable in place"; fi
if registered "$(code_of "$work/v2.msi")" && ! registered "$(code_of "$work/v1.msi")"; then
    ok "upgrade: only the newer product is installed"
else
    not_ok "upgrade: only the newer product is installed"
fi
expect "upgrade: the service runs again" "running" "$(state_within running)"
expect "upgrade: the same registration" \
    '"C:\Program Files\Larkspire\larkspire-agent.exe" run' "$(image_path)"
if grep -q "\"proxy_url\": *\"$proxy\"" "$DATA/config.json" 2>/dev/null; then
    ok "upgrade: config.json kept"; else not_ok "upgrade: config.json kept"; fi
if cmp -s "$SUMATRA" "$INSTALLED_SUMATRA"; then ok "upgrade: SumatraPDF.exe beside the agent"; else
    not_ok "upgrade: SumatraPDF.exe beside the agent" "$(ls -la "$W/Program Files/Larkspire" 2>&1)"; fi

# Removal: service and executable go, the data directory stays.
msiexec /x "$work/v2.msi" /qn /l*v "$work/x.log" >/dev/null 2>&1
expect "removal: msiexec succeeds" "0" "$?"
expect "removal: the service is gone" "not installed" "$(state)"
if [[ ! -e $INSTALLED && ! -e $INSTALLED_SUMATRA ]]; then ok "removal: the executables are gone"; else
    not_ok "removal: the executables are gone" "$(ls -la "$W/Program Files/Larkspire" 2>&1)"; fi
if [[ -f $DATA/config.json ]]; then ok "removal: the data directory stays"; else
    not_ok "removal: the data directory stays" "$(ls -la "$DATA" 2>&1)"; fi

# A package rebuilt with the same version (a new product code) replaces the installed one.
msiexec /i "$work/v1.msi" /qn >/dev/null 2>&1
msiexec /i "$work/v1-rebuilt.msi" /qn /l*v "$work/rebuilt.log" >/dev/null 2>&1
rc=$?
if ((rc == 0)) && registered "$(code_of "$work/v1-rebuilt.msi")" && ! registered "$(code_of "$work/v1.msi")" &&
    [[ $(state_within running) == running ]]; then
    ok "a rebuilt package of the same version replaces the installed one, service running"
else
    not_ok "a rebuilt package of the same version replaces the installed one" "msiexec status $rc" \
        "status: $(state)"
fi

# A broken state: the service was removed by hand; the package can still be removed.
wine_run 60 "$work/ask.exe" stop >/dev/null 2>&1
wine_run 60 "$work/ask.exe" uninstall >/dev/null 2>&1
msiexec /x "$work/v1-rebuilt.msi" /qn /l*v "$work/broken.log" >/dev/null 2>&1
rc=$?
if ((rc == 0)) && [[ ! -e $INSTALLED ]] && ! registered "$(code_of "$work/v1-rebuilt.msi")"; then
    ok "removal without a service still removes the package"
else
    not_ok "removal without a service" "msiexec status $rc" "$(ls -la "$W/Program Files/Larkspire" 2>&1)"
fi

# An upgrade whose agent refuses to install rolls back to the old version: the old product
# stays, its service registration too, and (on Windows) the rollback puts the old
# executable back and starts it again. Wine's rollback deletes the file it replaced rather
# than restoring it, so there the executable and the running service are not looked for.
msiexec /i "$work/v1.msi" /qn >/dev/null 2>&1
[[ $(state_within running) == running ]] || not_ok "failed upgrade: the old version runs first"
msiexec /i "$work/refusing.msi" /qn /l*v "$work/refused-upgrade.log" >/dev/null 2>&1
rc=$?
if ((rc != 0)) && registered "$(code_of "$work/v1.msi")" && ! registered "$(code_of "$work/refusing.msi")"; then
    ok "failed upgrade: msiexec fails, the old product stays"
else
    not_ok "failed upgrade: msiexec fails, the old product stays" "msiexec status $rc"
fi
expect "failed upgrade: the old service registration stays" \
    '"C:\Program Files\Larkspire\larkspire-agent.exe" run' "$(image_path)"
if [[ ! -e $INSTALLED ]]; then
    ok "failed upgrade: the old executable back and running # SKIP Wine's rollback does not restore a replaced file"
elif cmp -s "$STAND_IN" "$INSTALLED" && [[ $(state_within running) == running ]]; then
    ok "failed upgrade: the old executable back and running"
else
    not_ok "failed upgrade: the old executable back and running" "status: $(state)"
fi
finish
