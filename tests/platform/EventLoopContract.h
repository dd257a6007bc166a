// The event loop's contract, run against every backend: a suite instantiates
// EventLoopContract with its backend's factory.
#pragma once

#include "platform/EventLoop.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace castavel {

using TLoopBackendFactory = std::unique_ptr<TEventLoopBackend> (*)();

class EventLoopContract : public ::testing::TestWithParam<TLoopBackendFactory> {
 protected:
  std::unique_ptr<TEventLoopBackend> MakeBackend() { return GetParam()(); }
};

namespace {

// Ends a Run() that would otherwise never end, so a broken loop fails instead of hanging.
constexpr int kWatchdogMs = 5000;

struct Watchdog {
  bool fired = false;
  int id = 0;
  Watchdog(TEventLoop& loop) {
    id = loop.AddTimer(kWatchdogMs, [this, &loop] {
      fired = true;
      loop.Quit();
    }, false);
  }
};

struct Pipe {
  int fds[2] = {-1, -1};
  Pipe() { EXPECT_EQ(pipe2(fds, O_CLOEXEC | O_NONBLOCK), 0); }
  ~Pipe() {
    for (int fd : fds)
      if (fd >= 0) close(fd);
  }
  int reader() const { return fds[0]; }
  int writer() const { return fds[1]; }
  void Put(char c) const { ASSERT_EQ(write(fds[1], &c, 1), 1); }
  void Drain() const {
    char buffer[64];
    while (read(fds[0], buffer, sizeof(buffer)) > 0) {
    }
  }
};

TEST_P(EventLoopContract, TimersRunInDueOrderThenInOrderAdded) {
  TEventLoop loop(MakeBackend());
  Watchdog watchdog(loop);
  std::vector<std::string> order;
  loop.AddTimer(30, [&] {
    order.push_back("30");
    loop.Quit();
  }, false);
  loop.AddTimer(10, [&] { order.push_back("10"); }, false);
  loop.AddTimer(20, [&] { order.push_back("20"); }, false);
  loop.AddTimer(0, [&] { order.push_back("0a"); }, false);
  loop.AddTimer(0, [&] { order.push_back("0b"); }, false);
  loop.Run();
  EXPECT_FALSE(watchdog.fired);
  EXPECT_EQ(order, (std::vector<std::string>{"0a", "0b", "10", "20", "30"}));
}

TEST_P(EventLoopContract, PeriodicTimerRepeatsUntilRemovedAndOneShotRunsOnce) {
  TEventLoop loop(MakeBackend());
  Watchdog watchdog(loop);
  int periodic = 0, one_shot = 0;
  int periodic_id = 0;
  periodic_id = loop.AddTimer(2, [&] {
    if (++periodic == 3) {
      loop.RemoveTimer(periodic_id);  // its own id, from inside its own call
      loop.AddTimer(30, [&] { loop.Quit(); }, false);
    }
  });
  loop.AddTimer(1, [&] { ++one_shot; }, false);
  loop.Run();
  EXPECT_FALSE(watchdog.fired);
  EXPECT_EQ(periodic, 3);
  EXPECT_EQ(one_shot, 1);
}

TEST_P(EventLoopContract, PeriodicTimerOfZeroMillisecondsDoesNotStarveWatches) {
  TEventLoop loop(MakeBackend());
  Watchdog watchdog(loop);
  Pipe pipe;
  pipe.Put('x');
  int ticks = 0;
  loop.AddTimer(0, [&] { ++ticks; });
  bool watched = false;
  loop.Watch(pipe.reader(), [&] {
    watched = true;
    loop.Quit();
  });
  loop.Run();
  EXPECT_FALSE(watchdog.fired);
  EXPECT_TRUE(watched);
}

TEST_P(EventLoopContract, WatchFiresOnlyWhenReadable) {
  TEventLoop loop(MakeBackend());
  Watchdog watchdog(loop);
  Pipe pipe;
  bool written = false;
  std::vector<bool> calls_after_write;
  loop.Watch(pipe.reader(), [&] {
    calls_after_write.push_back(written);
    pipe.Drain();
    loop.Quit();
  });
  loop.AddTimer(20, [&] {
    written = true;
    pipe.Put('x');
  }, false);
  loop.Run();
  EXPECT_FALSE(watchdog.fired);
  EXPECT_EQ(calls_after_write, std::vector<bool>{true});
}

TEST_P(EventLoopContract, RemovalInsideCallbacksTakesEffectAtOnce) {
  TEventLoop loop(MakeBackend());
  Watchdog watchdog(loop);
  Pipe first, second, self;
  first.Put('a');
  second.Put('b');
  self.Put('c');
  std::vector<std::string> calls;
  int second_watch = 0, self_watch = 0, doomed_timer = 0;

  // Watches dispatch in the order they were added: the first removes the second
  // although both are readable in the same round.
  loop.Watch(first.reader(), [&] {
    calls.push_back("first");
    first.Drain();
    loop.Unwatch(second_watch);
  });
  second_watch = loop.Watch(second.reader(), [&] { calls.push_back("second"); });
  // A watch that removes itself and closes its descriptor is never called again.
  self_watch = loop.Watch(self.reader(), [&] {
    calls.push_back("self");
    loop.Unwatch(self_watch);
    close(self.fds[0]);
    self.fds[0] = -1;
  });
  // A timer that removes another timer due in the same round, and adds a new one.
  loop.AddTimer(0, [&] {
    calls.push_back("remover");
    loop.RemoveTimer(doomed_timer);
    loop.AddTimer(10, [&] {
      calls.push_back("added");
      loop.Quit();
    }, false);
  }, false);
  doomed_timer = loop.AddTimer(0, [&] { calls.push_back("doomed"); }, false);
  loop.Run();
  EXPECT_FALSE(watchdog.fired);
  EXPECT_EQ(calls, (std::vector<std::string>{"first", "self", "remover", "added"}));
}

TEST_P(EventLoopContract, WatchOnDescriptorClosedBehindItsBackIsDropped) {
  TEventLoop loop(MakeBackend());
  Watchdog watchdog(loop);
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  int calls = 0;
  loop.Watch(fds[0], [&] { ++calls; });
  close(fds[0]);
  close(fds[1]);
  loop.AddTimer(30, [&] { loop.Quit(); }, false);
  loop.Run();
  EXPECT_FALSE(watchdog.fired);
  EXPECT_EQ(calls, 0);
}

TEST_P(EventLoopContract, QuitFromAnotherThreadEndsRun) {
  TEventLoop loop(MakeBackend());
  Watchdog watchdog(loop);
  std::mutex mutex;
  std::condition_variable cv;
  bool running = false;
  loop.AddTimer(0, [&] {
    std::lock_guard lock(mutex);
    running = true;
    cv.notify_all();
  }, false);
  std::thread quitter([&] {
    std::unique_lock lock(mutex);
    if (cv.wait_for(lock, std::chrono::milliseconds(kWatchdogMs), [&] { return running; }))
      loop.Quit();
  });
  loop.Run();
  quitter.join();
  EXPECT_TRUE(running);
  EXPECT_FALSE(watchdog.fired);
}

TEST_P(EventLoopContract, QuitBeforeRunEndsThatRunOnlyAndNestedRunReturns) {
  TEventLoop loop(MakeBackend());
  loop.Quit();
  Watchdog watchdog(loop);
  loop.Run();  // returns at once
  EXPECT_FALSE(watchdog.fired);

  bool nested_returned = false;
  loop.AddTimer(0, [&] {
    loop.Run();
    nested_returned = true;
    loop.Quit();
  }, false);
  loop.Run();  // the earlier Quit was used up: this one waits for the timer
  EXPECT_TRUE(nested_returned);
  EXPECT_FALSE(watchdog.fired);
}

// Waits up to `timeout_ms` for one byte on `fd`; 0 when none came.
char ReadByte(int fd, int timeout_ms) {
  pollfd pfd{fd, POLLIN, 0};
  if (poll(&pfd, 1, timeout_ms) <= 0) return 0;
  char c = 0;
  return read(fd, &c, 1) == 1 ? c : 0;
}

TEST_P(EventLoopContract, TerminationSignalEndsRunAndTheProcessLivesOn) {
  // In a child process, so the signal cannot reach the test runner.
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    int report[2];
    ASSERT_EQ(pipe2(report, O_CLOEXEC), 0);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      close(report[0]);
      TEventLoop loop(MakeBackend());
      if (!loop.StopOnTerminationSignals()) _exit(3);
      // A thread started afterwards inherits the mask and does not take the signal.
      int hold[2];
      if (pipe2(hold, O_CLOEXEC) != 0) _exit(4);
      std::thread bystander([&] {
        char c;
        [[maybe_unused]] ssize_t n = read(hold[0], &c, 1);
      });
      loop.AddTimer(0, [&] { [[maybe_unused]] ssize_t n = write(report[1], "R", 1); }, false);
      loop.AddTimer(kWatchdogMs, [&] { _exit(5); }, false);
      loop.Run();
      [[maybe_unused]] ssize_t n = write(report[1], "E", 1);
      close(hold[1]);
      bystander.join();
      _exit(0);
    }
    close(report[1]);
    EXPECT_EQ(ReadByte(report[0], kWatchdogMs), 'R');
    kill(child, sig);
    char ended = ReadByte(report[0], kWatchdogMs);
    EXPECT_EQ(ended, 'E');
    close(report[0]);
    if (ended != 'E') kill(child, SIGKILL);  // so the wait below cannot hang
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << WTERMSIG(status);
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
}

}  // namespace
}  // namespace castavel
