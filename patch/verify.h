// Verify and repair of an installed game: recomputes every installed item (real files, items
// in the data file) and every block of the block files in the current directory (the game
// directory) and compares them with the kept release manifest, or without one with the
// content checksums of the directory file; repair marks what is bad or missing in the map
// file so that the next session fetches it again.
//
// Thread-safety: one caller at a time, never while a session runs in the same directory.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "patch/release_manifest.h"
#include "patch/session_params.h"

namespace brimvale::patch {

struct VerifyFinding {
  std::string path;               // relative to the game directory, "/"-separated
  std::string what;               // "missing", "differs", "not installed", ...
  uint32_t offset = 0xFFFFFFFFu;  // the item's node
  // For a block file: the blocks that differ (empty: the whole file).
  std::vector<uint32_t> blocks;
};

struct VerifyReport {
  bool with_manifest = false;                // compared with the kept release, not the checksums
  bool manifest_of_another_version = false;  // the manifest given was not used for that
  uint64_t items = 0;                        // items looked at
  uint64_t good = 0;
  uint64_t unchecked = 0;               // no checksum to compare with, or the player's own settings file
  uint64_t bytes = 0;                   // bytes read
  std::vector<VerifyFinding> findings;  // one per bad or missing item
};

// Called now and then with the bytes read so far and the bytes to read in all.
using VerifyProgress = std::function<void(uint64_t done, uint64_t total)>;

// Verifies the installation. manifest: the kept release (null: the directory file's
// checksums); a manifest of another version than main.dir is not used. 0, or
// kResultNoMainDir (no usable main.dir or map file: nothing is installed), kResultReadFile.
// A map file that is not one of main.dir is the one finding ("main.map"): the next session
// builds it again.
[[nodiscard]] Result verify_installation(const ReleaseManifest* manifest, VerifyReport* report,
                                         const VerifyProgress& progress);

// Marks every finding to be fetched again in main.map: the item's node gets its published
// state from main.dir back (a group member's whole group), a bad block is marked to be
// fetched. 0, or kResultNoMainDir, kResultWriteFile.
[[nodiscard]] Result mark_for_repair(const VerifyReport& report);

// The launcher's repair: asked for before a session (any thread), done by the next session in
// its game directory before it connects: verify against the kept release (its signature
// checked when a release key is set), then mark what is bad or missing. One line in the patch
// log says what was found.
void request_repair_on_next_session();
// Whether the next session will repair first.
bool repair_pending();
void repair_if_requested();

// Whether a folder that holds installed real files or block files is a link that is not
// followed: the files installed through it are not below the game directory, and the session
// that replaces the link with a real folder must fetch them again.
bool installed_folder_behind_link();

}  // namespace brimvale::patch
