#!/usr/bin/env bash
# The installed launcher end to end under wine: the installer puts it into %LOCALAPPDATA%\Brimvale
# of a wine prefix of its own, the launcher there (on a display of the test's own) installs the
# game from the Linux build's patch server and then, configured for a web server of releases,
# from nginx, each time up to the login page, and the game is what the Linux engine installs
# from the same release; the uninstaller with /REMOVEGAME then leaves nothing behind.
#   installed_launcher_e2e.sh INSTALLER LINUX_BUILD_DIR
# Exit 77 (skipped) without the Linux build's tools, Xvfb or nginx.
set -euo pipefail
installer="$1"
linux="$2"
wine="${BRIMVALE_WINE:-wine}"
publish="$linux/tools/publish/brimvale-publish"
patchd="$linux/tools/patchd/brimvale-patchd"
devhost="$linux/tools/devhost/brimvale-devhost"
native="$linux/tools/patch/brimvale-patch"
for tool in "$publish" "$patchd" "$devhost" "$native"; do
  [ -x "$tool" ] || { echo "skipped: no Linux build of $(basename "$tool") in $linux"; exit 77; }
done
for tool in Xvfb /usr/sbin/nginx; do
  command -v "$tool" >/dev/null || { echo "skipped: $tool is not installed"; exit 77; }
done
[ -f "$installer" ] || { echo "FAILED: no installer at $installer"; exit 1; }

work="$(mktemp -d /tmp/brimvale-win-installed-XXXXXX)"
export WINEPREFIX="$work/prefix" WINEDEBUG=-all LC_ALL=C.UTF-8
unset WAYLAND_DISPLAY
pids=()
cleanup() {
  wineserver -k 2>/dev/null || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  for log in "$work"/*.log "$work"/journal.txt; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 15 "$log"; }
  done
  exit 1
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
wait_port() {
  for _ in $(seq 1 200); do (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null && return 0; sleep 0.05; done
  return 1
}

# A display of our own; no browser engine or .NET set-up, and no host menu entries.
Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp >"$work/display" 2>/dev/null &
pids+=("$!")
for _ in $(seq 1 100); do [ -s "$work/display" ] && break; sleep 0.05; done
[ -s "$work/display" ] || fail "Xvfb did not start"
export DISPLAY=":$(head -n 1 "$work/display")"
mkdir -p "$WINEPREFIX"
WINEDLLOVERRIDES="mscoree,mshtml=;winemenubuilder.exe=d" wineboot -i >"$work/wineboot.log" 2>&1 ||
  fail "booting the prefix"
"$wine" reg add 'HKCU\Software\Wine\MSHTML' /v GeckoUrl /d http://127.0.0.1:9/ /f >>"$work/wineboot.log" 2>&1
export WINEDLLOVERRIDES="mscoree=;winemenubuilder.exe=d"

# The game, published and served by the patch server; the same release as static files.
mkdir -p "$work/src/data" "$work/www/releases"
head -c 4000 /dev/urandom >"$work/src/Brimvale.exe"
printf '<?xml version="1.0" encoding="utf-8"?>\r\n<config>\r\n</config>\r\n' >"$work/src/GameClient.config"
for i in 1 2 3; do head -c 30000 /dev/urandom >"$work/src/data/part$i.dat"; done
"$publish" build "$work/src" "$work/www/releases/v1" --release 0x00010001 >"$work/publish.log" 2>&1 || fail "publish"
echo v1 >"$work/www/releases/current"
patch_port="$(free_port)"
"$patchd" --repo "$work/www/releases/v1" --port "$patch_port" >"$work/patchd.log" 2>&1 &
pids+=("$!")
wait_port "$patch_port" || fail "the patch server"
"$native" --dir "$work/linux" --server "127.0.0.1:$patch_port" >"$work/native.log" 2>&1 || fail "the Linux engine"

# The update host's files and the pages on the development web host.
web="$work/web"
mkdir -p "$web/update" "$web/Zem/gamenotice"
echo "brimvalelauncher.exe 1.0.0.1" >"$web/update/filever.txt"
cat >"$web/update/serverlist.xml" <<XML
<?xml version="1.0" encoding="utf-8"?>
<serverlist>
  <server ip="127.0.0.1" port="$patch_port"/>
  <server zone="Zone" ip="127.0.0.1" port="7000" name="One" ver="1" alias="S1" state="1" type="0"/>
</serverlist>
XML
echo '<html><body>Notice</body></html>' >"$web/Zem/gamenotice/index.html"
echo '<html><body>Log in</body></html>' >"$web/gamelogin_s.html"
coproc DEVHOST { exec "$devhost" --root "$web"; }
pids+=("$DEVHOST_PID")
read -r web_port <&"${DEVHOST[0]}" || fail "the web host"

http_port="$(free_port)"
mkdir -p "$work/nginx/tmp"
n="$work/nginx"
cat >"$n/nginx.conf" <<CONF
daemon off; master_process off; worker_processes 1;
pid $n/nginx.pid; error_log $n/error.log warn;
events { worker_connections 64; }
http {
  default_type application/octet-stream;
  access_log $n/access.log;
  client_body_temp_path $n/tmp/body; proxy_temp_path $n/tmp/proxy; fastcgi_temp_path $n/tmp/fastcgi;
  uwsgi_temp_path $n/tmp/uwsgi; scgi_temp_path $n/tmp/scgi;
  server { listen 127.0.0.1:$http_port; root $work/www; }
}
CONF
/usr/sbin/nginx -p "$n/" -e "$n/error.log" -c "$n/nginx.conf" &
pids+=("$!")
wait_port "$http_port" || fail "nginx"

echo "silent install"
"$wine" "$installer" /S >>"$work/wine.log" 2>&1 || fail "install: status $?"
wineserver -w
target="$(winepath -u "$("$wine" cmd /c echo "%LOCALAPPDATA%" | tr -d '\r')" 2>/dev/null)/Brimvale"
[ -f "$target/BrimvaleLauncher.exe" ] || fail "no launcher in $target"

# config EXTRA_SERVICES: the maker's configuration beside the installed launcher.
config() {
  cat >"$target/BrimvaleLauncher.config" <<XML
<?xml version="1.0"?>
<config>
  <remote><host>127.0.0.1</host><host2>127.0.0.1</host2><port>$web_port</port><protocol>http</protocol><timeout>5</timeout></remote>
  <game><directory>game</directory></game>
  <services>
    <notice_host>127.0.0.1:$web_port</notice_host><platform_host>127.0.0.1:$web_port</platform_host>
    <platform_domain>127.0.0.1</platform_domain><handover_host>127.0.0.1</handover_host>$1
  </services>
</config>
XML
}
login_pages() { curl -s "http://127.0.0.1:$web_port/_devhost/requests" | grep -c '^GET /gamelogin_s.html' || true; }
# run_launcher WHAT: the installed launcher until it shows the login page, then ends it.
run_launcher() {
  local before
  before="$(login_pages)"
  rm -rf "$target/game"
  (cd "$target" && BRIMVALE_PRINT_JOURNAL="Z:${work//\//\\}\\journal.txt" "$wine" "$target/BrimvaleLauncher.exe" \
    >>"$work/wine.log" 2>&1) &
  local launcher=$!
  for _ in $(seq 1 1200); do
    [ "$(login_pages)" -gt "$before" ] && break
    kill -0 "$launcher" 2>/dev/null || fail "$1: the launcher ended before the login page"
    sleep 0.1
  done
  [ "$(login_pages)" -gt "$before" ] || fail "$1: no login page within two minutes"
  wineserver -k
  wait "$launcher" 2>/dev/null || true
  diff -r -x 'main.release*' -x launcher.log -x 'launcher.log.*' -x testspeedresult.txt \
    -x tessaly_download_progress.txt "$target/game" "$work/linux" >"$work/diff.log" 2>&1 ||
    fail "$1: the game differs from the Linux engine's: $(head -n 5 "$work/diff.log")"
}

echo "the installed launcher installs the game from the patch server"
config "<patch_host>127.0.0.1:$patch_port</patch_host>"
run_launcher "patch server"

echo "and from nginx"
# No patch server answers now (port 9 refuses): the release comes from the web server alone.
config "<patch_host>127.0.0.1:9</patch_host><patch_url>http://127.0.0.1:$http_port/releases</patch_url>"
sed -i '/port="'"$patch_port"'"/d' "$web/update/serverlist.xml"
run_launcher "nginx"
grep -q 'GET /releases/v1/' "$n/access.log" || fail "nginx served nothing of the release"

echo "the uninstaller with /REMOVEGAME leaves nothing"
"$wine" "$target/Uninstall.exe" /S /REMOVEGAME >>"$work/wine.log" 2>&1 || fail "uninstall: status $?"
wineserver -w
[ ! -e "$target" ] || fail "left after the uninstall: $(cd "$target" && find . | head -n 5)"
"$wine" reg query 'HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\BrimvaleLauncher' >/dev/null 2>&1 &&
  fail "the uninstall entry is left"
echo "all passed"
