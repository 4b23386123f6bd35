/*
 * Serves a folder through an httplib server on a thread of its own and breaks chosen answers on
 * demand. Starting resolves the root, registers the handlers and binds before the listening thread
 * begins; stopping ends that thread and waits for it. A file request is logged first, then matched
 * with a fault, and only then is its path resolved and its body streamed from disk. The fault
 * table and the request log are shared by handler threads and callers, so one mutex guards both.
 */
#include "tools/devhost/devhost.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace brimvale::devhost {
namespace {

namespace fs = std::filesystem;

constexpr size_t kChunk = 64 * 1024;

// The comparison is case-sensitive: "a.PNG" goes out as application/octet-stream. A .php file is
// sent as it lies on disk, labelled as HTML.
const char* ContentTypeFor(const fs::path& file) {
  std::string ext = file.extension().string();
  if (ext == ".html" || ext == ".htm" || ext == ".php") return "text/html; charset=utf-8";
  if (ext == ".txt") return "text/plain";
  if (ext == ".xml") return "text/xml";
  if (ext == ".css") return "text/css";
  if (ext == ".js") return "application/javascript";
  if (ext == ".png") return "image/png";
  if (ext == ".jpg" || ext == ".jpeg") return "image/jpeg";
  return "application/octet-stream";
}

// The error page of an ordinary web server: HTML that is not well-formed XML.
std::string ErrorPage(int status) {
  std::string code = std::to_string(status);
  return "<html><head><title>" + code + "</title></head><body><h1>" + code + "</h1><hr></body></html>\n";
}

// Maps a request path to a file below root; empty when it would leave root or names nothing.
fs::path Resolve(const fs::path& root, const std::string& request_path) {
  fs::path relative;
  // relative_path() drops the leading slash. Appending an absolute part would replace what was
  // collected so far, and root / relative would then lose root.
  for (const fs::path& part : fs::path(request_path).relative_path()) {
    if (part == "..") return {};
    if (part.empty() || part == ".") continue;
    relative /= part;
  }
  fs::path file = root / relative;
  std::error_code ec;
  if (fs::is_directory(file, ec)) file /= "index.html";
  if (!fs::is_regular_file(file, ec)) return {};
  fs::path canonical = fs::weakly_canonical(file, ec);
  if (ec) return {};
  // Compares whole path components, not characters: with root /srv/a, the file /srv/ab/x differs
  // at the second name and is refused. This needs root in canonical form, which Start provides.
  auto [end, unused] = std::mismatch(root.begin(), root.end(), canonical.begin(), canonical.end());
  if (end != root.end()) return {};  // a link out of the folder
  return canonical;
}

bool ParseInt(std::string_view text, int64_t* value) {
  // Eighteen digits stay below the int64_t limit of about 9.2e18, so the loop cannot overflow. A
  // sign is refused too, which keeps -1 free to mean "off" in Fault.
  if (text.empty() || text.size() > 18) return false;
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  *value = v;
  return true;
}

// State of one response, kept alive by the provider callbacks that share it; the file closes when
// the last of them is gone. sent counts the bytes of this response, while the offsets given to
// Send are positions in the file.
struct Body {
  std::FILE* file = nullptr;
  int64_t sent = 0;
  int64_t drop_after = -1;
  int64_t drop_at = -1;
  ~Body() {
    if (file) std::fclose(file);
  }
  // Writes up to `length` bytes from `offset`; false ends the response (and the connection).
  bool Send(size_t offset, size_t length, httplib::DataSink& sink) {
    char buffer[kChunk];
    size_t want = std::min(length, sizeof buffer);
    bool drop = false;
    // For a 200000-byte file and drop_after 100000, the first call sends 65536 bytes; the second
    // would reach 131072, so it is cut to 34464 and ends the response.
    if (drop_after >= 0 && sent + static_cast<int64_t>(want) >= drop_after) {
      want = static_cast<size_t>(drop_after - sent);
      drop = true;
    }
    // Applied to what the drop_after limit left, so the nearer of the two limits wins. With
    // drop_at 1000, a range starting at 600 gets 400 bytes and one starting at 1000 gets none.
    if (drop_at >= 0 && static_cast<int64_t>(offset + want) >= drop_at) {
      want = drop_at > static_cast<int64_t>(offset)
                 ? static_cast<size_t>(drop_at - static_cast<int64_t>(offset))
                 : 0;
      drop = true;
    }
    if (want > 0) {
      if (std::fseek(file, static_cast<long>(offset), SEEK_SET) != 0) return false;
      size_t got = std::fread(buffer, 1, want, file);
      // A file that shrank after its size was taken reads nothing here. Returning true without
      // progress would make httplib ask for the same offset again.
      if (got == 0) return false;
      if (!sink.write(buffer, got)) return false;
      sent += static_cast<int64_t>(got);
    }
    return !drop;
  }
};

}  // namespace

// Works on a local copy, so a refused spec leaves *fault untouched. An empty spec is accepted and
// gives the defaults. Items end at a comma, so a redirect target cannot contain one.
bool ParseFault(std::string_view spec, Fault* fault) {
  Fault parsed;
  while (!spec.empty()) {
    size_t comma = spec.find(',');
    std::string_view item = spec.substr(0, comma);
    spec = comma == std::string_view::npos ? std::string_view() : spec.substr(comma + 1);
    // Only the first '=' separates key and value; a redirect URL may have more of them in its
    // query.
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    int64_t number = 0;
    if (key == "once" && eq == std::string_view::npos) {
      parsed.once = true;
    } else if (key == "no-length" && eq == std::string_view::npos) {
      parsed.no_length = true;
    } else if (key == "drop-after" && ParseInt(value, &number)) {
      parsed.drop_after = number;
    } else if (key == "drop-at" && ParseInt(value, &number)) {
      parsed.drop_at = number;
    } else if (key == "delay-ms" && ParseInt(value, &number) && number <= 600000) {
      parsed.delay_ms = static_cast<int>(number);
    } else if (key == "status" && ParseInt(value, &number) && number >= 100 && number <= 599) {
      parsed.status = static_cast<int>(number);
    } else if (key == "redirect" && !value.empty()) {
      parsed.redirect = std::string(value);
    } else {
      return false;
    }
  }
  *fault = parsed;
  return true;
}

DevHost::DevHost(std::string root) : root_(std::move(root)) {}

DevHost::~DevHost() { Stop(); }

int DevHost::Start(const std::string& host, int port) {
  // One server at a time: a second Start is refused until Stop has cleared server_.
  if (server_) return -1;
  std::error_code ec;
  fs::path root = fs::canonical(root_, ec);
  if (ec || !fs::is_directory(root, ec)) return -1;
  root_ = root.string();
  server_ = std::make_unique<httplib::Server>();
  Install();
  // Binding on the caller's thread lets Start report a taken port and return the number chosen for
  // port 0. bind_to_any_port gives the port itself, bind_to_port only success or failure.
  int bound = port == 0 ? server_->bind_to_any_port(host) : (server_->bind_to_port(host, port) ? port : -1);
  if (bound <= 0) {
    // Without this reset, server_ would stay set and block a later Start.
    server_.reset();
    return -1;
  }
  port_ = bound;
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  return port_;
}

// Does nothing when no server exists, so the destructor may follow an explicit Stop. The join
// comes before the reset because the thread is still running inside *server_.
void DevHost::Stop() {
  if (!server_) return;
  server_->stop();
  if (thread_.joinable()) thread_.join();
  server_.reset();
}

std::string DevHost::BaseUrl() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

void DevHost::SetFault(const std::string& path, const Fault& fault) {
  std::lock_guard<std::mutex> guard(lock_);
  faults_[path] = fault;
}

void DevHost::ClearFaults() {
  std::lock_guard<std::mutex> guard(lock_);
  faults_.clear();
}

std::vector<std::string> DevHost::Requests() const {
  std::lock_guard<std::mutex> guard(lock_);
  return requests_;
}

void DevHost::ClearRequests() {
  std::lock_guard<std::mutex> guard(lock_);
  requests_.clear();
}

bool DevHost::TakeFault(const std::string& path, bool head, Fault* fault) {
  std::lock_guard<std::mutex> guard(lock_);
  auto it = faults_.find(path);
  // A fault for the exact path hides the one for "*"; the two are not merged.
  if (it == faults_.end()) it = faults_.find("*");
  if (it == faults_.end()) return false;
  *fault = it->second;
  // A size query has no body to break, so it neither sees nor uses up a one-time fault.
  if (fault->once && head) return false;
  // Erased under the same lock as the lookup, so two simultaneous requests cannot both take a
  // one-time fault.
  if (fault->once) faults_.erase(it);
  return true;
}

void DevHost::Install() {
  // Control endpoints, for tests and scripts driving a host in another process.
  // GET works too, so a script needs no request body.
  auto set_fault = [this](const httplib::Request& req, httplib::Response& res) {
    std::string path = req.get_param_value("path");
    std::string spec = req.get_param_value("spec");
    Fault fault;
    if (path.empty() || !ParseFault(spec, &fault)) {
      res.status = 400;
      res.set_content("bad fault\n", "text/plain");
      return;
    }
    // An empty spec removes the fault of this path; storing the parsed defaults instead would
    // leave an entry that hides the "*" fault.
    if (spec.empty()) {
      std::lock_guard<std::mutex> guard(lock_);
      faults_.erase(path);
    } else {
      SetFault(path, fault);
    }
    res.set_content("ok\n", "text/plain");
  };
  auto reset = [this](const httplib::Request&, httplib::Response& res) {
    ClearFaults();
    ClearRequests();
    res.set_content("ok\n", "text/plain");
  };
  // httplib tries patterns in the order they were registered, so the control routes must precede
  // the catch-all ".*" below. They also stay out of the request log that way.
  server_->Post("/_devhost/fault", set_fault);
  server_->Get("/_devhost/fault", set_fault);
  server_->Post("/_devhost/reset", reset);
  server_->Get("/_devhost/reset", reset);
  server_->Get("/_devhost/requests", [this](const httplib::Request&, httplib::Response& res) {
    std::string text;
    for (const std::string& line : Requests()) text += line + "\n";
    res.set_content(text, "text/plain");
  });

  // Everything else comes from the folder; the query (the launcher's unique token) is ignored.
  server_->Get(".*", [this](const httplib::Request& req, httplib::Response& res) {
    {
      // The inner scope releases lock_ before TakeFault locks it again; the mutex is not
      // recursive. Logging first also records requests that a fault then answers.
      std::string range = req.has_header("Range") ? req.get_header_value("Range") : "-";
      std::lock_guard<std::mutex> guard(lock_);
      requests_.push_back(req.method + " " + req.path + " " + range);
    }
    Fault fault;
    bool faulty = TakeFault(req.path, req.method == "HEAD", &fault);
    // A delay combines with the other faults, while a redirect wins over a status and both win
    // over the file.
    if (faulty && fault.delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(fault.delay_ms));
    if (faulty && !fault.redirect.empty()) {
      res.set_redirect(fault.redirect);
      return;
    }
    if (faulty && fault.status != 0) {
      res.status = fault.status;
      res.set_content(ErrorPage(fault.status), "text/html");
      return;
    }
    fs::path file = Resolve(root_, req.path);
    std::error_code ec;
    uintmax_t size = file.empty() ? 0 : fs::file_size(file, ec);
    auto body = std::make_shared<Body>();
    if (!file.empty() && !ec) body->file = std::fopen(file.c_str(), "rbe");
    if (body->file == nullptr) {
      res.status = 404;
      res.set_content(ErrorPage(404), "text/html");
      return;
    }
    // With no_length an empty file goes on to the chunked branch, where offset 0 already equals
    // the size and the body ends at once.
    if (size == 0 && !(faulty && fault.no_length)) {
      // A provider of length 0 would go out without a length; say it is empty.
      res.set_content("", ContentTypeFor(file));
      return;
    }
    if (faulty) {
      body->drop_after = fault.drop_after;
      body->drop_at = fault.drop_at;
    }
    if (faulty && fault.no_length) {
      // Chunked: the body needs no length, and the connection stays usable.
      res.set_chunked_content_provider(ContentTypeFor(file),
                                       [body, size](size_t offset, httplib::DataSink& sink) {
                                         // Reaching the full size must be announced with done(),
                                         // since a chunked body has no length to tell httplib
                                         // where it ends.
                                         if (offset >= size) {
                                           sink.done();
                                           return true;
                                         }
                                         return body->Send(offset, size - offset, sink);
                                       });
      return;
    }
    res.set_content_provider(static_cast<size_t>(size), ContentTypeFor(file),
                             [body](size_t offset, size_t length, httplib::DataSink& sink) {
                               return body->Send(offset, length, sink);
                             });
  });
}

}  // namespace brimvale::devhost
