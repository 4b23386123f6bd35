#!/usr/bin/env bash
# scripts/check-layering on small trees: a clean one passes; a forbidden include, a direct
# call (with or without ::) each fail naming the line; members, longer names, our own lambdas
# with common names, the standard library's calls and comments pass.
set -euo pipefail
check="$1"
tree="$(mktemp -d)"
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree/patch" "$tree/core"

expect() {  # expect STATUS TEXT: run the check, compare the status and look for TEXT
  local want="$1" text="$2" out status=0
  out="$("$check" "$tree" 2>&1)" || status=$?
  if [ "$status" != "$want" ] || ! grep -qF -- "$text" <<<"$out"; then
    echo "FAIL: wanted status $want and '$text', got $status:"; echo "$out"; exit 1
  fi
}

cat >"$tree/patch/clean.cc" <<'CC'
#include <cstdint>
// ::send(s, p, n, 0) in a comment is no call
int f(Client* c) { return c->socket.Receive(nullptr, 0, nullptr) + send_request(c) + x.connect(1); }
const char* t = "recv timeout"; int g() { return 0; }  // ::recv(
CC
cat >"$tree/core/clean.cc" <<'CC'
bool h() { auto read = [](int) { return true; }; return read(0) && std::rename("a", "b") == 0 && file.Close(); }
unsigned long g_count = 0; int u() { return platform::Write(1) + g_count; }
CC
expect 0 ""

for bad in '#include <netinet/in.h>' '#include <sys/socket.h>' '  #  include <arpa/inet.h>' \
           'int s = ::socket(AF_INET, 1, 0);' 'if (connect (fd, a, n) != 0) {}' 'n = poll(&p, 1, 0);'; do
  printf '%s\n' "$bad" >"$tree/patch/bad.h"
  expect 1 "patch/bad.h:1:"
done
rm "$tree/patch/bad.h"
for bad in '#include <unistd.h>' '#include <sys/stat.h>' '#include <glib.h>' '#include <gio/gio.h>' \
           'int fd = ::open(path, 0);' 'if (::close(fd) != 0) {}' 'g_main_context_wakeup(nullptr);' \
           'pid = fork();' 'void* p = ::mmap(nullptr, n, 3, 0x22, -1, 0);'; do
  printf '%s\n' "$bad" >"$tree/core/bad.cc"
  expect 1 "core/bad.cc:1:"
done
rm "$tree/core/bad.cc"
expect 0 ""
echo "check-layering: all cases behave"
