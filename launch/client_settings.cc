#include "launch/client_settings.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <memory>

#include <tinyxml2.h>

#include "launch/settings_text.h"
#include "platform/file.h"

namespace brimvale {
namespace {

// The game's file is a few kilobytes; anything far larger is not it.
constexpr uint64_t kMaxSettingsFileSize = 16 << 20;

// The whole file as text; false when it cannot be read or is far too large.
bool ReadSettingsText(const std::string& path, std::string* text) {
  platform::File file =
      platform::File::Open(path, platform::Access::kRead, platform::Disposition::kOpenExisting);
  uint64_t size = 0;
  if (!file.valid() || !file.Size(&size) || size > kMaxSettingsFileSize) return false;
  text->assign(static_cast<size_t>(size), '\0');
  return file.ReadAt(0, text->data(), text->size()) == static_cast<long long>(text->size());
}

// Parses the document and finds "system": the first child element of that exact name under the
// root element, whatever the root is called.
tinyxml2::XMLElement* ParseSystemElement(const std::string& text, tinyxml2::XMLDocument* document) {
  if (document->Parse(text.data(), text.size()) != tinyxml2::XML_SUCCESS) return nullptr;
  tinyxml2::XMLElement* root = document->RootElement();
  return root ? root->FirstChildElement("system") : nullptr;
}

tinyxml2::XMLElement* LoadSystemElement(const std::string& path, tinyxml2::XMLDocument* document) {
  std::string text;
  return ReadSettingsText(path, &text) ? ParseSystemElement(text, document) : nullptr;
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
    if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b)))
      return false;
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
  if (!ParseDimension(system->Attribute("width"), &width) ||
      !ParseDimension(system->Attribute("height"), &height)) {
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
  const std::string target = platform::RealPath(path);
  if (target.empty()) return false;

  // Only the three values change in the file's own text; the parser checks the document before
  // and the result after, so the edit never makes a file the game reads differently elsewhere.
  std::string text;
  if (!ReadSettingsText(target, &text)) return false;
  {
    tinyxml2::XMLDocument document;
    if (!ParseSystemElement(text, &document)) return false;
  }
  const std::string width = std::to_string(settings.width);
  const std::string height = std::to_string(settings.height);
  const char* fullscreen = settings.fullscreen ? "True" : "False";
  if (!SetTagAttributes(&text, FindChildOfRootStartTag(text, "system"),
                        {{"width", width}, {"height", height}, {"fullscreen", fullscreen}})) {
    return false;
  }
  {
    tinyxml2::XMLDocument document;
    tinyxml2::XMLElement* system = ParseSystemElement(text, &document);
    if (!system || !system->Attribute("width", width.c_str()) ||
        !system->Attribute("height", height.c_str()) || !system->Attribute("fullscreen", fullscreen)) {
      return false;
    }
  }

  unsigned mode = 0;
  if (!platform::FileMode(target, &mode)) return false;

  std::string temporary = target + ".tmp-";
  platform::File file = platform::File::CreateUnique(&temporary);
  if (!file.valid()) return false;
  bool ok = file.SetMode(mode) && file.Write(text.data(), text.size()) && file.Sync();
  ok = file.Close() && ok;
  if (ok) ok = platform::RenameFile(temporary, target);
  if (!ok) {
    (void)platform::DeleteFile(temporary);  // the failure is reported; a left-over copy is harmless
    return false;
  }
  // The new settings are in place; a failed folder sync only leaves the rename to the system's
  // own write-back.
  (void)platform::SyncDirectoryOf(target);
  return true;
}

}  // namespace brimvale
