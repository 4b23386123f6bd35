// The launch functions as the running launcher calls them: what they need comes from the
// application context and the instance lock.
#include "core/app_context.h"
#include "core/instance.h"
#include "launch/game_launch.h"
#include "launch/platform_login.h"
#include "platform/file.h"

namespace brimvale {

PlatformLogin ReadPlatformLogin(std::string_view url, const GameServerList& servers) {
  return ReadPlatformLogin(url, servers, GetAppContext().config.services.handover_hosts);
}

LaunchParameters::LaunchParameters(PlatformLogin login)
    : LaunchParameters(std::move(login), GetAppContext().config.services.platform_host) {}

GameStart ConfiguredGameStart() {
  const AppContext& context = GetAppContext();
  GameStart start;
  start.game_directory = ResolveGameDirectory(context.config.game_directory, context.application_directory);
  start.runner = context.config.runner;
  start.inherited = InstanceLockHandle();
  return start;
}

bool LaunchGame(const LaunchParameters& parameters) { return LaunchGame(parameters, ConfiguredGameStart()); }

}  // namespace brimvale
