// A repository whose directory file carries names the publisher refuses (a control character,
// bytes that are not UTF-8, a newline, DEL in a folder's name) beside good ones, served by the
// in-memory patch server double, for the engine and its command line.
#pragma once

#include <string>
#include <vector>

#include "patch/format.h"
#include "patch/loopback_server.h"
#include "patch/repo_builder.h"

namespace brimvale::testing {

class RefusedNamesRepo {
 public:
  static constexpr uint32_t kVersion = 0x06020005;

  RefusedNamesRepo() {
    builder_.header().version = kVersion;
    Item(patch::kNone, "ok", 37, "fine");
    Item(patch::kNone, std::string("bad\x01", 4), 37, "refused 1");
    Item(patch::kNone, "\xff\xfe", 37, "refused 2");
    Item(patch::kNone, "new\nline", 37, "refused 3");
    const uint32_t folder = builder_.AddDir(patch::kNone, "sub\x7f");
    Item(folder, "inner", 37, "refused 4");
    Item(patch::kNone, "keep", 12, "a data-file item");
    server.version = kVersion;
    server.dir = builder_.Build();
    server.pack = pack_;
  }

  // How the engine names the refused ones, in the order of the tree.
  static std::vector<std::string> Refused() { return {"bad\\x01", "\\xFF\\xFE", "new\\x0Aline", "sub\\x7F"}; }

  FakePatchServer server;

 private:
  void Item(uint32_t parent, const std::string& name, uint8_t code, const std::string& content) {
    std::vector<uint8_t> packed =
        patch::code_is_raw(code)
            ? std::vector<uint8_t>(content.begin(), content.end())
            : RepoBuilder::Encode(reinterpret_cast<const uint8_t*>(content.data()), content.size());
    ItemSpec spec{.code = code,
                  .size = static_cast<uint32_t>(content.size()),
                  .location = static_cast<uint32_t>(pack_.size()),
                  .packed = static_cast<uint32_t>(packed.size())};
    pack_.insert(pack_.end(), packed.begin(), packed.end());
    builder_.AddItem(parent, name, spec);
  }

  RepoBuilder builder_;
  std::vector<uint8_t> pack_;
};

}  // namespace brimvale::testing
