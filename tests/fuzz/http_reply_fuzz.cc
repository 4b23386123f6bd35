// The engine's web-server client reading what a web server answers: the input is the whole
// byte stream one loopback server sends to every request (status line, headers, body), read
// through the pointer file, a range of the directory file, a batch and a capped whole file.
// Whatever arrives, a read either fails or delivers exactly what was asked for.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "patch/http_release.h"

namespace {

// Answers every connection with the current input, then closes it.
class Responder {
 public:
  Responder() {
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_, 64) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      std::abort();
    }
    port_ = ntohs(address.sin_port);
    std::thread([this] { Serve(); }).detach();
  }
  uint16_t port() const { return port_; }
  void Set(const uint8_t* data, size_t size) {
    std::lock_guard<std::mutex> guard(lock_);
    reply_.assign(reinterpret_cast<const char*>(data), size);
  }

 private:
  void Serve() {
    for (;;) {
      int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) continue;
      // The request up to its blank line; what it asks does not change the answer.
      std::string request;
      char buffer[4096];
      while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
      }
      std::string reply;
      {
        std::lock_guard<std::mutex> guard(lock_);
        reply = reply_;
      }
      for (size_t at = 0; at < reply.size();) {
        ssize_t n = ::send(fd, reply.data() + at, reply.size() - at, MSG_NOSIGNAL);
        if (n <= 0) break;
        at += static_cast<size_t>(n);
      }
      ::close(fd);
    }
  }

  int listener_ = -1;
  uint16_t port_ = 0;
  std::mutex lock_;
  std::string reply_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Responder* responder = new Responder();
  namespace bp = brimvale::patch;
  if (size > 65536) return 0;
  responder->Set(data, size);

  bp::HttpReleaseOptions options;
  options.base_url = "http://127.0.0.1:" + std::to_string(responder->port()) + "/releases";
  options.connect_ms = 2000;
  options.low_speed_bytes = 1;
  options.low_speed_seconds = 2;
  options.busy_retries = 0;  // a busy answer is parsed like any other; its pauses only wait
  bp::HttpRelease release(options);

  if (release.ResolveCurrent() && !bp::valid_release_name(release.folder())) std::abort();
  if (!release.UseFolder("r1")) std::abort();

  uint8_t header[52];
  (void)release.GetRange("main.dir", 0, sizeof header, header);

  const bp::Range ranges[] = {{0, 10}, {10, 30}, {100, 7}, {5, 0}, {1000, 64}};
  uint64_t total = 0;
  for (const bp::Range& r : ranges) total += r.length;
  std::vector<uint8_t> buffer(4096);
  long long got = release.ReadRanges(bp::kWhichPack, ranges, 5, buffer.data(), buffer.size());
  if (got != -1 && got != static_cast<long long>(total)) std::abort();

  std::string text;
  if (release.GetFile("main.dir", 1000, &text) && text.size() > 1000) std::abort();
  return 0;
}
