#include "platform/Process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/TextCodec.h"

#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif

namespace castavel {
namespace {

// How long the caller waits to learn whether exec worked. Exec of a local file is
// quick; past this the start counts as done rather than blocking a request thread.
constexpr int kExecReportTimeoutMs = 5000;

bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// The PATH search done before forking, since execvp is not safe after fork in a
// threaded process.
std::string FindOnPath(const std::string& name) {
  const char* env = std::getenv("PATH");
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    size_t colon = path.find(':');
    std::string dir(path.substr(0, colon));
    std::string candidate = (dir.empty() ? std::string(".") : dir) + "/" + name;
    if (IsExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

// Moves a descriptor to 3 or above so that setting up stdin/stdout/stderr in the
// child cannot overwrite it.
int AboveStdio(int fd) {
  if (fd < 0 || fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Everything below runs between fork and exec: async-signal-safe calls only.
[[noreturn]] void ReportAndExit(int report_fd, int error) {
  [[maybe_unused]] ssize_t n = write(report_fd, &error, sizeof(error));
  _exit(127);
}

void CloseInheritedDescriptors(int keep_fd, int max_fd) {
  // Marking them close-on-exec keeps the report pipe usable until exec.
  if (close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) == 0) return;
  for (int fd = 3; fd < max_fd; ++fd)
    if (fd != keep_fd) close(fd);
}

[[noreturn]] void ExecDetached(const char* path, char* const argv[], int null_fd, bool keep_stderr,
                               int report_fd, int max_fd) {
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigaction(sig, &action, nullptr);  // fails harmlessly for SIGKILL, SIGSTOP and reserved ones
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, nullptr);
  // A shared stderr must be one this process inherited: descriptor 2 closed, or
  // reused by something of ours (close-on-exec), gets /dev/null.
  bool share_stderr = keep_stderr && fcntl(2, F_GETFD) == 0;
  for (int fd = 0; fd <= 2; ++fd)
    if (!(fd == 2 && share_stderr) && dup2(null_fd, fd) < 0) ReportAndExit(report_fd, errno);
  CloseInheritedDescriptors(report_fd, max_fd);
  execve(path, argv, environ);
  ReportAndExit(report_fd, errno);
}

bool Fail(int error) {
  errno = error;
  return false;
}

bool StartDetached(const std::string& program_utf8, const std::string& argument_utf8,
                   bool keep_stderr) {
  if (program_utf8.empty()) return Fail(ENOENT);
  std::string path = program_utf8.find('/') == std::string::npos ? FindOnPath(program_utf8)
                                                                  : program_utf8;
  if (path.empty()) return Fail(ENOENT);

  std::string arg0 = program_utf8;
  std::string arg1 = argument_utf8;
  char* argv[] = {arg0.data(), arg1.data(), nullptr};

  struct rlimit limit {};
  int max_fd = 65536;
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY &&
      limit.rlim_cur < static_cast<rlim_t>(max_fd))
    max_fd = static_cast<int>(limit.rlim_cur);

  int null_fd = AboveStdio(open("/dev/null", O_RDWR | O_CLOEXEC));
  if (null_fd < 0) return false;
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) {
    int error = errno;
    close(null_fd);
    return Fail(error);
  }
  report[0] = AboveStdio(report[0]);
  report[1] = AboveStdio(report[1]);
  if (report[0] < 0 || report[1] < 0) {
    int error = errno;
    if (report[0] >= 0) close(report[0]);
    if (report[1] >= 0) close(report[1]);
    close(null_fd);
    return Fail(error);
  }

  pid_t middle = fork();
  if (middle == 0) {
    // The middle child leads a new session and leaves at once, so the program is
    // adopted by init (nothing here has to reap it) and can never take a terminal.
    setsid();
    pid_t program = fork();
    if (program < 0) ReportAndExit(report[1], errno);
    if (program > 0) _exit(0);
    ExecDetached(path.c_str(), argv, null_fd, keep_stderr, report[1], max_fd);
  }
  int fork_error = errno;
  close(report[1]);
  close(null_fd);
  if (middle < 0) {
    close(report[0]);
    return Fail(fork_error);
  }
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }

  // The pipe reaches end of file when exec succeeded; otherwise it carries errno.
  bool started = true;
  pollfd pfd{report[0], POLLIN, 0};
  int ready;
  do {
    ready = poll(&pfd, 1, kExecReportTimeoutMs);
  } while (ready < 0 && errno == EINTR);
  if (ready > 0) {
    int error = 0;
    ssize_t n;
    do {
      n = read(report[0], &error, sizeof(error));
    } while (n < 0 && errno == EINTR);
    started = n == 0;
    if (!started) {
      close(report[0]);
      return Fail(n == static_cast<ssize_t>(sizeof(error)) ? error : ECHILD);
    }
  }
  close(report[0]);
  return started;
}

bool HasNul(const std::string& s) { return s.find('\0') != std::string::npos; }

}  // namespace

bool StartProgram(const std::string& program, const std::string& argument,
                  TChildStderr child_stderr) {
  // An argument list cannot carry a NUL byte; cutting the text there would run
  // the program with something other than what was asked for.
  if (HasNul(program) || HasNul(argument)) return Fail(EINVAL);
  return StartDetached(AnsiToUtf8(program), AnsiToUtf8(argument),
                       child_stderr == TChildStderr::Shared);
}

std::unique_ptr<TProcessExitWatch> TProcessExitWatch::Open(uint32_t pid) {
  if (pid == 0 || pid > static_cast<uint32_t>(INT32_MAX)) {
    errno = ESRCH;
    return nullptr;
  }
  int fd = static_cast<int>(syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0));
  if (fd < 0) return nullptr;
  // pidfd_open sets close-on-exec itself.
  return std::unique_ptr<TProcessExitWatch>(new TProcessExitWatch(fd, pid));
}

TProcessExitWatch::~TProcessExitWatch() {
  if (fd_ >= 0) close(fd_);
}

void OpenInBrowser(const std::string& url) { StartProgram("xdg-open", url); }

}  // namespace castavel
