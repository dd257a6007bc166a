// Starting other programs (the companion player and the desktop's browser opener)
// and learning when a process ends.
//
// A started program gets exactly the one argument it is given (no shell is ever
// involved), its own session, stdin and stdout on /dev/null, stderr on /dev/null or
// shared with this process, default signal dispositions and an empty signal mask,
// this process's current directory and environment, and no other descriptor of this
// process. It is detached: nothing waits for it and it never becomes a zombie of
// this process.
//
// Thread safe: any thread may call these at any time. Callers must not reap
// children they did not start (no waitpid(-1)).
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace castavel {

enum class TChildStderr { Null, Shared };

// Starts `program` with `argument` as its only argument; both are 8-bit text and
// reach the OS as UTF-8. A program name without "/" is looked up on PATH. Returns
// false when the program could not be started (not found, not executable, exec
// failed, no process could be made, or a text holds a NUL byte); errno then says why.
bool StartProgram(const std::string& program, const std::string& argument,
                  TChildStderr child_stderr = TChildStderr::Null);

// Opens `url` (8-bit text) with the desktop's default handler through xdg-open.
// Failure is ignored.
void OpenInBrowser(const std::string& url);

// A process of any parent, held by a pidfd: Handle() polls readable once the
// process has ended. Owns the descriptor. Not thread safe.
class TProcessExitWatch {
 public:
  // nullptr when no process `pid` runs or it cannot be watched (errno says why).
  static std::unique_ptr<TProcessExitWatch> Open(uint32_t pid);
  ~TProcessExitWatch();
  TProcessExitWatch(const TProcessExitWatch&) = delete;
  TProcessExitWatch& operator=(const TProcessExitWatch&) = delete;

  int Handle() const { return fd_; }
  uint32_t Pid() const { return pid_; }

 private:
  TProcessExitWatch(int fd, uint32_t pid) : fd_(fd), pid_(pid) {}
  int fd_;  // owned
  uint32_t pid_;
};

}  // namespace castavel
