#!/usr/bin/env bash
# The installer under wine, in a wine prefix of its own (the install touches the user's
# registry and Start menu): a silent install into %LOCALAPPDATA%\Brimvale with its HKCU
# uninstall entry and Start-menu folder, an upgrade over it that keeps the game and the
# player's configuration, the silent uninstaller keeping the game's files, then with
# /REMOVEGAME removing them, and a folder given with /D that is not ours never emptied.
#   installer_test.sh INSTALLER VERSION PROGRAM...
# PROGRAM: the .exe files the installer carries.
set -euo pipefail
installer="$1"
version="$2"
shift 2
programs=("$@")
wine="${BRIMVALE_WINE:-wine}"
[ -f "$installer" ] || { echo "FAILED: no installer at $installer"; exit 1; }

work="$(mktemp -d /tmp/brimvale-win-installer-XXXXXX)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all
# No browser engine or .NET set-up, and no host menu entries for the Start-menu links.
export WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY
cleanup() {
  wineserver -k 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  exit 1
}

# win PROGRAM ARG...: runs it and waits until every process of the prefix has ended (the
# uninstaller goes on in a copy of itself in %TEMP%); its status is the program's.
win() {
  local status=0
  "$wine" "$@" >>"$work/wine.log" 2>&1 || status=$?
  wineserver -w
  return "$status"
}
mkdir -p "$WINEPREFIX"
wineboot -i >"$work/wineboot.log" 2>&1 || fail "booting the prefix: $(tail -n 5 "$work/wineboot.log")"
wineserver -w
# A Windows variable's folder on the host.
host_folder() {
  winepath -u "$("$wine" cmd /c echo "%$1%" | tr -d '\r')" 2>/dev/null
}
local_appdata="$(host_folder LOCALAPPDATA)"
menu="$(host_folder APPDATA)/Microsoft/Windows/Start Menu/Programs/Brimvale"
target="$local_appdata/Brimvale"
[ -d "$local_appdata" ] || fail "no %LOCALAPPDATA% in the prefix ($local_appdata)"
uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrimvaleLauncher'
settings_key='HKCU\Software\Tessaly\Brimvale\Zem'
# reg_value KEY NAME: the value's data (empty when the value is missing).
reg_value() {
  "$wine" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | sed -n "s/^ *$2 *REG_[A-Z_]* *//p"
}
# installed DIR: what the installer put into DIR is there and unchanged.
installed() {
  local dir="$1" program
  for program in "${programs[@]}"; do
    cmp -s "$dir/$program" "$work/reference/$program" || fail "$dir/$program missing or not the packed one"
  done
  [ -f "$dir/Uninstall.exe" ] || fail "no uninstaller in $dir"
}
# The packed programs as a first install leaves them, for comparison.
install_reference() {
  win "$installer" /S || fail "first install: status $?"
  mkdir -p "$work/reference"
  for program in "${programs[@]}"; do cp "$target/$program" "$work/reference/"; done
}

echo "silent install into %LOCALAPPDATA%\\Brimvale"
install_reference
installed "$target"
[ "$(reg_value "$uninstall_key" DisplayVersion)" = "$version" ] || fail "DisplayVersion is not $version"
[ "$(reg_value "$uninstall_key" QuietUninstallString)" = "\"$(reg_value "$uninstall_key" InstallLocation)\\Uninstall.exe\" /S" ] ||
  fail "QuietUninstallString: $(reg_value "$uninstall_key" QuietUninstallString)"
[ "$(winepath -u "$(reg_value "$uninstall_key" InstallLocation)")" = "$target" ] ||
  fail "InstallLocation: $(reg_value "$uninstall_key" InstallLocation)"
[ -f "$menu/Uninstall Brimvale Launcher.lnk" ] || fail "no Start-menu link to the uninstaller in $menu"
if [ -f "$target/BrimvaleLauncher.exe" ]; then
  [ -f "$menu/Brimvale Launcher.lnk" ] || fail "no Start-menu link to the launcher"
fi
out="$("$wine" "$target/brimvale-patch.exe" --version 2>&1 | tr -d '\r')" || fail "the installed engine does not run: $out"
grep -qF "$version" <<<"$out" || fail "the installed engine says $out"

echo "upgrade over it keeps the game and the player's configuration"
mkdir -p "$target/data"
printf 'game\n' >"$target/data/game.bin"
printf 'player\n' >"$target/BrimvaleLauncher.config"
"$wine" reg add "$settings_key" /v "Install Path" /d "$(reg_value "$uninstall_key" InstallLocation)\\" /f >/dev/null 2>&1
printf 'older' >"$target/brimvale-patch.exe"
win "$installer" /S || fail "upgrade: status $?"
installed "$target"
[ "$(cat "$target/data/game.bin")" = game ] || fail "the upgrade touched the game"
[ "$(cat "$target/BrimvaleLauncher.config")" = player ] || fail "the upgrade replaced the player's configuration"
[ "$("$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall' 2>/dev/null | grep -c Brimvale)" = 1 ] ||
  fail "not exactly one uninstall entry after the upgrade"

echo "silent uninstall keeps the game's files"
win "$target/Uninstall.exe" /S || fail "uninstall: status $?"
for program in "${programs[@]}" Uninstall.exe BrimvaleLauncher.config; do
  [ ! -e "$target/$program" ] || fail "$program left after the uninstall"
done
[ ! -e "$menu" ] || fail "the Start-menu folder is left: $(ls "$menu")"
"$wine" reg query "$uninstall_key" >/dev/null 2>&1 && fail "the uninstall entry is left"
[ "$(cat "$target/data/game.bin")" = game ] || fail "the uninstall removed the game"
[ -n "$(reg_value "$settings_key" "Install Path")" ] || fail "the uninstall removed the game's install path"

echo "silent uninstall with /REMOVEGAME removes them"
win "$installer" /S || fail "install again: status $?"
installed "$target"
win "$target/Uninstall.exe" /S /REMOVEGAME || fail "uninstall /REMOVEGAME: status $?"
[ ! -e "$target" ] || fail "left after /REMOVEGAME: $(cd "$target" && find . | head -n 5)"
[ -z "$(reg_value "$settings_key" "Install Path")" ] || fail "the install path is left after /REMOVEGAME"

echo "a folder given with /D that is not ours keeps the player's files"
mkdir -p "$local_appdata/Games"
printf 'mine\n' >"$local_appdata/Games/notes.txt"
games="$("$wine" cmd /c echo "%LOCALAPPDATA%\\Games" | tr -d '\r')"
win "$installer" /S "/D=$games" || fail "install with /D: status $?"
installed "$local_appdata/Games"
win "$local_appdata/Games/Uninstall.exe" /S /REMOVEGAME || fail "uninstall from /D: status $?"
[ "$(cat "$local_appdata/Games/notes.txt" 2>/dev/null)" = mine ] || fail "the uninstall removed the player's file"
[ ! -e "$local_appdata/Games/Uninstall.exe" ] || fail "the uninstaller is left in the /D folder"
echo "all passed"
