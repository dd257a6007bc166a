// Processes for the test suites: starting a program with a chosen environment and its
// output captured to files, bounded waits for its end, and what /proc tells about a
// process (descriptors, children, zombies, bound ports, whether it sleeps in poll).
// Nothing here owns a process: the caller reaps or kills what it starts.
// Thread: any; the /proc readers take a snapshot that may be stale a moment later.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace castavel::testsupport {

// How long a test waits on any one condition of a process before giving up.
inline constexpr std::chrono::milliseconds kProcessPatience{10000};

// Polls `done` every 10 ms until it holds or `timeout` has passed; the last answer of `done`.
bool WaitUntil(const std::function<bool()>& done,
               std::chrono::milliseconds timeout = kProcessPatience);

// This process's environment without the entries whose "NAME=value" text starts with
// one of `prefixes` (e.g. "DISPLAY=", "CASTAVEL_FAKE_"), then `extra` ("NAME=value";
// an entry replaces an inherited one of the same name).
std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& prefixes,
                                            const std::vector<std::string>& extra = {});

// Sets (or, with nullopt, removes) an environment variable of this process for the
// scope's lifetime. Thread: only while no other thread reads the environment.
class TEnvGuard {
 public:
  TEnvGuard(const char* name, const std::optional<std::string>& value);
  ~TEnvGuard();
  TEnvGuard(const TEnvGuard&) = delete;
  TEnvGuard& operator=(const TEnvGuard&) = delete;

 private:
  const char* name_;
  std::optional<std::string> saved_;
};

struct TSpawn {
  std::string Program;                // run directly, never through a shell
  std::vector<std::string> Args;      // after argv[0], which is Program
  std::vector<std::string> Env;       // the whole environment, "NAME=value"
  std::string Cwd;                    // empty: this process's
  std::string StdoutPath, StderrPath; // created 0600; empty: /dev/null
};

// Starts `launch` with stdin on /dev/null and no descriptor of this process besides
// 0..2; the pid, or -1 with `error` set.
pid_t Spawn(const TSpawn& launch, std::string* error = nullptr);

// How a started child ended.
struct TExit {
  bool Reaped = false;  // false: still running when the wait gave up
  int Status = 0;       // waitpid's status when reaped

  bool Exited() const;
  int Code() const;    // the exit code; -1 when it did not exit normally
  int Signal() const;  // the signal that ended it; 0 when none did
  bool Clean() const { return Exited() && Code() == 0; }
  std::string Describe() const;  // "exit 0", "signal 9 (Killed)", "still running"
};

// Reaps our child `pid` when it ends within `timeout` (it keeps running otherwise).
TExit WaitExit(pid_t pid, std::chrono::milliseconds timeout = kProcessPatience);

// Waits until a process that need not be our child has ended: every thread of it
// (so every descriptor it held is closed); a zombie counts as ended.
bool WaitGone(pid_t pid, std::chrono::milliseconds timeout = kProcessPatience);

// Running: exists and not every thread of it has ended.
bool Alive(pid_t pid);

// The state letter of /proc/<pid>/stat ('R', 'S', 'Z', ...), or 0 when it is gone.
char StateOf(pid_t pid);

// Open descriptors: descriptor -> link target ("socket:[123]", "/dev/null", ...).
std::map<int, std::string> FdsOf(pid_t pid);
std::string DescribeFds(const std::map<int, std::string>& fds);

// Descriptors of `pid` open without close-on-exec, above 2, as "fd -> target".
std::vector<std::string> InheritableFdsOf(pid_t pid);

// Children of every thread of `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid);
// Children of `pid` that are zombies.
std::vector<pid_t> ZombieChildrenOf(pid_t pid);

// Local ports of the UDP sockets `pid` holds (IPv4 and IPv6).
std::set<int> UdpPortsOf(pid_t pid);
// Local ports on which `pid` holds a listening TCP socket (IPv4 and IPv6).
std::set<int> TcpListenPortsOf(pid_t pid);
// Remote ports of the established TCP connections `pid` holds on `local_port`.
std::set<int> TcpPeerPortsOf(pid_t pid, int local_port);

// Its main thread sleeps in poll (or epoll/select): blocked in its event loop.
bool SleepsInPoll(pid_t pid);

// " a b c" for failure messages.
std::string Join(const std::vector<std::string>& items);
std::string Join(const std::vector<pid_t>& pids);

}  // namespace castavel::testsupport
