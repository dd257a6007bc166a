// Lumivex URL: the companion player. Plays URL (a file or any address the engine
// opens) and takes commands through its endpoint; see player/README.md.
// LUMIVEX_NULL_OUTPUT=1 in the environment turns video and audio output off.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "player/MpvEngine.h"
#include "player/PlayerApp.h"

namespace {

bool IsSet(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr && value[0] != '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // Everything after the program name is the url, never an option.
  if (argc != 2) {
    std::fprintf(stderr, "usage: Lumivex URL\n");
    return 2;
  }
  std::signal(SIGPIPE, SIG_IGN);
  // An ignored disposition inherited from the starter would swallow these before
  // the main loop's signalfd could see them, and "closed" would never be reported.
  std::signal(SIGTERM, SIG_DFL);
  std::signal(SIGINT, SIG_DFL);

  castavel::TPlayerAppSettings settings;
  settings.Url = argv[1];
  castavel::TMpvSettings engine_settings;
  const char* null_output = std::getenv("LUMIVEX_NULL_OUTPUT");
  engine_settings.NullOutput = null_output != nullptr && std::strcmp(null_output, "1") == 0;
  engine_settings.HasDisplay = IsSet("DISPLAY") || IsSet("WAYLAND_DISPLAY");
  engine_settings.WindowClass = castavel::kLumivexWindowClass;
  return castavel::RunPlayer(settings, [&engine_settings](std::string* error) {
    return std::unique_ptr<castavel::TPlayerEngine>(
        castavel::TMpvEngine::Create(engine_settings, error));
  });
}
