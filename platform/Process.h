// Starting other programs: the companion player and the desktop's browser opener.
//
// A started program gets exactly the one argument it is given (no shell is ever
// involved), its own session, stdin/stdout/stderr on /dev/null, default signal
// dispositions and an empty signal mask, this process's current directory and
// environment, and no descriptor of this process. It is detached: nothing waits
// for it and it never becomes a zombie of this process.
//
// Thread safe: any thread may call these at any time. Callers must not reap
// children they did not start (no waitpid(-1)).
#pragma once

#include <string>

namespace castavel {

// Starts `program` with `argument` as its only argument; both are code page 936 and
// reach the OS as UTF-8. A program name without "/" is looked up on PATH. Returns
// false when the program could not be started (not found, not executable, exec
// failed, no process could be made, or a text holds a NUL byte).
bool StartProgram(const std::string& program, const std::string& argument);

// Opens `url` (code page 936) with the desktop's default handler through xdg-open.
// Failure is ignored.
void OpenInBrowser(const std::string& url);

}  // namespace castavel
