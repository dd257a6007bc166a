#include "player/PlayerApp.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <thread>

#include "platform/EventLoop.h"
#include "platform/PlayerEndpoint.h"
#include "player/Controller.h"

namespace castavel {
namespace {

// How long a start keeps trying to either hand its url over or serve the endpoint.
constexpr auto kTakeOverBound = std::chrono::seconds(8);
constexpr auto kTakeOverPause = std::chrono::milliseconds(100);

void Complain(const std::string& what) { std::fprintf(stderr, "Lumivex: %s\n", what.c_str()); }

}  // namespace

int RunPlayer(const TPlayerAppSettings& settings, const TEngineFactory& make_engine) {
  TEventLoop loop;
  if (!loop.StopOnTerminationSignals()) Complain("SIGINT and SIGTERM will not report \"closed\"");

  auto path = PlayerEndpointPath(settings.EndpointClass);
  if (!path) {
    Complain("no private runtime directory for the player endpoint");
    return 1;
  }
  // A player that is just quitting refuses the url and then frees the endpoint,
  // so a refused hand-over is followed by another try to serve it ourselves.
  TPlayerEndpointServer endpoint(*path);
  bool serving = false;
  auto deadline = std::chrono::steady_clock::now() + kTakeOverBound;
  while (!serving && std::chrono::steady_clock::now() < deadline) {
    switch (endpoint.Listen()) {
      case TPlayerEndpointServer::TListenResult::Listening:
        serving = true;
        break;
      case TPlayerEndpointServer::TListenResult::InUse:
        if (SendPlayerUrl(settings.EndpointClass, settings.Url)) return 0;
        std::this_thread::sleep_for(kTakeOverPause);
        break;
      case TPlayerEndpointServer::TListenResult::Failed:
        Complain(*path + ": " + std::strerror(endpoint.LastError()));
        return 1;
    }
  }
  if (!serving) {
    Complain(*path + ": the running player neither took the url nor went away");
    return 1;
  }

  std::string error;
  std::unique_ptr<TPlayerEngine> engine = make_engine(&error);
  if (!engine) {
    Complain(error);
    return 1;
  }
  TPlayerReporter reporter(settings.ReportPort);
  TPlayerController controller(*engine);
  controller.OnReport = [&reporter](const std::string& text) { reporter.Send(text); };
  controller.OnQuit = [&loop] { loop.Quit(); };
  controller.OnProblem = [](const std::string& text) { Complain(text); };
  endpoint.OnRecord = [&controller](const TPlayerRecord& record) {
    return controller.HandleRecord(record);
  };
  int endpoint_watch = loop.Watch(endpoint.Handle(), [&endpoint] { endpoint.Drain(); });
  int engine_watch = loop.Watch(engine->WakeupHandle(), [&engine, &controller] {
    for (const TEngineEvent& event : engine->TakeEvents()) controller.HandleEvent(event);
  });
  loop.AddTimer(settings.RepeatIntervalMs, [&controller] { controller.RepeatState(); });

  controller.Play(settings.Url);
  loop.Run();

  // The endpoint goes first, so that a player started from now on serves it
  // instead of handing its url to this one.
  loop.Unwatch(endpoint_watch);
  loop.Unwatch(engine_watch);
  endpoint.OnRecord = nullptr;
  endpoint.Close();
  engine.reset();
  reporter.Send("closed");
  return 0;
}

}  // namespace castavel
