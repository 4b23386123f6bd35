#include "core/launcher_config.h"

#include <sodium.h>
#include <tinyxml2.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <memory>

#include "core/utf8.h"
#include "platform/file.h"
#include "platform/time.h"

namespace brimvale {
namespace {

// Decimal digits only; the value wraps like the fixed-width field it fills.
template <typename T>
bool ParseWrapping(const char* text, T* value) {
  // Leaves *value alone when a character is refused. With a 16-bit T, "65537" wraps to 1 and
  // passes, so success says nothing about range.
  T result = 0;
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p < '0' || *p > '9') return false;
    result = static_cast<T>(result * 10u + static_cast<T>(*p - '0'));
  }
  *value = result;
  return true;
}

// ASCII letters only, whatever the locale: the words compared are ASCII.
bool EqualsIgnoringCase(const std::string& text, const char* word) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  size_t i = 0;
  for (; i < text.size() && word[i] != '\0'; ++i) {
    if (lower(text[i]) != lower(word[i])) return false;
  }
  return i == text.size() && word[i] == '\0';
}

void ApplyProtocol(const std::string& text, int32_t* protocol) {
  static const struct {
    const char* word;
    int32_t number;
  } kWords[] = {{"ftp", kProtocolFtp},
                {"http", kProtocolHttp},
                {"socks4", kProtocolSocks4},
                {"socks5", kProtocolSocks5}};
  for (const auto& w : kWords) {
    if (EqualsIgnoringCase(text, w.word)) {
      *protocol = w.number;
      return;
    }
  }
}

bool ReadConnection(const tinyxml2::XMLElement* section, ConnectionSettings* settings) {
  bool has_protocol = false;
  std::string protocol;
  for (const auto* key = section->FirstChildElement(); key != nullptr; key = key->NextSiblingElement()) {
    const char* text = key->GetText();
    if (text == nullptr) continue;
    const char* name = key->Name();
    if (std::strcmp(name, "host") == 0) {
      settings->host = text;
    } else if (std::strcmp(name, "host2") == 0) {
      settings->host2 = text;
    } else if (std::strcmp(name, "port") == 0) {
      if (!ParseWrapping(text, &settings->port)) return false;
    } else if (std::strcmp(name, "protocol") == 0) {
      protocol = text;
      has_protocol = true;
    } else if (std::strcmp(name, "account") == 0) {
      settings->account = text;
    } else if (std::strcmp(name, "password") == 0) {
      settings->password = text;
    } else if (std::strcmp(name, "timeout") == 0) {
      if (!ParseWrapping(text, &settings->timeout)) return false;
    }
  }
  // Applied after the loop, so the last protocol key decides even when its word is unknown: "http"
  // and then "foo" keeps the protocol from before this section.
  if (has_protocol) ApplyProtocol(protocol, &settings->protocol);
  return true;
}

// A directory always ends in a separator.
std::string WithSeparator(std::string dir) {
  if (dir.empty() || (dir.back() != '/' && dir.back() != '\\')) dir += '/';
  return dir;
}

bool ReadGame(const tinyxml2::XMLElement* section, LauncherConfig* config) {
  bool have_directory = false, have_runner = false;
  for (const auto* key = section->FirstChildElement(); key != nullptr; key = key->NextSiblingElement()) {
    const char* text = key->GetText();
    if (text == nullptr) continue;
    if (!have_directory && std::strcmp(key->Name(), "directory") == 0) {
      if (!IsValidUtf8(text)) return false;
      config->game_directory = WithSeparator(text);
      have_directory = true;
    } else if (!have_runner && std::strcmp(key->Name(), "runner") == 0) {
      if (!IsValidUtf8(text)) return false;
      config->runner = text;
      have_runner = true;
    } else if (std::strcmp(key->Name(), "follow_directory_links") == 0) {
      const std::string value = text;
      if (value != "0" && value != "1" && value != "true" && value != "false") return false;
      config->follow_directory_links = value == "1" || value == "true";
    } else if (std::strcmp(key->Name(), "decode_threads") == 0) {
      const std::string value = text;
      if (value.empty() || value.size() > 4 || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
      config->decode_threads = static_cast<unsigned>(std::stoul(value));
    } else if (std::strcmp(key->Name(), "max_download_rate") == 0) {
      const std::string value = text;
      if (value.empty() || value.size() > 9 || value.find_first_not_of("0123456789") != std::string::npos)
        return false;
      config->max_download_rate = static_cast<uint32_t>(std::stoul(value));
    }
  }
  return true;
}

bool IsHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_';
}

// A host name or address, without anything that could change what a URL means.
bool ValidHostName(std::string_view host) {
  // Inside the brackets only the characters are checked, not the form of the address. Outside them
  // a ":" is refused, so a caller that uses this function directly accepts no port.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {  // an IPv6 literal
    host = host.substr(1, host.size() - 2);
    if (host.empty()) return false;
    for (char c : host) {
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.') return false;
    }
    return true;
  }
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    if (!IsHostChar(c)) return false;
  }
  return true;
}

// host or host:port with a port of 1 to 65535.
bool ValidHostPort(std::string_view text) {
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || (text.front() == '[' && text.back() == ']'))
    return ValidHostName(text);
  std::string_view port = text.substr(colon + 1);
  if (port.empty() || port.size() > 5) return false;
  unsigned value = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return false;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  return value >= 1 && value <= 65535 && ValidHostName(text.substr(0, colon));
}

// The one base64 line of a minisign public key: "Ed", an 8-byte key id and the 32-byte key.
bool ValidUpdateKey(const std::string& text) {
  unsigned char decoded[64];
  size_t length = 0;
  // With no characters to ignore and no end pointer, libsodium fails on anything after the base64
  // text, such as a newline, and on data longer than the buffer.
  if (sodium_base642bin(decoded, sizeof decoded, text.data(), text.size(), nullptr, &length, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  // 2 + 8 + 32 = 42 bytes. This tests the layout only, not whose key it is.
  return length == 42 && decoded[0] == 'E' && decoded[1] == 'd';
}

// An http:// or https:// URL of a release base: a valid host[:port], then a path without
// blanks, quotes, backslashes, controls, a query or a fragment.
bool ValidPatchUrl(std::string_view url) {
  size_t scheme = url.rfind("https://", 0) == 0 ? 8 : url.rfind("http://", 0) == 0 ? 7 : 0;
  if (scheme == 0 || url.size() > kMaxPatchUrlLength) return false;
  std::string_view rest = url.substr(scheme);
  size_t slash = rest.find('/');
  // Without a slash the whole rest is the host, as substr takes npos for the end. "user@host"
  // fails here, since "@" is no host character.
  if (!ValidHostPort(rest.substr(0, slash))) return false;
  if (slash == std::string_view::npos) return true;
  for (char c : rest.substr(slash)) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u == 0x7f || c == '"' || c == '\\' || c == '?' || c == '#') return false;
  }
  return true;
}

bool IsLoopbackUrl(std::string_view url) {
  std::string_view rest = url.substr(url.find("://") + 3);
  std::string_view host = rest.substr(0, rest.find('/'));
  if (host.rfind("[::1]", 0) == 0) return true;
  host = host.substr(0, host.find(':'));
  return host == "localhost" ||
         (host.rfind("127.", 0) == 0 && host.find_first_not_of("0123456789.") == std::string_view::npos);
}

// Without TLS only a signature protects what a web server hands out.
bool PlainHttpAllowed(const ServiceSettings& services) {
  // update_key does not count here: only release_key or the explicit switch permits plain http to
  // hosts other than loopback.
  if (services.allow_plain_http || !services.release_key.empty()) return true;
  for (const auto& url : services.patch_urls) {
    if (url.rfind("http://", 0) == 0 && !IsLoopbackUrl(url)) return false;
  }
  return true;
}

// Values are checked as they come, the plain http rule after the last key, so a release_key or
// allow_plain_http may stand after the patch_url it permits.
bool ReadServices(const tinyxml2::XMLElement* section, ServiceSettings* services) {
  bool handover_given = false, patch_given = false;
  for (const auto* key = section->FirstChildElement(); key != nullptr; key = key->NextSiblingElement()) {
    const char* text = key->GetText();
    if (text == nullptr) continue;
    const std::string value = text;
    const char* name = key->Name();
    if (std::strcmp(name, "notice_host") == 0) {
      if (!ValidHostPort(value)) return false;
      services->notice_host = value;
    } else if (std::strcmp(name, "platform_host") == 0) {
      if (!ValidHostPort(value)) return false;
      services->platform_host = value;
    } else if (std::strcmp(name, "platform_domain") == 0) {
      // ValidHostName has already refused an empty value, so front() is valid; the bracket test
      // rules out IPv6 literals.
      if (!ValidHostName(value) || value.front() == '[') return false;
      services->platform_domain = value;
    } else if (std::strcmp(name, "handover_host") == 0) {
      if (!ValidHostName(value)) return false;
      if (!handover_given) services->handover_hosts.clear();  // the file's list replaces ours
      handover_given = true;
      services->handover_hosts.push_back(value);
    } else if (std::strcmp(name, "patch_host") == 0) {
      if (!ValidHostPort(value)) return false;
      if (!patch_given) services->patch_hosts.clear();
      patch_given = true;
      // Entries past the limit are still checked, then dropped without refusing the file.
      if (services->patch_hosts.size() < kMaxPatchHosts) services->patch_hosts.push_back(value);
    } else if (std::strcmp(name, "update_key") == 0) {
      if (!ValidUpdateKey(value)) return false;
      services->update_key = value;
    } else if (std::strcmp(name, "release_key") == 0) {
      if (!ValidUpdateKey(value)) return false;
      services->release_key = value;
    } else if (std::strcmp(name, "patch_url") == 0) {
      if (!ValidPatchUrl(value)) return false;
      // Unlike the two host lists, this one is added to without being cleared first.
      if (services->patch_urls.size() < kMaxPatchUrls) services->patch_urls.push_back(value);
    } else if (std::strcmp(name, "ca_file") == 0) {
      services->ca_file = value;
    } else if (std::strcmp(name, "allow_plain_http") == 0) {
      if (value != "0" && value != "1" && value != "true" && value != "false") return false;
      services->allow_plain_http = value == "1" || value == "true";
    }
  }
  return PlainHttpAllowed(*services);
}

struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};

bool ReadSection(const tinyxml2::XMLElement* section, LauncherConfig* config) {
  const char* name = section->Name();
  if (std::strcmp(name, "remote") == 0) return ReadConnection(section, &config->remote);
  if (std::strcmp(name, "proxy") == 0) return ReadConnection(section, &config->proxy);
  if (std::strcmp(name, "game") == 0) return ReadGame(section, config);
  if (std::strcmp(name, "services") == 0) return ReadServices(section, &config->services);
  return true;
}

// Why a refused section was refused: its first key that is refused on its own, read into a
// scratch configuration; otherwise keys that do not go together.
std::string RefusedSectionReason(const tinyxml2::XMLElement* section) {
  const std::string name = section->Name();
  for (const auto* key = section->FirstChildElement(); key != nullptr; key = key->NextSiblingElement()) {
    tinyxml2::XMLDocument scratch;
    tinyxml2::XMLElement* alone = scratch.NewElement(section->Name());
    scratch.InsertEndChild(alone);
    alone->InsertEndChild(key->DeepClone(&scratch));
    LauncherConfig config;
    if (!ReadSection(alone, &config)) {
      return "refused value of " + name + "/" + key->Name() + " (line " + std::to_string(key->GetLineNum()) +
             ")";
    }
  }
  return "values of " + name + " that do not go together (line " + std::to_string(section->GetLineNum()) +
         ")";
}

}  // namespace

LauncherConfig::LauncherConfig(const std::string& application_directory)
    : game_directory(application_directory) {
  remote.protocol = kProtocolHttp;
  remote.host = kDefaultUpdateHost1;
  remote.host2 = kDefaultUpdateHost2;
  ShuffleHosts(&remote);
}

// Tick 1000 swaps two different hosts, 1001 keeps them. An empty host is filled from host2; both
// are then equal, and further calls change nothing.
void ShuffleHosts(ConnectionSettings* remote, uint32_t tick) {
  if (remote->host.empty()) {
    remote->host = remote->host2;
  } else if (!remote->host2.empty() && remote->host2 != remote->host && tick % 2 == 0) {
    std::swap(remote->host, remote->host2);
  }
}

void ShuffleHosts(ConnectionSettings* remote) { ShuffleHosts(remote, platform::TickCount()); }

bool LoadLauncherConfig(const std::string& path, LauncherConfig* config, std::string* reason) {
  std::unique_ptr<std::FILE, FileCloser> file(std::fopen(path.c_str(), "rbe"));
  if (!file) return true;  // no file: the defaults stay in force
  // A directory opens here but is no file to read: like a missing file, not a broken one.
  if (platform::DirectoryExists(path)) return true;
  tinyxml2::XMLDocument document;
  if (document.LoadFile(file.get()) != tinyxml2::XML_SUCCESS) {
    if (reason) {
      *reason = std::string("not well-formed XML: ") + document.ErrorName() + " at line " +
                std::to_string(document.ErrorLineNum());
    }
    return false;
  }
  const tinyxml2::XMLElement* root = document.FirstChildElement();
  if (root == nullptr) {
    if (reason) *reason = "no root element";
    return false;
  }
  for (const auto* section = root->FirstChildElement(); section != nullptr;
       section = section->NextSiblingElement()) {
    if (!ReadSection(section, config)) {
      if (reason) *reason = RefusedSectionReason(section);
      return false;
    }
  }
  ShuffleHosts(&config->remote);
  return true;
}

}  // namespace brimvale
