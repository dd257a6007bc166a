// One start of the player: when a player already serves the endpoint, hand it the
// url and end; otherwise serve the endpoint, play the url and run the main loop
// (endpoint records, engine events, the state repeated every 2 s, SIGINT and
// SIGTERM) until closed, then report "closed".
//
// Call Run() once, on the main thread, before any other thread exists: the engine's
// threads must inherit the blocked termination signals.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "player/Engine.h"
#include "player/Reporter.h"

namespace castavel {

inline constexpr char kLumivexWindowClass[] = "TfmVideoPlayer_20132014";

struct TPlayerAppSettings {
  std::string Url;  // UTF-8
  std::string EndpointClass = kLumivexWindowClass;
  uint16_t ReportPort = kPlayerReportPort;
  int RepeatIntervalMs = 2000;
};

// Makes the engine after the endpoint is ours; nullptr with *error set on failure.
using TEngineFactory = std::function<std::unique_ptr<TPlayerEngine>(std::string* error)>;

// The process exit code: 0 after playing until closed or after handing the url
// over, 1 when the player could not run (the reason goes to stderr).
int RunPlayer(const TPlayerAppSettings& settings, const TEngineFactory& make_engine);

}  // namespace castavel
