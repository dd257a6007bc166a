/*
 * Tests StartProgram, TProcessExitWatch and OpenInBrowser, using this test binary as the started
 * program. When kProbeVariable names a FIFO, a namespace-scope initializer runs before any test,
 * writes a key=value report of its arguments, open descriptors, directory, session and signal
 * masks to that FIFO, and exits. A test first calls OpenReport, then starts the program, then
 * calls CollectReport to turn the report into a map. Helpers reading /proc check that no child
 * process or descriptor is left behind.
 */
#include "platform/Process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/TestText.h"

namespace castavel {
namespace {

using testsupport::Hex;

// This test binary doubles as the started program: run with the variable below set,
// it writes what it was given to that FIFO and ends before any test runs.
constexpr const char* kProbeVariable = "CASTAVEL_TEST_PROBE_FIFO";
// Upper bound in milliseconds for waiting on a report or on a process's end.
constexpr int kWaitMs = 10000;

std::string ReadWhole(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

std::string LinkTarget(const std::string& path) {
  char target[4096];
  ssize_t n = readlink(path.c_str(), target, sizeof(target));
  // readlink does not NUL-terminate, so the length n builds the string; a failure gives "".
  return n > 0 ? std::string(target, n) : std::string();
}

std::string StatusField(const std::string& status, const std::string& name) {
  // Searching for "\n" + name + ":" anchors the match at the start of a line. The +2 skips that
  // newline and the colon, and blanks and tabs before the value are skipped, so
  // "SigBlk:\t0000000000000000" yields the 16 hex digits.
  size_t at = status.find("\n" + name + ":");
  if (at == std::string::npos) return {};
  size_t begin = status.find_first_not_of(" \t", at + name.size() + 2);
  return status.substr(begin, status.find('\n', begin) - begin);
}

// Hex-encoding each argument keeps newlines and '=' inside arguments from breaking the line-based
// key=value report.
void RunProbeIfAsked() {
  const char* fifo = std::getenv(kProbeVariable);
  if (fifo == nullptr) return;
  std::ostringstream report;
  std::string cmdline = ReadWhole("/proc/self/cmdline");
  std::vector<std::string> args;
  // /proc/self/cmdline holds the arguments one after another, each ended by a NUL, so splitting at
  // every NUL gives argv in order, empty arguments included.
  for (size_t start = 0; start < cmdline.size();) {
    size_t end = cmdline.find('\0', start);
    args.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  report << "argc=" << args.size() << "\n";
  for (size_t i = 0; i < args.size(); ++i) report << "arg" << i << "=" << Hex(args[i]) << "\n";

  std::string open_fds;
  if (DIR* dir = opendir("/proc/self/fd")) {
    while (dirent* entry = readdir(dir)) {
      // ".", ".." and the descriptor opendir holds are skipped, so only descriptors the program
      // was started with are listed.
      if (entry->d_name[0] == '.' || atoi(entry->d_name) == dirfd(dir)) continue;
      open_fds += std::string(open_fds.empty() ? "" : ",") + entry->d_name;
    }
    closedir(dir);
  }
  report << "fds=" << open_fds << "\n";
  for (int fd = 0; fd <= 2; ++fd)
    report << "fd" << fd << "=" << LinkTarget("/proc/self/fd/" + std::to_string(fd)) << "\n";
  report << "cwd=" << LinkTarget("/proc/self/cwd") << "\n";
  report << "pid=" << getpid() << "\nsid=" << getsid(0) << "\n";
  std::string status = ReadWhole("/proc/self/status");
  report << "sigblk=" << StatusField(status, "SigBlk") << "\n";
  report << "sigign=" << StatusField(status, "SigIgn") << "\n";

  // Opening a FIFO for writing waits for a reader; OpenReport opened the read end before the
  // program started, so this open does not wait.
  int out = open(fifo, O_WRONLY | O_CLOEXEC);
  std::string text = report.str();
  if (out >= 0) [[maybe_unused]] ssize_t n = write(out, text.data(), text.size());
  // _exit ends the probe at once, so no test and no static destructor of this binary runs in it.
  _exit(0);
}

// Forces RunProbeIfAsked to run during static initialization, before the test runner starts any
// test.
const bool probe_checked = (RunProbeIfAsked(), true);

using Report = std::map<std::string, std::string>;

std::string SelfExe() { return LinkTarget("/proc/self/exe"); }

// Processes whose parent is this one, from /proc: "pid state" for each.
std::vector<std::string> ChildrenOfThisProcess() {
  std::vector<std::string> children;
  DIR* proc = opendir("/proc");
  if (proc == nullptr) return children;
  while (dirent* entry = readdir(proc)) {
    // Only directories whose names start with a digit are processes.
    if (entry->d_name[0] < '0' || entry->d_name[0] > '9') continue;
    std::string stat = ReadWhole(("/proc/" + std::string(entry->d_name) + "/stat").c_str());
    // The command name in parentheses may itself contain blanks or ')', so the last ')' is
    // searched for. The state and parent pid follow it after ") ".
    size_t paren = stat.rfind(')');
    if (paren == std::string::npos) continue;
    std::istringstream fields(stat.substr(paren + 2));
    std::string state;
    long ppid = 0;
    fields >> state >> ppid;
    if (ppid == getpid()) children.push_back(std::string(entry->d_name) + " " + state);
  }
  closedir(proc);
  return children;
}

int CountOpenDescriptors() {
  int count = 0;
  DIR* dir = opendir("/proc/self/fd");
  // The descriptor opendir holds is counted, but it adds the same amount to every call.
  while (dirent* entry = readdir(dir))
    if (entry->d_name[0] != '.') ++count;
  closedir(dir);
  return count;
}

class Process : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/castavel-process-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    fifo_ = dir_ + "/report";
    // The FIFO carries the probe's report; 0600 keeps it to this user.
    ASSERT_EQ(mkfifo(fifo_.c_str(), 0600), 0);
    char cwd[4096];
    ASSERT_NE(getcwd(cwd, sizeof(cwd)), nullptr);
    // The working directory is saved because ProgramInheritsNothingButDirectoryAndEnvironment
    // changes it.
    saved_cwd_ = cwd;
  }
  void TearDown() override {
    // Unsetting the variable makes later started programs run normally instead of as the probe.
    unsetenv(kProbeVariable);
    if (chdir(saved_cwd_.c_str()) != 0) ADD_FAILURE() << "chdir back";
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Opens the FIFO for reading before the program starts, so it can never block
  // the probe; then collects its report until end of file, bounded.
  int OpenReport() {
    setenv(kProbeVariable, fifo_.c_str(), 1);
    // O_NONBLOCK lets the read end open without waiting for a writer. The variable is set first,
    // so the program inherits it.
    return open(fifo_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  }
  // Reads until end of file or the deadline, and returns nullopt on timeout so a program that
  // never reports fails the test instead of hanging it.
  std::optional<Report> CollectReport(int fd) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kWaitMs);
    bool ended = false;
    while (!ended) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd pfd{fd, POLLIN, 0};
      if (left.count() <= 0 || poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
      char buffer[4096];
      ssize_t n = read(fd, buffer, sizeof(buffer));
      if (n > 0) text.append(buffer, n);
      // A read of 0 means the probe closed its end after writing. A failed read with no POLLIN set
      // also ends the loop.
      ended = n == 0 || (n < 0 && !(pfd.revents & POLLIN));
    }
    close(fd);
    if (!ended) return std::nullopt;
    Report report;
    std::istringstream lines(text);
    for (std::string line; std::getline(lines, line);) {
      size_t eq = line.find('=');
      // Each line is split at its first '=', which is why the probe hex-encodes values that could
      // contain one.
      if (eq != std::string::npos) report[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return report;
  }

  std::string dir_;
  std::string fifo_;
  std::string saved_cwd_;
};

// Each case must reach the program as exactly one argument and with no shell, so metacharacters
// stay literal and no file "x" is created, which the check after the loop confirms. Per the Case
// comments, the argument is converted from code page 936 to UTF-8, an empty argument still counts
// as one (argc is 2), and arg0 is the program path.
TEST_F(Process, ProgramGetsExactlyOneArgumentUntouched) {
  struct Case {
    const char* name;
    std::string argument;  // code page 936
    std::string expected;  // what the program receives, UTF-8
  };
  const Case cases[] = {
      {"plain url", "http://example.test/a.flv", "http://example.test/a.flv"},
      {"shell metacharacters", "a b;touch x $(id) `id` | & > < * ? ' \" \\ ~ #",
       "a b;touch x $(id) `id` | & > < * ? ' \" \\ ~ #"},
      {"line breaks and tabs", "one\ntwo\r\tthree", "one\ntwo\r\tthree"},
      {"option-like", "--help", "--help"},
      {"empty", "", ""},
      {"code page 936 text", "\xC4\xE3\xBA\xC3.flv", "\xE4\xBD\xA0\xE5\xA5\xBD.flv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int report_fd = OpenReport();
    ASSERT_GE(report_fd, 0);
    ASSERT_TRUE(StartProgram(SelfExe(), c.argument));
    auto report = CollectReport(report_fd);
    ASSERT_TRUE(report) << "no report from the started program";
    EXPECT_EQ((*report)["argc"], "2");
    EXPECT_EQ((*report)["arg0"], Hex(SelfExe()));
    EXPECT_EQ((*report)["arg1"], Hex(c.expected));
  }
  EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(saved_cwd_) / "x"));
}

TEST_F(Process, ProgramInheritsNothingButDirectoryAndEnvironment) {
  // Descriptors left open without close-on-exec on purpose, a blocked signal and
  // an ignored SIGPIPE: none of it may reach the program.
  int leaky = open("/dev/null", O_RDONLY);
  int leaky_pipe[2];
  ASSERT_EQ(pipe(leaky_pipe), 0);
  sigset_t usr1, old_mask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  // SIGUSR1 blocked and SIGPIPE ignored in this process right before the start; both are undone
  // right after it, before any ASSERT could return early.
  pthread_sigmask(SIG_BLOCK, &usr1, &old_mask);
  auto old_pipe_handler = signal(SIGPIPE, SIG_IGN);
  ASSERT_EQ(chdir(dir_.c_str()), 0);

  int report_fd = OpenReport();
  ASSERT_GE(report_fd, 0);
  bool started = StartProgram(SelfExe(), "x");

  signal(SIGPIPE, old_pipe_handler);
  pthread_sigmask(SIG_SETMASK, &old_mask, nullptr);
  close(leaky);
  close(leaky_pipe[0]);
  close(leaky_pipe[1]);
  ASSERT_TRUE(started);
  auto report = CollectReport(report_fd);
  ASSERT_TRUE(report) << "no report from the started program";

  // Only 0, 1 and 2 are open, all on /dev/null, so neither leaky descriptor got through.
  EXPECT_EQ((*report)["fds"], "0,1,2");
  for (const char* fd : {"fd0", "fd1", "fd2"}) EXPECT_EQ((*report)[fd], "/dev/null") << fd;
  EXPECT_EQ((*report)["cwd"], dir_);
  // No signal blocked in the program.
  EXPECT_EQ((*report)["sigblk"], "0000000000000000");
  unsigned long long ignored = std::stoull((*report)["sigign"], nullptr, 16);
  // Bit n-1 of SigIgn stands for signal n, so for SIGPIPE (13) this tests bit 12.
  EXPECT_EQ(ignored & (1ULL << (SIGPIPE - 1)), 0u) << "SIGPIPE still ignored";
  // Its own session, and not as the session leader, so it can never take a terminal.
  EXPECT_NE((*report)["sid"], std::to_string(getsid(0)));
  EXPECT_NE((*report)["sid"], (*report)["pid"]);
}

// With Shared, descriptor 2 is passed on as this process's own stderr while 0 and 1 stay on
// /dev/null.
TEST_F(Process, SharedStderrIsOnlyAnInheritedOne) {
  char own[4096] = {};
  ASSERT_GT(readlink("/proc/self/fd/2", own, sizeof own - 1), 0);
  int report_fd = OpenReport();
  ASSERT_GE(report_fd, 0);
  ASSERT_TRUE(StartProgram(SelfExe(), "x", TChildStderr::Shared));
  auto report = CollectReport(report_fd);
  ASSERT_TRUE(report) << "no report from the started program";
  EXPECT_EQ((*report)["fd0"], "/dev/null");
  EXPECT_EQ((*report)["fd1"], "/dev/null");
  EXPECT_EQ((*report)["fd2"], own);

  // Descriptor 2 taken by something of this process (close-on-exec) is no stderr.
  int saved = fcntl(2, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(saved, 0);
  std::string file = dir_ + "/ours";
  int ours = open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(ours, 0);
  // Descriptor 2 now refers to a file of this process marked close-on-exec, so the program must
  // get /dev/null there instead.
  ASSERT_EQ(dup3(ours, 2, O_CLOEXEC), 2);
  report_fd = OpenReport();
  bool started = StartProgram(SelfExe(), "x", TChildStderr::Shared);
  // stderr is restored before the ASSERT, so a failed start cannot leave descriptor 2 pointing at
  // the file.
  dup2(saved, 2);
  close(saved);
  close(ours);
  ASSERT_TRUE(started);
  report = CollectReport(report_fd);
  ASSERT_TRUE(report) << "no report from the started program";
  EXPECT_EQ((*report)["fd2"], "/dev/null");
}

TEST_F(Process, ExitWatchTurnsReadableWhenTheProcessEnds) {
  // pid 0 is refused.
  EXPECT_EQ(TProcessExitWatch::Open(0), nullptr);
  int gate[2];
  ASSERT_EQ(pipe2(gate, O_CLOEXEC), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(gate[1]);
    char byte;
    // The child blocks here until the parent closes the write end, so the watch can be checked
    // while it still runs.
    [[maybe_unused]] ssize_t n = read(gate[0], &byte, 1);  // until the parent lets go
    _exit(0);
  }
  close(gate[0]);
  std::unique_ptr<TProcessExitWatch> watch = TProcessExitWatch::Open(static_cast<uint32_t>(child));
  ASSERT_NE(watch, nullptr) << std::strerror(errno);
  EXPECT_EQ(watch->Pid(), static_cast<uint32_t>(child));
  pollfd running{watch->Handle(), POLLIN, 0};
  EXPECT_EQ(poll(&running, 1, 0), 0) << "readable while the process runs";
  close(gate[1]);
  pollfd ended{watch->Handle(), POLLIN, 0};
  // Readable once the child has exited, even before it is reaped.
  EXPECT_EQ(poll(&ended, 1, kWaitMs), 1) << "not readable after the process ended";
  kill(child, SIGKILL);  // in case it did not end
  waitpid(child, nullptr, 0);
  // After waitpid reaps the child, its pid can no longer be watched.
  EXPECT_EQ(TProcessExitWatch::Open(static_cast<uint32_t>(child)), nullptr) << "a reaped process";
}

TEST_F(Process, NoZombieAndNoDescriptorLeftBehind) {
  int before = CountOpenDescriptors();
  // "true" is found through PATH. Twenty starts make a per-start leak of a child or a descriptor
  // show up.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(StartProgram("true", "x")) << "start " << i;
  // The started programs were adopted elsewhere and the middle children reaped:
  // nothing, running or dead, is left as a child of this process.
  EXPECT_EQ(ChildrenOfThisProcess(), std::vector<std::string>{});
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST_F(Process, ProgramThatCannotStartReportsFalse) {
  std::string not_executable = dir_ + "/plain.txt";
  std::ofstream(not_executable) << "text\n";
  std::string bad_format = dir_ + "/garbage";
  std::ofstream(bad_format) << "\x01\x02\x03 not a program\n";
  ASSERT_EQ(chmod(bad_format.c_str(), 0700), 0);

  struct Case {
    const char* name;
    std::string program;
    std::string argument;
    // Each case also fixes which errno a failed start must leave behind.
    int error;  // errno afterwards: the reason the service names
  };
  const Case cases[] = {
      {"missing file", dir_ + "/missing", "x", ENOENT},
      {"not executable", not_executable, "x", EACCES},
      {"directory", dir_, "x", EACCES},
      {"not a program", bad_format, "x", ENOEXEC},
      {"not on PATH", "castavel-no-such-program", "x", ENOENT},
      {"empty program", "", "x", ENOENT},
      {"NUL in argument", "true", std::string("a\0b", 3), EINVAL},
  };
  int before = CountOpenDescriptors();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    errno = 0;
    // A directory gives EACCES and an empty name gives ENOENT. An argument with a NUL fails with
    // EINVAL, because it cannot be passed whole.
    EXPECT_FALSE(StartProgram(c.program, c.argument));
    EXPECT_EQ(errno, c.error) << std::strerror(errno);
  }
  // Failed starts must also leave no child and no descriptor.
  EXPECT_EQ(ChildrenOfThisProcess(), std::vector<std::string>{});
  EXPECT_EQ(CountOpenDescriptors(), before);
}

TEST_F(Process, OpenInBrowserRunsXdgOpenFromPathWithTheUrl) {
  std::string bin = dir_ + "/bin";
  ASSERT_EQ(mkdir(bin.c_str(), 0700), 0);
  // xdg-open in a private PATH directory is this test binary, so the started browser runs as the
  // probe and reports its arguments.
  ASSERT_EQ(symlink(SelfExe().c_str(), (bin + "/xdg-open").c_str()), 0);
  std::optional<std::string> saved_path;
  if (const char* path = std::getenv("PATH")) saved_path = path;
  setenv("PATH", bin.c_str(), 1);

  int report_fd = OpenReport();
  ASSERT_GE(report_fd, 0);
  OpenInBrowser("http://127.0.0.1:9527/bin/index.do");
  auto report = CollectReport(report_fd);

  // Without any xdg-open, nothing happens and nothing is reported.
  setenv("PATH", dir_.c_str(), 1);
  OpenInBrowser("http://127.0.0.1:9527/bin/index.do");
  // PATH is restored before the ASSERT, so a failure cannot leave it changed for later tests.
  if (saved_path)
    setenv("PATH", saved_path->c_str(), 1);
  else
    unsetenv("PATH");

  ASSERT_TRUE(report) << "xdg-open was not started";
  EXPECT_EQ((*report)["argc"], "2");
  // arg0 is the bare name, which shows the program was found through PATH rather than by a full
  // path.
  EXPECT_EQ((*report)["arg0"], Hex("xdg-open"));
  EXPECT_EQ((*report)["arg1"], Hex("http://127.0.0.1:9527/bin/index.do"));
}

}  // namespace
}  // namespace castavel
