/*
 * Creates the engine's shared state on first use and puts it back to its starting values.
 * reset_engine_state resets the session part first, then the process part, where it holds its own
 * locks one at a time. Neither reset may run beside a session, because many fields are written
 * without a lock.
 */
#include "patch/engine_state.h"

#include "patch/rate_limit.h"
#include "patch/speed_test.h"

namespace brimvale::patch {

EngineState& engine_state() {
  static EngineState* state = new EngineState();
  return *state;
}

void reset_session_state() {
  EngineState::Session& s = engine_state().session;

  PatchClient& client = s.installed;
  client_close(&client);
  client_disconnect(&client);
  client.header = DirHeader{};
  client.base.clear();
  client.server_addresses.clear();
  client.http.reset();  // a new session reads the web server's `current` afresh
  client.http_url.clear();
  client.bytes_to_fetch = 0;
  // Zero also ends counting mode, which extract_block_file recognises by kNone here.
  client.bytes_fetched = 0;
  client.compaction_total = 0;
  client.compaction_done = 0;

  ProgressState& p = s.progress;
  p.client = &client;
  p.phase = kPhaseIdle;
  p.total = 0;
  p.base = 0;
  p.estimate = 0;
  p.shown = 0;
  p.last = 0;
  p.step = kInitialProgressStep;
  p.upgrade_percent = 0;
  p.speed = 0;

  s.keepalive.alive = true;
  s.keepalive.items = 0;
  s.batch.entries.clear();
  s.batch.bytes = 0;
  s.network_enabled = true;
  s.active_pipeline = nullptr;
}

void reset_engine_state() {
  reset_session_state();
  EngineState::Process& p = engine_state().process;
  p.config_files.rule = nullptr;
  p.config_files.custom_keys_checksum = kNone;
  p.config_files.game_client_checksum = kNone;
  set_network_timeouts(NetworkTimeouts{});
  set_host_table(HostTable{});
  set_http_ca_file("");
  set_free_space_source({});
  set_download_rate_limit(0);
  reset_candidates();
  p.repair_requested = false;

  p.pipeline.decode_cap = 0;
  {
    std::lock_guard<std::mutex> guard(p.pipeline.checks_lock);
    p.pipeline.checks = ContentChecks{};
  }
  {
    std::lock_guard<std::mutex> guard(p.pipeline.buffers_lock);
    // Drops only this reference; the pool lives on while another holder shares it.
    p.pipeline.buffers.reset();
  }

  ReleaseState& r = p.release;
  // Joined before the release fields below are cleared, so the keeper's thread has ended by then.
  if (r.keeper.joinable()) r.keeper.join();
  {
    std::lock_guard<std::mutex> guard(r.mutex);
    r.key.clear();
  }
  {
    std::lock_guard<std::mutex> guard(r.parse_mutex);
    r.active.reset();
    // Swapping with an empty string gives up the text's storage, which clear() need not do.
    std::string().swap(r.unparsed);
    r.parse_pending = false;
  }
  r.keep_ok = true;
  r.final_pass = true;
  r.mismatch_seen = false;
}

}  // namespace brimvale::patch
