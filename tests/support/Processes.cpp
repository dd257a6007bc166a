/*
 * Starts programs through posix_spawn with a fixed descriptor layout and a reset signal state,
 * waits for them by polling a pidfd (or /proc when no pidfd can be opened), and reads /proc to
 * report a process's state, descriptors, children, sockets and wait channel. The socket queries
 * join two /proc views: FdsOf yields the inode numbers in "socket:[N]" links, and RowsIn keeps
 * only those rows of /proc/<pid>/net/<table> whose inode column is one of them, so a port counts
 * only for the process that holds it. Each query reads /proc afresh on every call.
 */
#include "tests/support/Processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "tests/support/TestFiles.h"

extern char** environ;

namespace castavel::testsupport {
namespace {

// ProcPath(42, "net/tcp") gives "/proc/42/net/tcp".
std::string ProcPath(pid_t pid, const std::string& rest) {
  return "/proc/" + std::to_string(pid) + "/" + rest;
}

// Splits only on spaces and newlines and drops empty runs: " 1  2\n" gives {"1", "2"}, while a tab
// stays inside a word.
std::vector<std::string> Words(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && (line[i] == ' ' || line[i] == '\n')) ++i;
    size_t j = i;
    while (j < line.size() && line[j] != ' ' && line[j] != '\n') ++j;
    if (j > i) words.push_back(line.substr(i, j - i));
    i = j;
  }
  return words;
}

std::set<std::string> SocketInodesOf(pid_t pid) {
  std::set<std::string> inodes;
  for (const auto& [fd, target] : FdsOf(pid))
    if (target.rfind("socket:[", 0) == 0) inodes.insert(target.substr(8, target.size() - 9));
  return inodes;
}

// One row of a /proc net table, reduced to what the queries compare: both ports decoded from hex
// and the state kept as the kernel's two-digit hex text.
struct TSocketRow {
  int local_port;
  int remote_port;
  std::string state;  // "0A" is a TCP listener, "01" an established connection
};

// The port is the hex after the last colon, so IPv6 addresses parse too: "0100007F:2537" gives
// 0x2537 = 9527; an address without a colon gives -1.
int PortOf(const std::string& address) {
  size_t colon = address.rfind(':');
  return colon == std::string::npos ? -1 : std::stoi(address.substr(colon + 1), nullptr, 16);
}

// The rows of /proc/<pid>/net/<table> whose socket `pid` holds.
std::vector<TSocketRow> RowsIn(pid_t pid, const char* table) {
  // Descriptors are read before the table, so a socket opened between the two reads is left out
  // even if its row shows up.
  std::set<std::string> inodes = SocketInodesOf(pid);
  std::vector<TSocketRow> rows;
  std::string text = ReadFile(ProcPath(pid, std::string("net/") + table));
  // `start` always sits on the newline before the next row; the loop ends at the trailing newline
  // or when no newline follows.
  size_t start = text.find('\n');  // past the header
  while (start != std::string::npos && start + 1 < text.size()) {
    size_t end = text.find('\n', start + 1);
    std::vector<std::string> columns =
        Words(text.substr(start + 1, end == std::string::npos ? std::string::npos : end - start - 1));
    start = end;
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (columns.size() < 10 || inodes.count(columns[9]) == 0) continue;
    rows.push_back({PortOf(columns[1]), PortOf(columns[2]), columns[3]});
  }
  return rows;
}

// Local ports of the rows `pid` holds in /proc/<pid>/net/<table>; with `state`, only
// rows in that state.
std::set<int> PortsIn(pid_t pid, const char* table, const char* state) {
  std::set<int> ports;
  for (const auto& row : RowsIn(pid, table))
    if (state == nullptr || row.state == state) ports.insert(row.local_port);
  return ports;
}

}  // namespace

// The check after the deadline lets a condition that turned true during the last sleep still
// count; a zero timeout checks twice and never sleeps.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds timeout) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

std::vector<std::string> EnvironmentWithout(const std::vector<std::string>& prefixes,
                                            const std::vector<std::string>& extra) {
  // The name keeps its '=', so "PATH=" never matches "PATHX=..."; for an entry without '=', find
  // gives npos and npos + 1 wraps to 0, so its name is empty.
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=') + 1); };
  std::vector<std::string> env;
  // An inherited entry is dropped when it starts with any prefix or shares its name with an extra
  // entry; the extras are then appended in their given order.
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    bool dropped = false;
    for (const auto& prefix : prefixes) dropped = dropped || entry.rfind(prefix, 0) == 0;
    for (const auto& added : extra) dropped = dropped || name_of(entry) == name_of(added);
    if (!dropped) env.push_back(entry);
  }
  for (const auto& added : extra) env.push_back(added);
  return env;
}

// The old value is saved before the change, so the destructor puts back either that value or, when
// there was none, an unset variable.
TEnvGuard::TEnvGuard(const char* name, const std::optional<std::string>& value) : name_(name) {
  if (const char* old = std::getenv(name)) saved_ = old;
  if (value)
    ::setenv(name, value->c_str(), 1);
  else
    ::unsetenv(name);
}

TEnvGuard::~TEnvGuard() {
  if (saved_)
    ::setenv(name_, saved_->c_str(), 1);
  else
    ::unsetenv(name_);
}

// `args` and `env` must outlive posix_spawn, since argv and envp point into their buffers; data()
// needs non-const strings, hence the copy of Env.
pid_t Spawn(const TSpawn& launch, std::string* error) {
  std::vector<std::string> args = {launch.Program};
  args.insert(args.end(), launch.Args.begin(), launch.Args.end());
  std::vector<char*> argv;
  for (auto& arg : args) argv.push_back(arg.data());
  argv.push_back(nullptr);
  std::vector<std::string> env = launch.Env;
  std::vector<char*> envp;
  for (auto& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  const int flags = O_WRONLY | O_CREAT | O_TRUNC;  // no O_CLOEXEC: it may land on 1 or 2 as it is
  // File actions run in order and each open lands on the named descriptor, so 0..2 are replaced
  // first and closefrom then closes every descriptor above 2 the child inherited.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, launch.StdoutPath.empty() ? "/dev/null" : launch.StdoutPath.c_str(),
                                   flags, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, launch.StderrPath.empty() ? "/dev/null" : launch.StderrPath.c_str(),
                                   flags, 0600);
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  if (!launch.Cwd.empty()) posix_spawn_file_actions_addchdir_np(&actions, launch.Cwd.c_str());
  // A test that blocked or ignored signals must not hand that to the program.
  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  // Without these flags posix_spawn ignores the mask and default set; together they give the child
  // an empty mask and the default action for every signal.
  posix_spawnattr_setsigmask(&attributes, &none);
  posix_spawnattr_setsigdefault(&attributes, &all);
  posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = -1;
  int result = posix_spawn(&pid, launch.Program.c_str(), &actions, &attributes, argv.data(), envp.data());
  posix_spawnattr_destroy(&attributes);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawn returns the error number instead of setting errno.
  if (result != 0) {
    if (error) *error = launch.Program + ": " + std::strerror(result);
    return -1;
  }
  return pid;
}

// Reaped is checked first because a Status of 0 on an unreaped child would read as "exit 0".
bool TExit::Exited() const { return Reaped && WIFEXITED(Status); }

int TExit::Code() const { return Exited() ? WEXITSTATUS(Status) : -1; }

int TExit::Signal() const { return Reaped && WIFSIGNALED(Status) ? WTERMSIG(Status) : 0; }

std::string TExit::Describe() const {
  if (!Reaped) return "still running";
  if (Exited()) return "exit " + std::to_string(Code());
  if (Signal() != 0) return "signal " + std::to_string(Signal()) + " (" + strsignal(Signal()) + ")";
  // Reached for statuses that are neither an exit nor a signal death.
  return "wait status " + std::to_string(Status);
}

TExit WaitExit(pid_t pid, std::chrono::milliseconds timeout) {
  TExit exit;
  // The pidfd turns readable when the process ends; the poll only waits, and waitpid below does
  // the reaping.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (pidfd >= 0) {
    pollfd p{pidfd, POLLIN, 0};
    // After EINTR the remaining time is recomputed from the deadline, so retries never stretch the
    // wait; a negative remainder is clamped to 0.
    int left = static_cast<int>(timeout.count());
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (::poll(&p, 1, left) < 0 && errno == EINTR)
      left = static_cast<int>(std::max<int64_t>(0, std::chrono::duration_cast<std::chrono::milliseconds>(
                                                       deadline - std::chrono::steady_clock::now()).count()));
    ::close(pidfd);
  } else {
    // Without a pidfd, waits for /proc to show a zombie or nothing at all.
    WaitUntil([pid] { return StateOf(pid) == 'Z' || StateOf(pid) == 0; }, timeout);
  }
  int status = 0;
  // WNOHANG never blocks: a child still running after the wait returns 0 here and leaves Reaped
  // false.
  if (::waitpid(pid, &status, WNOHANG) == pid) {
    exit.Reaped = true;
    exit.Status = status;
  }
  return exit;
}

bool WaitGone(pid_t pid, std::chrono::milliseconds timeout) {
  // A pidfd turns readable only when every thread has exited: a main thread already
  // shown as a zombie may still have threads that hold the process's descriptors.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means no such process exists any more, so it has already ended.
  if (pidfd < 0 && errno == ESRCH) return true;
  if (pidfd < 0) return WaitUntil([pid] { return !Alive(pid); }, timeout);
  pollfd p{pidfd, POLLIN, 0};
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int ready;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    // Once the deadline has passed the timeout is 0, so poll checks once without blocking.
    ready = ::poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (ready >= 0 || errno != EINTR) break;
  }
  ::close(pidfd);
  // Only a readable pidfd counts; a timeout (0) or an error other than EINTR gives false.
  return ready == 1;
}

// The command name in parentheses may hold spaces or ')', so the last ')' is used; the state
// letter is two characters after it: "42 (a) b) S 1 ..." gives 'S'.
char StateOf(pid_t pid) {
  std::string stat = ReadFile(ProcPath(pid, "stat"));
  size_t paren = stat.rfind(')');
  if (paren == std::string::npos || paren + 2 >= stat.size()) return 0;
  return stat[paren + 2];
}

bool Alive(pid_t pid) { return !WaitGone(pid, std::chrono::milliseconds(0)); }

std::map<int, std::string> FdsOf(pid_t pid) {
  std::map<int, std::string> fds;
  std::string dir = ProcPath(pid, "fd");
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      char target[4096];
      ssize_t n = ::readlink((dir + "/" + entry->d_name).c_str(), target, sizeof target);
      // readlink does not add a terminator, so the string takes exactly n bytes; a link that
      // cannot be read shows as "?".
      fds[std::atoi(entry->d_name)] = n < 0 ? std::string("?") : std::string(target, static_cast<size_t>(n));
    }
    ::closedir(d);
  }
  return fds;
}

std::string DescribeFds(const std::map<int, std::string>& fds) {
  std::string text;
  for (const auto& [fd, target] : fds) text += " " + std::to_string(fd) + "->" + target;
  return text;
}

std::vector<std::string> InheritableFdsOf(pid_t pid) {
  std::vector<std::string> open;
  for (const auto& [fd, target] : FdsOf(pid)) {
    if (fd <= 2) continue;
    std::string info = ReadFile(ProcPath(pid, "fdinfo/" + std::to_string(fd)));
    size_t at = info.find("flags:");
    if (at == std::string::npos) continue;  // closed meanwhile
    // The fdinfo flags are written in octal, hence base 8; stoul skips the tab after "flags:".
    unsigned long flags = std::stoul(info.substr(at + 6), nullptr, 8);
    if ((flags & O_CLOEXEC) == 0) open.push_back(std::to_string(fd) + " -> " + target);
  }
  return open;
}

std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> children;
  std::string tasks = ProcPath(pid, "task");
  if (DIR* d = ::opendir(tasks.c_str())) {
    while (dirent* entry = ::readdir(d)) {
      if (entry->d_name[0] == '.') continue;
      // Each thread has its own children file, so reading every task collects children started by
      // any thread.
      for (const auto& child : Words(ReadFile(tasks + "/" + entry->d_name + "/children")))
        children.push_back(std::atoi(child.c_str()));
    }
    ::closedir(d);
  }
  return children;
}

std::vector<pid_t> ZombieChildrenOf(pid_t pid) {
  std::vector<pid_t> zombies;
  for (pid_t child : ChildrenOf(pid))
    if (StateOf(child) == 'Z') zombies.push_back(child);
  return zombies;
}

std::set<int> UdpPortsOf(pid_t pid) {
  std::set<int> ports = PortsIn(pid, "udp", nullptr);
  ports.merge(PortsIn(pid, "udp6", nullptr));
  return ports;
}

std::set<int> TcpListenPortsOf(pid_t pid) {
  // "0A" is the listening state; a port held in both the IPv4 and IPv6 tables appears once in the
  // merged set.
  std::set<int> ports = PortsIn(pid, "tcp", "0A");
  ports.merge(PortsIn(pid, "tcp6", "0A"));
  return ports;
}

std::set<int> TcpPeerPortsOf(pid_t pid, int local_port) {
  std::set<int> ports;
  for (const char* table : {"tcp", "tcp6"})
    for (const auto& row : RowsIn(pid, table))
      if (row.local_port == local_port && row.state == "01") ports.insert(row.remote_port);
  return ports;
}

bool SleepsInPoll(pid_t pid) {
  // The main thread's task has the process's own pid as its id.
  std::string task = ProcPath(pid, "task/" + std::to_string(pid));
  std::string stat = ReadFile(task + "/stat");
  size_t paren = stat.rfind(')');
  bool sleeping = paren != std::string::npos && paren + 2 < stat.size() && stat[paren + 2] == 'S';
  std::string wchan = ReadFile(task + "/wchan");
  // wchan names the kernel function the thread waits in; any name containing "poll" or "select"
  // counts, which also covers the epoll waits.
  return sleeping && (wchan.find("poll") != std::string::npos || wchan.find("select") != std::string::npos);
}

std::string Join(const std::vector<std::string>& items) {
  std::string text;
  // Each item gets a leading space, so an empty list gives "".
  for (const auto& item : items) text += " " + item;
  return text;
}

std::string Join(const std::vector<pid_t>& pids) {
  std::string text;
  for (pid_t pid : pids) text += " " + std::to_string(pid);
  return text;
}

}  // namespace castavel::testsupport
