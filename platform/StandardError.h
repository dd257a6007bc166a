// What the service tells its standard error: the event-log lines and the failures a
// user must see. Under a service manager this is the journal.
#pragma once

#include <string>
#include <string_view>

namespace castavel {

// Writes `text` (8-bit) as one UTF-8 line: trailing CR and LF are dropped, other
// control characters become blanks, and one "\n" ends it. One write call per line, so
// lines from several threads never interleave. Thread safe; errors are ignored.
void WriteStandardError(std::string_view text);

// "castavel: " + what + ": " + the system's text for `error`.
std::string DescribeFailure(std::string_view what, int error);

}  // namespace castavel
