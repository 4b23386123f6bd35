// The engine's client reading what a patch server sends: the input is the server's whole byte
// stream on one socket, read by a fixed session (protocol_sample.h): directory file, group
// blob, batch reply and block reads. A cut or failed read reconnects to addresses that refuse.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <utility>

#include "fuzz/input_file.h"
#include "fuzz/protocol_sample.h"
#include "platform/socket.h"

namespace {

// A loopback port bound but never listening: connecting to it is refused at once.
uint16_t RefusingPort() {
  static int fd = -1;
  static uint16_t port = 0;
  if (fd >= 0) return port;
  fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    std::abort();
  }
  port = ntohs(address.sin_port);
  return port;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const brimvale::fuzz::ProtocolSample sample = brimvale::fuzz::BuildProtocolSample();
  if (size > 200000) return 0;  // more than the socket holds before anyone reads
  brimvale::platform::Socket ours, theirs;
  if (!brimvale::platform::CreateSocketPair(&ours, &theirs)) std::abort();
  theirs.SetSendBuffer(1 << 20);
  if (theirs.SendAll(data, size) != brimvale::platform::SocketResult::kOk) std::abort();
  theirs.ShutdownSend();  // the server says no more

  char previous[PATH_MAX];
  if (!::getcwd(previous, sizeof previous) || ::chdir(brimvale::fuzz::ScratchDir().c_str()) != 0)
    std::abort();
  brimvale::fuzz::RunProtocolSession(sample, std::move(ours), RefusingPort());
  if (::chdir(previous) != 0) std::abort();
  return 0;
}
