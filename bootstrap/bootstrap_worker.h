// The bootstrap worker: asks the update host for the current launcher version, installs a
// newer, correctly signed launcher beside the running one, or else fetches the server list,
// and tells the controller through the message layer.
// Thread-safe: created and started on the UI thread, then runs alone on its own thread; it
// shares nothing and deletes itself when done (auto-delete).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/launcher_config.h"
#include "core/message_loop.h"
#include "core/strings.h"
#include "network/curl_easy.h"
#include "network/thread_vel.h"
#include "platform/printf_format.h"

namespace brimvale {

struct AppContext;

// What the worker needs from the application context, copied so the worker reads no globals.
struct BootstrapSettings {
  ConnectionSettings remote;
  std::string module_path;            // the running launcher, for its own version
  std::string application_directory;  // receives the updater; ends in "/" (or is empty)
  std::string update_key;             // minisign public key line; empty = never install an update

  static BootstrapSettings FromContext(const AppContext& context);
};

// The packed version of the text after the launcher's name in the version file: up to four
// dot-separated numbers, each cut to 8 bits, the first in the top byte; exactly two numbers
// "a.bc" mean a.b.c.0.
uint32_t ParseVersion(std::string_view text);

// The version file filever.txt: the launcher's name (any case) after optional blanks, then its
// version as ParseVersion reads it. False, and *version untouched, when the name is not there.
[[nodiscard]] bool ParseVersionFile(std::string_view text, uint32_t* version);

// The updater's version named by its signature's trusted comment: "version " followed by the
// version as the version file writes it (digits and dots, read by ParseVersion), then the end
// or a blank and any further words. False for any other comment.
[[nodiscard]] bool ParseSignedVersion(std::string_view trusted_comment, uint32_t* version);

class BootstrapWorker : public ThreadVel, public ProgressListener {
 public:
  // Messages to the controller.
  static constexpr uint32_t kStatusTextMessage = 1125;    // sent; lparam: const char* valid during the call
  static constexpr uint32_t kProgressMessage = 1126;      // wparam: percent, or -1 for busy
  static constexpr uint32_t kUpdaterReadyMessage = 1127;  // the updater is in place: start it
  static constexpr uint32_t kServerListFailedMessage = 1130;
  static constexpr uint32_t kServerListMessage = 1134;  // lparam: GameServerList*, owned by the receiver

  static constexpr const char* kUpdaterName = "ziroredezevivevi_zi.exe";

  BootstrapWorker(TargetId controller, BootstrapSettings settings, bool auto_delete = true);
  ~BootstrapWorker() override = default;

  void OnProgress(float fraction) override;

  // One pass; true when the worker is done, false when the whole pass is to be repeated.
  [[nodiscard]] bool RunOnce();

  // Passes until one is done (true) or `limit` passes failed (false), waiting RetryDelay(n)
  // through `wait` after the n-th failure (in steps of at most a second while no update host
  // answers, for the countdown to the next try). The first pass journals as it goes; a
  // repeated pass that fails the same way journals nothing, one that fails differently one line.
  [[nodiscard]] bool RunPasses(int limit, const std::function<void(int milliseconds)>& wait);

  // The wait after the n-th failed pass (n from 1): 100 ms doubling up to 5 s.
  static int RetryDelay(int failed_passes);

  // Tests only: forgets the update this process refused to install.
  static void ForgetRejectedUpdateForTesting();

 protected:
  uint32_t Run(uint32_t argument) override;

 private:
  enum class UpdateResult { kInPlace, kRetry, kRejected };

  [[nodiscard]] bool CheckRemoteVersion(CurlEasy& handle, const std::string& base, int timeout,
                                        uint32_t* remote);
  uint32_t LocalVersion();
  [[nodiscard]] UpdateResult DownloadUpdater(CurlEasy& handle, const std::string& base, int timeout,
                                             uint32_t remote);
  void SendStatusText(TextId id);
  // Waits delay milliseconds through wait, one second at a time, saying each second how many
  // are left before the next try.
  void CountDownToNextTry(int delay, const std::function<void(int milliseconds)>& wait);
  void PostProgress(int percent);
  // A journal line of this pass: written at once, or held while a repeated pass may still end
  // as the one before it did.
  void Note(const char* format, ...) BRIMVALE_PRINTF_FORMAT(2, 3);
  // Writes the held lines: the pass reached a result the controller hears about.
  void WriteHeldNotes();

  // Whether this pass's version check got an answer from any host.
  bool update_host_answered_ = false;
  bool hold_notes_ = false;
  std::vector<std::string> pass_notes_;

  TargetId controller_;
  BootstrapSettings settings_;
};

}  // namespace brimvale
