/*
 * Writes each message to standard error as exactly one line with control characters blanked, and
 * turns an error number into a prefixed failure text.
 */
#include "platform/StandardError.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "platform/TextCodec.h"

namespace castavel {

void WriteStandardError(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line = AnsiToUtf8(text);
  // A url with a line break must not forge a second line in the journal.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  line += '\n';
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    ssize_t n = write(STDERR_FILENO, data, left);
    // A write cut short by a signal is retried, and a partial write moves on through the rest. Any
    // other failure gives up silently.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    data += n;
    left -= static_cast<size_t>(n);
  }
}

std::string DescribeFailure(std::string_view what, int error) {
  char buffer[256];
  // The GNU strerror_r returns a pointer that may point into buffer or to a static string; reason
  // is used either way.
  const char* reason = strerror_r(error, buffer, sizeof buffer);
  return "castavel: " + std::string(what) + ": " + reason;
}

}  // namespace castavel
