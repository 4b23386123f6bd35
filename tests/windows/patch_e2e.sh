#!/usr/bin/env bash
# brimvale-patch.exe under wine against our Linux patch server and nginx on loopback (wine's
# sockets are the host's): install, upgrade, a kill during an install and the install after
# it, --verify and --repair of a damaged game, --url from nginx over HTTP, a signed release,
# and HTTPS, which must refuse a certificate of no CA it trusts. Every game folder is compared
# with what the Linux engine installs from the same release.
#   patch_e2e.sh BRIMVALE_PATCH_EXE LINUX_BUILD_DIR
# Exit 77 (skipped) without a Linux build of the maker's tools.
set -euo pipefail
exe="$1"
linux="$2"
wine="${BRIMVALE_WINE:-wine}"
publish="$linux/tools/publish/brimvale-publish"
patchd="$linux/tools/patchd/brimvale-patchd"
native="$linux/tools/patch/brimvale-patch"
for tool in "$publish" "$patchd" "$native"; do
  [ -x "$tool" ] || { echo "skipped: no Linux build of $(basename "$tool") in $linux"; exit 77; }
done

work="$(mktemp -d /tmp/brimvale-win-e2e-XXXXXX)"
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAILED: $*"
  for log in "$work"/*.log "$work"/*/launcher.log; do
    [ -f "$log" ] && { echo "--- $log"; tail -n 15 "$log"; }
  done
  exit 1
}
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}
# The Windows engine on a host folder (Z: is the host's root under wine); its status is ours.
win_patch() {
  local dir="$1"
  shift
  "$wine" "$exe" --dir "Z:${dir//\//\\}" "$@" >>"$work/wine.log" 2>&1
}
same_game() {
  diff -r -x 'main.release*' -x launcher.log -x 'launcher.log.*' -x testspeedresult.txt -x tessaly_download_progress.txt "$1" "$2" \
    >"$work/diff.log" 2>&1 || fail "$1 differs from $2: $(head -n 5 "$work/diff.log")"
}

# Two versions: real files (extracted), packed ones in folders, a name outside ASCII; the
# second changes, adds and deletes.
accented=$'t\xc3\xa9xt' naive=$'na\xc3\xafve.txt'
tree() {
  local root="$1" version="$2"
  mkdir -p "$root/bin" "$root/data/maps" "$root/data/$accented"
  head -c 300000 /dev/urandom >"$root/bin/Brimvale.exe"
  printf 'dll %s\n' "$version" >"$root/bin/engine.dll"
  for i in $(seq 1 40); do printf 'map %s %s\n' "$i" "$version" >"$root/data/maps/m$i.txt"; done
  printf 'caf\xc3\xa9 %s\n' "$version" >"$root/data/$accented/$naive"
  head -c 400000 /dev/urandom >"$root/data/big$version.bin"
}
tree "$work/src1" 1
cp -r "$work/src1" "$work/src2"
rm "$work/src2/data/big1.bin" "$work/src2/data/maps/m7.txt"
head -c 400000 /dev/urandom >"$work/src2/data/big2.bin"
printf 'changed\n' >"$work/src2/data/maps/m3.txt"
releases="$work/www/releases"
mkdir -p "$releases"
"$publish" build "$work/src1" "$releases/v1" --release 0x06020005 >"$work/publish.log" 2>&1 || fail "publish v1"
"$publish" update "$releases/v1" "$work/src2" "$releases/v2" --release 0x06020006 >>"$work/publish.log" 2>&1 ||
  fail "publish v2"
ln -s v1 "$releases/served"
echo v2 >"$releases/current"

port="$(free_port)"
"$patchd" --repo "$releases/served" --port "$port" >"$work/patchd.log" 2>&1 &
pids+=("$!")
for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && break; sleep 0.05; done

echo "install"
win_patch "$work/game" --server "127.0.0.1:$port" || fail "install: status $?"
"$native" --dir "$work/linux" --server "127.0.0.1:$port" >"$work/native.log" 2>&1 || fail "native install"
same_game "$work/game" "$work/linux"

echo "upgrade"
ln -sfn v2 "$releases/served"
kill -HUP "${pids[0]}"
sleep 0.5
win_patch "$work/game" --server "127.0.0.1:$port" || fail "upgrade: status $?"
"$native" --dir "$work/linux" --server "127.0.0.1:$port" >>"$work/native.log" 2>&1 || fail "native upgrade"
same_game "$work/game" "$work/linux"

echo "verify and repair"
printf 'X' | dd of="$work/game/bin/Brimvale.exe" bs=1 seek=1000 conv=notrunc 2>/dev/null
rm "$work/game/bin/engine.dll"
status=0
win_patch "$work/game" --verify || status=$?
[ "$status" = 1 ] || fail "--verify of a damaged game: status $status, not 1"
win_patch "$work/game" --repair --server "127.0.0.1:$port" || fail "--repair: status $?"
win_patch "$work/game" --verify || fail "--verify after the repair: status $?"
same_game "$work/game" "$work/linux"

# The fresh installs below match a fresh install of the Linux engine (an upgraded folder's
# files are laid out otherwise).
"$native" --dir "$work/fresh" --server "127.0.0.1:$port" >>"$work/native.log" 2>&1 || fail "native fresh install"

echo "kill during an install, then the install"
"$wine" "$exe" --dir "Z:${work//\//\\}\\killed" --server "127.0.0.1:$port" --limit-rate 40 >>"$work/wine.log" 2>&1 &
victim=$!
for _ in $(seq 1 200); do [ -f "$work/killed/main.dir" ] && break; sleep 0.05; done
sleep 1
kill -9 "$victim" 2>/dev/null || fail "the install ended before it could be killed"
wait "$victim" 2>/dev/null || true
win_patch "$work/killed" --server "127.0.0.1:$port" || fail "install after the kill: status $?"
same_game "$work/killed" "$work/fresh"

if [ -x /usr/sbin/nginx ]; then
  echo "--url from nginx"
  http="$(free_port)"
  https="$(free_port)"
  mkdir -p "$work/nginx/tmp"
  (cd "$work/nginx" &&
    printf 'subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n' >ext.cnf &&
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.pem \
      -days 2 -subj /CN=brimvale-test-ca &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout server.key -out server.csr \
      -subj /CN=localhost &&
    openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -out server.pem -days 2 \
      -extfile ext.cnf) >"$work/openssl.log" 2>&1 || fail "certificates"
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
  server {
    listen 127.0.0.1:$http; listen 127.0.0.1:$https ssl;
    ssl_certificate $n/server.pem; ssl_certificate_key $n/server.key;
    root $work/www;
  }
}
CONF
  /usr/sbin/nginx -p "$n/" -e "$n/error.log" -c "$n/nginx.conf" &
  pids+=("$!")
  for _ in $(seq 1 100); do (exec 3<>"/dev/tcp/127.0.0.1/$https") 2>/dev/null && break; sleep 0.05; done
  win_patch "$work/web" --url "http://127.0.0.1:$http/releases" || fail "--url over HTTP: status $?"
  same_game "$work/web" "$work/fresh"

  echo "HTTPS: refused without a CA that signed the certificate, taken with --ca-file"
  status=0
  win_patch "$work/untrusted" --url "https://localhost:$https/releases" || status=$?
  [ "$status" != 0 ] || fail "an untrusted certificate was accepted"
  [ ! -f "$work/untrusted/main.dir" ] || fail "an untrusted server's directory file was installed"
  win_patch "$work/trusted" --url "https://localhost:$https/releases" --ca-file "Z:${n//\//\\}\\ca.pem" ||
    fail "--url over HTTPS with --ca-file: status $?"
  same_game "$work/trusted" "$work/fresh"

  if command -v minisign >/dev/null; then
    echo "signed release"
    minisign -G -W -p "$work/release.pub" -s "$work/release.key" >/dev/null 2>&1 || fail "minisign key"
    key="$(sed -n 2p "$work/release.pub")"
    for base in signed altered; do
      mkdir -p "$work/www/$base/v2"
      cp "$releases/v2/"main.* "$work/www/$base/v2/"
      echo v2 >"$work/www/$base/current"
    done
    minisign -S -s "$work/release.key" -m "$work/www/signed/v2/main.release" \
      -x "$work/www/signed/v2/main.release.minisig" -t release >/dev/null 2>&1 || fail "signing"
    sed -i 's/version 0x/version 0x07/' "$work/www/altered/v2/main.release"
    cp "$work/www/signed/v2/main.release.minisig" "$work/www/altered/v2/"
    status=0
    win_patch "$work/altered" --url "http://127.0.0.1:$http/altered" --release-key "$key" || status=$?
    [ "$status" = 39 ] || fail "an altered signed release: status $status, not 39"
    win_patch "$work/signed" --url "http://127.0.0.1:$http/signed" --release-key "$key" ||
      fail "a signed release: status $?"
    same_game "$work/signed" "$work/fresh"
  else
    echo "signed release: skipped (no minisign)"
  fi
else
  echo "--url, HTTPS, signed release: skipped (no nginx)"
fi
echo "all passed"
