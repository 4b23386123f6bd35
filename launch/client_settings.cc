#include "launch/client_settings.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>

#include <tinyxml2.h>

#include "platform/file.h"

namespace brimvale {
namespace {

// The game's file is a few kilobytes; anything far larger is not it.
constexpr uint64_t kMaxSettingsFileSize = 16 << 20;

// Loads the document and finds "system": the first child element of that exact name under the
// root element, whatever the root is called.
tinyxml2::XMLElement* LoadSystemElement(const std::string& path, tinyxml2::XMLDocument* document) {
  platform::File file = platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!file.valid() || !file.Size(&size) || size > kMaxSettingsFileSize) return nullptr;
  std::string text(static_cast<size_t>(size), '\0');
  if (file.ReadAt(0, text.data(), text.size()) != static_cast<long long>(text.size())) return nullptr;
  if (document->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return nullptr;
  tinyxml2::XMLElement* root = document->RootElement();
  return root ? root->FirstChildElement("system") : nullptr;
}

// Like "%d": leading white space, an optional sign, decimal digits, anything after ignored.
// Values outside 0..INT_MAX give nothing, so they never wrap into a huge unsigned size.
bool ParseDimension(const char* text, uint32_t* value) {
  if (!text) return false;
  const char* p = text;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
  long long number = 0;
  while (std::isdigit(static_cast<unsigned char>(*p))) {
    number = number * 10 + (*p++ - '0');
    if (number > INT_MAX) return false;
  }
  if (negative && number != 0) return false;
  *value = static_cast<uint32_t>(number);
  return true;
}

bool EqualsIgnoringAsciiCase(const char* a, const char* b) {
  for (; *a && *b; ++a, ++b) {
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
  }
  return *a == *b;
}

}  // namespace

bool ReadGameClientSettings(const std::string& path, GameClientSettings* settings) {
  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* system = LoadSystemElement(path, &document);
  if (!system) return false;
  uint32_t width = 0;
  uint32_t height = 0;
  if (!ParseDimension(system->Attribute("width"), &width) || !ParseDimension(system->Attribute("height"), &height)) {
    return false;
  }
  settings->width = width;
  settings->height = height;
  const char* fullscreen = system->Attribute("fullscreen");
  if (!fullscreen) return false;
  settings->fullscreen = EqualsIgnoringAsciiCase(fullscreen, "True");
  return true;
}

bool WriteGameClientSettings(const GameClientSettings& settings, const std::string& path) {
  // Work beside the real file when the path is a link, so the link stays a link.
  std::unique_ptr<char, decltype(&free)> resolved(realpath(platform::NativePath(path).c_str(), nullptr), &free);
  if (!resolved) return false;
  const std::string target = resolved.get();

  tinyxml2::XMLDocument document;
  tinyxml2::XMLElement* system = LoadSystemElement(target, &document);
  if (!system) return false;
  system->SetAttribute("width", settings.width);
  system->SetAttribute("height", settings.height);
  system->SetAttribute("fullscreen", settings.fullscreen ? "True" : "False");

  tinyxml2::XMLPrinter printer;
  document.Print(&printer);
  // CStrSize counts the terminating zero.
  const size_t size = printer.CStrSize() > 0 ? static_cast<size_t>(printer.CStrSize()) - 1 : 0;

  struct stat original;
  if (::stat(target.c_str(), &original) != 0) return false;

  std::string temporary = target + ".tmp-XXXXXX";
  platform::File file(::mkostemp(temporary.data(), O_CLOEXEC));
  if (!file.valid()) return false;
  bool ok = ::fchmod(file.fd(), original.st_mode & 07777) == 0 && file.Write(printer.CStr(), size) && file.Sync();
  ok = file.Close() && ok;
  if (ok) ok = platform::RenameFile(temporary, target);
  if (!ok) {
    platform::DeleteFile(temporary);
    return false;
  }
  platform::SyncDirectoryOf(target);
  return true;
}

}  // namespace brimvale
