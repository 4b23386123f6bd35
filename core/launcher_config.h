// The launcher configuration: the update host connection, the proxy settings, the game
// directory, and the service endpoints; read from the XML file beside the executable.
// Not thread-safe to change; read-only (from any thread) once the context is built.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brimvale {

inline constexpr int32_t kProtocolNone = 0;
inline constexpr int32_t kProtocolHttp = 1;
inline constexpr int32_t kProtocolFtp = 2;
inline constexpr int32_t kProtocolSocks4 = 3;
inline constexpr int32_t kProtocolSocks5 = 4;

// Compiled-in endpoints; the configuration file overrides each of them.
inline constexpr const char* kDefaultUpdateHost1 = "update1.brimvale.example";
inline constexpr const char* kDefaultUpdateHost2 = "update2.brimvale.example";
inline constexpr const char* kDefaultNoticeHost = "www.brimvale.example";
inline constexpr const char* kDefaultPlatformHost = "www.zem.example";
inline constexpr const char* kDefaultPlatformDomain = "zem.example";
inline constexpr const char* kDefaultHandoverHost = "launcher.brimvale.example";
inline constexpr const char* kDefaultPatchHosts[] = {"patch1.brimvale.example", "patch2.brimvale.example",
                                                     "patch3.brimvale.example"};
inline constexpr const char* kDefaultRunner = "wine";
inline constexpr size_t kMaxPatchHosts = 3;
inline constexpr size_t kMaxPatchUrls = 16;
inline constexpr size_t kMaxPatchUrlLength = 1024;

// One of the sections remote and proxy.
struct ConnectionSettings {
  int32_t protocol = kProtocolNone;
  std::string host;
  std::string host2;
  uint16_t port = 0;  // 0 = the scheme's default
  std::string account;
  std::string password;   // never written to the journal, a log or the screen
  uint32_t timeout = 15;  // seconds
};

// The section services: where the maker's and the platform's services are.
struct ServiceSettings {
  std::string notice_host = kDefaultNoticeHost;      // host[:port]
  std::string platform_host = kDefaultPlatformHost;  // host[:port]
  std::string platform_domain = kDefaultPlatformDomain;
  std::vector<std::string> handover_hosts{kDefaultHandoverHost};  // host names without port
  std::vector<std::string> patch_hosts{std::begin(kDefaultPatchHosts),
                                       std::end(kDefaultPatchHosts)};  // host[:port], at most 3
  std::string update_key;   // minisign public key line; empty = no update is ever installed
  std::string release_key;  // minisign public key line of the maker's releases; empty = unsigned
  // Release bases served by web servers (http:// or https://), at most kMaxPatchUrls; plain
  // http:// only for loopback, with allow_plain_http, or when releases are signed.
  std::vector<std::string> patch_urls;
  std::string ca_file;  // extra CA certificates for https:// patch URLs
  bool allow_plain_http = false;
};

struct LauncherConfig {
  // The defaults: update hosts 1 and 2 over http, the game directory = application_directory;
  // then the host shuffle.
  explicit LauncherConfig(const std::string& application_directory = std::string());

  ConnectionSettings remote;
  ConnectionSettings proxy;
  std::string game_directory;  // always ends in "/" (or "\" when the file gave one)
  std::string runner = kDefaultRunner;
  // game/follow_directory_links: links to folders the player made below the game directory
  // are followed (links to files never are).
  bool follow_directory_links = false;
  // game/decode_threads: the engine decodes on at most this many threads; 0 = one per core.
  unsigned decode_threads = 0;
  // game/max_download_rate: the engine fetches at most this many KiB a second; 0 = no limit.
  uint32_t max_download_rate = 0;
  ServiceSettings services;
};

// Fills config from the file. A file that cannot be opened leaves the defaults and returns
// true; a file that is not XML, has no root element, or holds a malformed value returns false
// (config may then be partly filled) and, when reason is given, says which in one line: the
// parser's error and line, or the section and key with the key's line (never a value, which
// may be a password). Unknown sections and keys are ignored.
[[nodiscard]] bool LoadLauncherConfig(const std::string& path, LauncherConfig* config,
                                      std::string* reason = nullptr);

// host empty: take host2. Otherwise, when host2 differs and tick is even, swap the two, so
// half of all starts try the second update host first.
void ShuffleHosts(ConnectionSettings* remote, uint32_t tick);
void ShuffleHosts(ConnectionSettings* remote);  // with the current tick count

}  // namespace brimvale
