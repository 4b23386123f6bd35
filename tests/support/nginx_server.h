// Runs Debian's nginx for a test: one folder served over HTTP/1.1 and, with a test CA made on
// the spot, over HTTPS with HTTP/2, both on 127.0.0.1. Locations below /norange/ ignore Range
// (answer the whole file), below /slow/ send 2 KiB a second. The access log records each
// request's connection, protocol, status, Range header and body bytes. Files go out the way
// Debian's stock nginx.conf sends them (sendfile on; tcp_nopush on;), which corks each reply.
#pragma once

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "patch/loopback_server.h"

// POSIX leaves this declaration to the program. Start passes it on, so nginx inherits the test's
// environment.
extern char** environ;

namespace brimvale::testing {

// Checks the same absolute path that Start spawns, so PATH plays no part.
inline bool NginxAvailable() { return ::access("/usr/sbin/nginx", X_OK) == 0; }

// Success shows only that some process listens on the port, which is why Start looks first whether
// its own child is still alive.
inline bool PortAccepts(uint16_t port) {
  int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(s);
  return ok;
}

class NginxServer {
 public:
  // root: the folder served; work: a folder of the test's for configuration, keys and logs.
  NginxServer(const std::filesystem::path& root, const std::filesystem::path& work) : work_(work) {
    std::filesystem::create_directories(work_ / "tmp");
    if (!MakeCertificates()) return;
    for (int attempt = 0; attempt < 5 && pid_ <= 0; ++attempt) {
      http_port_ = UnusedPort();
      https_port_ = UnusedPort();
      WriteConfig(root);
      Start();
    }
  }
  ~NginxServer() { Stop(); }
  NginxServer(const NginxServer&) = delete;
  NginxServer& operator=(const NginxServer&) = delete;

  bool running() const { return pid_ > 0; }
  std::string http_url(const std::string& path = "") const {
    return "http://127.0.0.1:" + std::to_string(http_port_) + "/" + path;
  }
  std::string https_url(const std::string& path = "") const {
    return "https://127.0.0.1:" + std::to_string(https_port_) + "/" + path;
  }
  // A client has to trust this certificate to accept the server's, which is signed with its key.
  std::string ca_file() const { return (work_ / "ca.pem").string(); }
  // "connection protocol status range bytes uri" lines, one per request so far.
  std::vector<std::string> AccessLog() const {
    std::vector<std::string> lines;
    // If the log does not exist the result is empty. nginx writes a line when a request ends, so a
    // transfer still under way is not listed.
    std::ifstream in(work_ / "access.log");
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  // Waiting reaps the child, and returns only once it has exited. Resetting pid_ makes a second
  // call, such as the destructor's, do nothing.
  void Stop() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      int status;
      ::waitpid(pid_, &status, 0);
      pid_ = -1;
    }
  }

 private:
  bool MakeCertificates() {
    std::string w = work_.string();
    std::ofstream(work_ / "ext.cnf") << "subjectAltName=IP:127.0.0.1,DNS:localhost\n"
                                        "basicConstraints=CA:FALSE\n";
    std::string ec = " -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes";
    std::string cmd = "cd '" + w + "' && openssl req -x509" + ec +
                      " -keyout ca.key -out ca.pem -days 2 -subj /CN=brimvale-test-ca >/dev/null 2>&1 &&"
                      " openssl req" +
                      ec +
                      " -keyout server.key -out server.csr -subj /CN=127.0.0.1"
                      " >/dev/null 2>&1 && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key"
                      " -CAcreateserial -out server.pem -days 2 -extfile ext.cnf >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0;
  }

  void WriteConfig(const std::filesystem::path& root) const {
    std::string w = work_.string(), r = root.string();
    std::ofstream c(work_ / "nginx.conf");
    c << "daemon off;\nmaster_process off;\nworker_processes 1;\n"
      << "pid " << w << "/nginx.pid;\nerror_log " << w << "/error.log warn;\n"
      << "events { worker_connections 512; }\n"
      << "http {\n"
      << "  default_type application/octet-stream;\n"
      << "  log_format t '$connection $server_protocol $status \"$http_range\" $body_bytes_sent $uri';\n"
      << "  access_log " << w << "/access.log t;\n"
      << "  client_body_temp_path " << w << "/tmp/body;\n"
      << "  proxy_temp_path " << w << "/tmp/proxy;\n"
      << "  fastcgi_temp_path " << w << "/tmp/fastcgi;\n"
      << "  uwsgi_temp_path " << w << "/tmp/uwsgi;\n"
      << "  scgi_temp_path " << w << "/tmp/scgi;\n"
      << "  sendfile on;\n  tcp_nopush on;\n"
      << "  keepalive_requests 10000;\n"
      << "  server {\n    listen 127.0.0.1:" << http_port_ << ";\n"
      << "    listen 127.0.0.1:" << https_port_ << " ssl http2;\n"
      << "    ssl_certificate " << w << "/server.pem;\n"
      << "    ssl_certificate_key " << w << "/server.key;\n"
      << "    root " << r << ";\n"
      << "    location /norange/ { max_ranges 0; }\n"
      << "    location /slow/ { limit_rate 2k; }\n"
      << "  }\n}\n";
  }

  void Start() {
    std::string conf = (work_ / "nginx.conf").string(), prefix = work_.string() + "/",
                err = (work_ / "error.log").string();
    // The -e option sends errors to the work folder even before the configuration has been read.
    std::vector<std::string> args = {"/usr/sbin/nginx", "-p", prefix, "-e", err, "-c", conf};
    // These pointers lead into the strings of args, which must stay unchanged until the spawn. The
    // array has to end with a null pointer.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], nullptr, nullptr, argv.data(), environ) != 0) {
      pid_ = -1;
      return;
    }
    // Waits about two seconds at most, 100 rounds of 20 ms. With WNOHANG, waitpid returns 0 while
    // the child is still running.
    for (int i = 0; i < 100; ++i) {
      int status;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {  // lost the port race, or failed
        pid_ = -1;
        return;
      }
      if (PortAccepts(http_port_) && PortAccepts(https_port_)) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    // The child is alive but never accepted on both ports. Stopping it sets pid_ back to -1, so
    // the constructor can try again.
    Stop();
  }

  std::filesystem::path work_;
  uint16_t http_port_ = 0;
  uint16_t https_port_ = 0;
  // Positive only while there is a child to stop; the retry loop, running() and Stop all go by
  // this.
  pid_t pid_ = -1;
};

}  // namespace brimvale::testing
