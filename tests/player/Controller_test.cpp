/*
 * Tests TPlayerController, which turns play, stop, pause and close requests and endpoint records
 * into commands for a TPlayerEngine, and turns engine events into short reports through OnReport,
 * OnProblem and OnQuit. A fake engine logs each command and hands out entry ids counting up from
 * 1, or 0 when it is told to refuse. Each scenario is a list of text steps; Apply parses each step
 * into a controller call or an engine event. The test then compares the joined reports, the
 * engine's command log and the number of quits with what the scenario expects. Reports are the url
 * after "!" when it is announced, then status words such as playing, paused, stopped or error.
 */
#include "player/Controller.h"

#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

namespace castavel {
namespace {

// Logs the commands it gets; entry ids grow from 1 like the real engine's.
class TFakeEngine : public TPlayerEngine {
 public:
  // Returns 0 when refuse is set, which the controller must treat as an immediate failure of the
  // url; otherwise it returns the next id, so the first load is entry 1, matching the "start 1"
  // steps.
  int64_t Load(const std::string& url) override {
    log.push_back("load " + url);
    return refuse ? 0 : ++last_id;
  }
  void Stop() override { log.push_back("stop"); }
  void TogglePause() override { log.push_back("cycle"); }
  // A handle of -1 and an empty event list, because the tests pass events straight to HandleEvent
  // instead of having the controller poll the engine.
  int WakeupHandle() const override { return -1; }
  std::vector<TEngineEvent> TakeEvents() override { return {}; }

  std::vector<std::string> log;
  int64_t last_id = 0;
  bool refuse = false;
};

// Brackets each item, so ["a","b"] and ["ab"] compare unequal and an empty entry stays visible.
std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += "[" + item + "]";
  return out;
}

// Steps: "play URL", "stop", "pause", "close", "record M W L" (endpoint records),
// "start ID", "loaded", "end ID", "end ID redirect FIRST COUNT", "end ID error",
// "paused 0|1",
// "idle 0|1", "shutdown" (engine events), "repeat" (the 2 s timer).
struct Scenario {
  const char* name;
  std::vector<std::string> steps;
  std::vector<std::string> reports;
  std::vector<std::string> commands;  // what the engine was told, in order
  // Expected number of OnQuit calls; most scenarios leave it at 0.
  int quits = 0;
};

// The first word picks a controller call or an event kind, and the rest of the step fills in its
// fields; every event goes through the single HandleEvent call at the end.
void Apply(TPlayerController& controller, const std::string& step) {
  std::istringstream in(step);
  std::string verb;
  in >> verb;
  TEngineEvent event;
  using TKind = TEngineEvent::TKind;
  if (verb == "play") {
    std::string url;
    // std::ws skips the separator and getline takes the rest of the line, so a url may contain
    // spaces.
    std::getline(in >> std::ws, url);
    controller.Play(url);
    return;
  }
  // Returning the result of a void call from a void function is legal, which keeps each of these
  // branches to one line.
  if (verb == "stop") return controller.Stop();
  if (verb == "pause") return controller.TogglePause();
  if (verb == "close") return controller.Close();
  if (verb == "repeat") return controller.RepeatState();
  if (verb == "record") {
    TPlayerRecord record;
    in >> record.Message >> record.WParam >> record.LParam;
    controller.HandleRecord(record);
    return;
  }
  if (verb == "start") {
    event.Kind = TKind::StartFile;
    in >> event.EntryId;
  } else if (verb == "loaded") {
    event.Kind = TKind::FileLoaded;
  } else if (verb == "end") {
    event.Kind = TKind::EndFile;
    in >> event.EntryId;
    std::string kind;
    // The word after the id is optional, and without it the event is a plain end of the entry;
    // "redirect" reads the first id and the count of entries that replace this one, and "error"
    // marks a failure with a fixed text that OnProblem is expected to quote.
    if (in >> kind) {
      if (kind == "redirect") in >> event.RedirectFirstId >> event.RedirectCount;
      event.Failed = kind == "error";
      if (event.Failed) event.ErrorText = "loading failed";
    }
  } else if (verb == "paused" || verb == "idle") {
    event.Kind = verb == "paused" ? TKind::PauseChanged : TKind::IdleChanged;
    int flag = 0;
    in >> flag;
    event.Flag = flag != 0;
  } else if (verb == "shutdown") {
    event.Kind = TKind::Shutdown;
  } else {
    // FAIL returns from this void function, so a mistyped step never reaches HandleEvent.
    FAIL() << "unknown step " << step;
  }
  controller.HandleEvent(event);
}

TEST(PlayerControllerTest, ReportsWhatTheEngineDoes) {
  // Each row gives, in brace order, a name, the steps, the expected reports, the expected engine
  // commands and, optionally, a quit count. The rows fix rules such as these: every play is
  // announced at once; an end that redirects to zero entries before anything played is an error;
  // replacing an item reports no "stopped" in between; pause with nothing playing sends no
  // command; a playlist's redirected entries count as one item; repeated shutdowns quit only once;
  // the repeat timer sends the url again, and the status too once there is one.
  const Scenario scenarios[] = {
      {"start, item opens and plays",
       {"play /a.wav", "idle 1", "paused 0", "idle 0", "start 1", "loaded"},
       {"!/a.wav", "playing"},
       {"load /a.wav"}},
      {"a url that cannot be opened is announced, then error",
       {"play --help", "idle 1", "idle 0", "start 1", "end 1 error", "idle 1"},
       {"!--help", "error"},
       {"load --help"}},
      {"a url that ends before anything of it played is an error",
       {"play /empty-folder", "idle 0", "start 1", "end 1 redirect 0 0", "idle 1"},
       {"!/empty-folder", "error"},
       {"load /empty-folder"}},
      {"a url the engine refuses at once",
       {"play x"},
       {"!x", "error"},
       {"load x"}},
      {"an item that fails while playing",
       {"play /a.wav", "idle 0", "start 1", "loaded", "end 1 error", "idle 1"},
       {"!/a.wav", "playing", "error"},
       {"load /a.wav"}},
      {"after an error the next url plays, and stop clears the error",
       {"play /missing", "start 1", "end 1 error", "idle 1", "play /a.wav", "idle 0", "start 2",
        "loaded", "play /gone", "end 2", "start 3", "end 3 error", "idle 1", "stop"},
       {"!/missing", "error", "!/a.wav", "playing", "!/gone", "error", "stopped"},
       {"load /missing", "load /a.wav", "load /gone", "stop"}},
      {"pause toggles between paused and playing",
       {"play /a.wav", "start 1", "loaded", "idle 0", "pause", "paused 1", "pause", "paused 0"},
       {"!/a.wav", "playing", "paused", "playing"},
       {"load /a.wav", "cycle", "cycle"}},
      {"pause while nothing plays does nothing",
       {"play /a.wav", "start 1", "end 1", "idle 1", "pause", "stop", "pause"},
       {"!/a.wav", "error", "stopped"},
       {"load /a.wav", "stop"}},
      {"stop keeps the player, reports stopped once idle",
       {"play /a.wav", "idle 0", "start 1", "loaded", "stop", "end 1", "idle 1"},
       {"!/a.wav", "playing", "stopped"},
       {"load /a.wav", "stop"}},
      {"end of the item reports stopped",
       {"play /a.wav", "idle 0", "start 1", "loaded", "end 1", "idle 1"},
       {"!/a.wav", "playing", "stopped"},
       {"load /a.wav"}},
      {"a new url replaces the item without a stopped in between",
       {"play /a.wav", "idle 0", "start 1", "loaded", "play /b.wav", "end 1", "start 2", "loaded"},
       {"!/a.wav", "playing", "!/b.wav"},
       {"load /a.wav", "load /b.wav"}},
      {"a new url while paused plays",
       {"play /a.wav", "idle 0", "start 1", "loaded", "pause", "paused 1", "play /b.wav",
        "paused 0", "end 1", "start 2", "loaded"},
       {"!/a.wav", "playing", "paused", "!/b.wav", "playing"},
       {"load /a.wav", "cycle", "load /b.wav"}},
      {"a failing new url reports error with that url",
       {"play /a.wav", "idle 0", "start 1", "loaded", "play --help", "end 1", "start 2",
        "end 2 error", "idle 1"},
       {"!/a.wav", "playing", "!--help", "error"},
       {"load /a.wav", "load --help"}},
      {"every url asked for is announced; only the latest plays",
       {"play /a.wav", "play /b.wav", "start 1", "loaded", "end 1", "start 2", "loaded"},
       {"!/a.wav", "!/b.wav", "playing"},
       {"load /a.wav", "load /b.wav"}},
      {"an item stopped before it opened never plays",
       {"play /a.wav", "idle 0", "start 1", "loaded", "play /b.wav", "stop", "end 1", "start 2",
        "loaded", "end 2", "idle 1"},
       {"!/a.wav", "playing", "!/b.wav", "stopped"},
       {"load /a.wav", "load /b.wav", "stop"}},
      {"stop before the engine started anything",
       {"play /a.wav", "stop"},
       {"!/a.wav", "stopped"},
       {"load /a.wav", "stop"}},
      {"a playlist plays its entries as one item",
       {"play /list.m3u", "idle 0", "start 1", "end 1 redirect 2 2", "start 2", "loaded", "end 2",
        "start 3", "loaded", "end 3", "idle 1"},
       {"!/list.m3u", "playing", "stopped"},
       {"load /list.m3u"}},
      {"records drive the player; unknown ones are ignored",
       {"play /a.wav", "idle 0", "start 1", "loaded", "record 3038 1 0", "paused 1",
        "record 3038 2 0", "record 3037 1 1", "record 3038 1 1", "end 1", "idle 1",
        "record 3038 0 0", "record 3038 0 0"},
       {"!/a.wav", "playing", "paused", "stopped"},
       {"load /a.wav", "cycle", "stop"},
       1},
      {"the engine going away closes the player",
       {"play /a.wav", "shutdown", "shutdown"},
       {"!/a.wav"},
       {"load /a.wav"},
       1},
      {"the state is repeated, the status once there is one",
       {"play /a.wav", "repeat", "idle 0", "start 1", "loaded", "repeat", "end 1", "idle 1",
        "repeat"},
       {"!/a.wav", "!/a.wav", "playing", "!/a.wav", "playing", "stopped", "!/a.wav", "stopped"},
       {"load /a.wav"}},
  };
  // Each scenario gets a fresh engine and controller, so ids and state never carry over from one
  // row to the next.
  for (const Scenario& scenario : scenarios) {
    TFakeEngine engine;
    TPlayerController controller(engine);
    std::vector<std::string> reports;
    int quits = 0;
    controller.OnReport = [&](const std::string& text) { reports.push_back(text); };
    controller.OnQuit = [&] { ++quits; };
    for (const std::string& step : scenario.steps) {
      // Refusal is switched on just before this step, so the refused Load is the one for "play x".
      if (step == "play x") engine.refuse = true;
      Apply(controller, step);
    }
    // Comparing joined strings puts the whole sequence in the failure message, including any
    // missing or extra entries.
    EXPECT_EQ(Join(reports), Join(scenario.reports)) << scenario.name;
    EXPECT_EQ(Join(engine.log), Join(scenario.commands)) << scenario.name;
    EXPECT_EQ(quits, scenario.quits) << scenario.name;
  }
}

TEST(PlayerControllerTest, SaysWhyAUrlFailed) {
  TFakeEngine engine;
  TPlayerController controller(engine);
  std::vector<std::string> problems;
  controller.OnProblem = [&](const std::string& text) { problems.push_back(text); };
  // The second url ends through a redirect to no entries before anything of it played, which needs
  // its own reason; the third plays and ends normally, so it must add no problem.
  for (const char* step : {"play /missing.wav", "start 1", "end 1 error", "play /empty", "start 2",
                           "end 2 redirect 0 0", "play /a.wav", "start 3", "loaded", "end 3"})
    Apply(controller, step);
  // Each problem carries the url and the event's error text, here the "loading failed" text that
  // Apply sets.
  EXPECT_EQ(Join(problems), Join({"cannot play /missing.wav: loading failed",
                                  "cannot play /empty: nothing in it could be played"}));
}

TEST(PlayerControllerTest, KeepsStatusAndCurrent) {
  TFakeEngine engine;
  TPlayerController controller(engine);
  // Before any play, both are empty strings.
  EXPECT_EQ(controller.Status(), "");
  EXPECT_EQ(controller.Current(), "");
  for (const char* step : {"play /a.wav", "idle 0", "start 1", "loaded"}) Apply(controller, step);
  EXPECT_EQ(controller.Status(), "playing");
  EXPECT_EQ(controller.Current(), "/a.wav");
  for (const char* step : {"end 1", "idle 1"}) Apply(controller, step);
  EXPECT_EQ(controller.Status(), "stopped");
  // Current keeps the last url after the item has ended, while Status moves on to stopped.
  EXPECT_EQ(controller.Current(), "/a.wav");
}

TEST(PlayerControllerTest, HandsOverUrlsFromTheEndpoint) {
  TFakeEngine engine;
  TPlayerController controller(engine);
  TPlayerRecord open;
  open.Kind = TPlayerRecord::TKind::Open;
  open.Url = "/b c.wav";
  // An Open record hands its Url to Load unchanged, spaces included; true means the controller
  // accepted it.
  EXPECT_TRUE(controller.HandleRecord(open));
  EXPECT_EQ(Join(engine.log), "[load /b c.wav]");
  controller.Close();
  // After Close the controller refuses further urls, so the engine log stays at the single load.
  EXPECT_FALSE(controller.HandleRecord(open)) << "a closing player takes no url";
  EXPECT_EQ(engine.log.size(), 1u);
}

}  // namespace
}  // namespace castavel
