/*
 * Runs a gtest binary's tests in a copy of itself inside a fresh network namespace. The parent
 * clones the copy into a new network namespace, writes any id maps and releases it through the go
 * pipe. The copy brings loopback up and re-executes /proc/self/exe, reporting any errno on the
 * report pipe. The parent forwards termination signals, reaps until the copy exits, kills what is
 * left in the namespace and returns the copy's status. When no copy can be made, the tests run in
 * place and g_problem says why.
 */
#include "tests/support/NetNamespace.h"

#include <dirent.h>
#include <fcntl.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

extern char** environ;

namespace castavel::testsupport {
namespace {

// Set in the copy to the namespace of the process that made it; the copy is inside
// when its own namespace differs.
constexpr const char* kOutsideVariable = "CASTAVEL_TEST_NETNS_OUTSIDE";
// When set to "off", the tests run in the machine's namespace without any attempt at a copy.
constexpr const char* kSwitchVariable = "CASTAVEL_TEST_NETNS";

// True only in a copy that found itself in a namespace other than its parent's; read through
// InPrivateNetNamespace().
bool g_inside = false;
// Kept as is when RunTestsInNetNamespace() never runs. It is cleared inside a copy, and otherwise
// replaced with the reason the tests run in place.
std::string g_problem =
    "this test binary does not make a network namespace (its suite should link "
    "castavel_test_main), so it does not use the fixed ports";
// The copy's pid while the parent waits on it, else 0. It is volatile sig_atomic_t because
// ForwardSignal reads it inside a signal handler.
volatile sig_atomic_t g_copy = 0;

// The link text of /proc/<pid>/ns/net names the namespace, so equal texts mean the same namespace.
// It is "" when the link cannot be read, for example after the process has gone.
std::string NetNamespaceOf(const std::string& pid) {
  char target[128];
  ssize_t n = ::readlink(("/proc/" + pid + "/ns/net").c_str(), target, sizeof target);
  return n <= 0 ? std::string() : std::string(target, static_cast<size_t>(n));
}

// A single write with no O_CREAT, because the /proc id-map files already exist and take their
// content in one write.
bool WriteSmallFile(const std::string& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
  if (fd < 0) return false;
  bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  ::close(fd);
  return written;
}

// Listing or help runs no test, so it is answered in place without making a namespace.
bool ListsOnly(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg.starts_with("--gtest_list_tests") || arg == "--help" || arg == "-h" || arg == "-?" ||
        arg.starts_with("--gtest_help") || arg == "/?")
      return true;
  }
  return false;
}

void ForwardSignal(int signal_number) {
  // Passes the signal on to the copy so that the copy ends its tests itself; nothing is sent while
  // no copy is being waited for.
  if (g_copy > 0) ::kill(static_cast<pid_t>(g_copy), signal_number);
}

int RunHere(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// The copy between clone and exec: raw system calls only, since the parent may have
// had threads (a sanitizer's). Writes errno to `report` and exits on any failure.
[[noreturn]] void BecomeCopy(int go, int report, char** argv, char** envp) {
  // Sends the errno as raw int bytes on the report pipe and exits with 127; the parent counts this
  // as a failed attempt.
  auto fail = [report](int error) {
    syscall(SYS_write, report, &error, sizeof error);
    syscall(SYS_exit_group, 127);
    __builtin_unreachable();
  };
  char released = 0;
  // Blocks until the parent has written the id maps and read the namespace. A pipe closed without
  // a byte ends the copy with ECANCELED.
  if (syscall(SYS_read, go, &released, 1) != 1) fail(ECANCELED);
  // The copy dies with the parent, so it is not left running if the parent is killed.
  syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  // A new network namespace starts with its loopback interface down; this sets IFF_UP on "lo".
  long fd = syscall(SYS_socket, AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) fail(errno);
  ifreq request{};
  // The three bytes include the terminating NUL.
  std::memcpy(request.ifr_name, "lo", 3);
  if (syscall(SYS_ioctl, fd, SIOCGIFFLAGS, &request) != 0) fail(errno);
  request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
  if (syscall(SYS_ioctl, fd, SIOCSIFFLAGS, &request) != 0) fail(errno);
  syscall(SYS_close, fd);
  // Runs this same binary again with the prepared argv and envp. On success the close-on-exec
  // report pipe closes, which the parent reads as EOF.
  syscall(SYS_execve, "/proc/self/exe", argv, envp);
  fail(errno);
  __builtin_unreachable();
}

// Makes the copy inside a new namespace and waits for it. Returns -1 (with `problem`
// set) when no copy could be made, else what this process should exit with.
int RunCopy(int argc, char** argv, std::string& problem) {
  // Recorded for the copy's environment and later compared with the copy's namespace.
  const std::string outside = NetNamespaceOf("self");
  std::vector<std::string> environment;
  // Drops any inherited outside value, so the copy sees exactly one, naming this process's
  // namespace.
  for (char** e = environ; *e != nullptr; ++e)
    if (!std::string_view(*e).starts_with(kOutsideVariable)) environment.push_back(*e);
  environment.push_back(std::string(kOutsideVariable) + "=" + outside);
  std::vector<char*> envp;
  for (auto& entry : environment) envp.push_back(entry.data());
  envp.push_back(nullptr);
  std::vector<char*> args(argv, argv + argc);
  args.push_back(nullptr);

  // Orphans of the tests (detached players) come to this process, which reaps them.
  ::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  std::vector<unsigned long> attempts;
  // Root may make a bare network namespace. Otherwise, or if that fails, a user namespace is made
  // along with it to gain the needed rights.
  if (::geteuid() == 0) attempts.push_back(CLONE_NEWNET);
  attempts.push_back(CLONE_NEWUSER | CLONE_NEWNET);
  std::string reasons;
  for (unsigned long flags : attempts) {
    int go[2], report[2];
    // Close-on-exec, so the copy's exec closes them and no end leaks into the tests.
    if (::pipe2(go, O_CLOEXEC) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
      problem = std::string("pipe: ") + std::strerror(errno);
      return -1;
    }
    // A raw clone with no new stack acts like fork into the new namespaces, and SIGCHLD lets
    // waitpid collect the copy.
    long child = syscall(SYS_clone, flags | SIGCHLD, nullptr, nullptr, nullptr, nullptr);
    if (child == 0) BecomeCopy(go[0], report[1], args.data(), envp.data());
    // Saved before close() can change errno.
    int clone_error = errno;
    ::close(go[0]);
    ::close(report[1]);
    const char* kind = (flags & CLONE_NEWUSER) ? "user and network namespaces" : "network namespace";
    if (child < 0) {
      ::close(go[1]);
      ::close(report[0]);
      reasons += std::string(reasons.empty() ? "" : "; ") + kind + ": " + std::strerror(clone_error);
      continue;
    }
    if (flags & CLONE_NEWUSER) {
      std::string proc = "/proc/" + std::to_string(child);
      // setgroups must be denied before an unprivileged gid_map is written. Each map sends this
      // process's effective id to the same id inside, e.g. "1000 1000 1".
      WriteSmallFile(proc + "/setgroups", "deny");
      WriteSmallFile(proc + "/uid_map", std::to_string(::geteuid()) + " " + std::to_string(::geteuid()) + " 1");
      WriteSmallFile(proc + "/gid_map", std::to_string(::getegid()) + " " + std::to_string(::getegid()) + " 1");
    }
    // Read while the copy still blocks on the go pipe, so it is still there.
    const std::string inside = NetNamespaceOf(std::to_string(child));
    g_copy = static_cast<sig_atomic_t>(child);
    [[maybe_unused]] ssize_t released = ::write(go[1], "g", 1);
    ::close(go[1]);
    int error = 0;
    ssize_t n;
    // n > 0 is an errno from the copy; n == 0 is EOF, meaning the exec succeeded and closed the
    // pipe.
    do n = ::read(report[0], &error, sizeof error);
    while (n < 0 && errno == EINTR);
    ::close(report[0]);
    if (n > 0) {
      // The copy failed before it ran a test: no namespace, the tests run here.
      g_copy = 0;
      ::waitpid(static_cast<pid_t>(child), nullptr, 0);
      reasons += std::string(reasons.empty() ? "" : "; ") + kind +
                 " made, but loopback could not be brought up or the copy not started: " +
                 std::strerror(error);
      continue;
    }

    // Only termination signals are forwarded; the parent keeps running so it can collect the exit
    // status.
    for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
      struct sigaction action {};
      action.sa_handler = ForwardSignal;
      ::sigaction(signal_number, &action, nullptr);
    }
    int status = 0;
    for (;;) {
      // As subreaper, this also reaps orphaned test processes, but only the copy's status is kept.
      pid_t reaped = ::waitpid(-1, &status, 0);
      if (reaped == static_cast<pid_t>(child)) break;
      if (reaped < 0 && errno != EINTR) {
        status = 0xff00;  // exit code 255: the copy was lost
        break;
      }
    }
    g_copy = 0;
    // Whatever the tests left in the namespace ends with them.
    if (!inside.empty() && inside != outside) {
      if (DIR* d = ::opendir("/proc")) {
        while (dirent* entry = ::readdir(d)) {
          // Only names that begin with 1-9 are pids.
          if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
          if (NetNamespaceOf(entry->d_name) == inside) ::kill(std::atoi(entry->d_name), SIGKILL);
        }
        ::closedir(d);
      }
    }
    // Reaps the killed processes for up to 5 s, sleeping 10 ms whenever none has exited yet.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t reaped = ::waitpid(-1, nullptr, WNOHANG);
      if (reaped < 0) break;  // no child left
      if (reaped == 0) ::poll(nullptr, 0, 10);
    }
    // The copy's exit code passes through. A signal gives 128 plus its number, e.g. 137 for
    // SIGKILL.
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
      std::fprintf(stderr, "test process %ld ended by signal %d (%s)\n", child, WTERMSIG(status),
                   strsignal(WTERMSIG(status)));
      return 128 + WTERMSIG(status);
    }
    return 255;
  }
  // Reached only when every attempt failed; reasons holds each one, joined by "; ".
  problem = reasons;
  return -1;
}

}  // namespace

int RunTestsInNetNamespace(int argc, char** argv) {
  // A copy finds the outside variable set, and counts as inside only when its own namespace
  // differs. The variable is removed so that processes the tests start do not take themselves for
  // copies.
  if (const char* outside = std::getenv(kOutsideVariable)) {
    std::string self = NetNamespaceOf("self");
    g_inside = !self.empty() && self != outside;
    ::unsetenv(kOutsideVariable);
    if (g_inside) {
      g_problem.clear();
      return RunHere(argc, argv);
    }
  }
  const char* mode = std::getenv(kSwitchVariable);
  if (mode != nullptr && std::string_view(mode) == "off") {
    g_problem = std::string(kSwitchVariable) + "=off: running in the machine's network namespace";
    return RunHere(argc, argv);
  }
  if (ListsOnly(argc, argv)) return RunHere(argc, argv);
  std::string problem;
  int code = RunCopy(argc, argv, problem);
  if (code >= 0) return code;
  // Falls back to running the tests in place, giving the reason on stderr and through
  // NetNamespaceProblem().
  g_problem = "no private network namespace could be made (" + problem +
              "); run as root, or allow unprivileged user namespaces "
              "(sysctl user.max_user_namespaces, kernel.unprivileged_userns_clone)";
  std::fprintf(stderr, "[ NETNS    ] %s\n", g_problem.c_str());
  return RunHere(argc, argv);
}

bool InPrivateNetNamespace() { return g_inside; }

std::string NetNamespaceProblem() { return g_problem; }

std::vector<pid_t> OtherProcessesInOurNetNamespace() {
  std::vector<pid_t> pids;
  // Outside a private namespace the list stays empty, so the machine's processes are never listed
  // or killed.
  if (!g_inside) return pids;
  const std::string ours = NetNamespaceOf("self");
  if (ours.empty()) return pids;
  const pid_t self = ::getpid();
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] < '1' || entry->d_name[0] > '9') continue;
      pid_t pid = std::atoi(entry->d_name);
      if (pid != self && NetNamespaceOf(entry->d_name) == ours) pids.push_back(pid);
    }
    ::closedir(d);
  }
  return pids;
}

void KillOtherProcessesInOurNetNamespace() {
  for (pid_t pid : OtherProcessesInOurNetNamespace()) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);  // fails at once for a process that is not our child
  }
}

}  // namespace castavel::testsupport
