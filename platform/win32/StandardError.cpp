#include "platform/StandardError.h"

#include <windows.h>

#include <cstring>

#include "platform/TextCodec.h"

namespace castavel {

void WriteStandardError(std::string_view text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.remove_suffix(1);
  std::string line = AnsiToUtf8(text);
  // A url with a line break must not forge a second line in the log.
  for (char& c : line)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
  line += '\n';
  // A program without a console has no standard error unless its starter gave one.
  HANDLE handle = GetStdHandle(STD_ERROR_HANDLE);
  if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;
  const char* data = line.data();
  size_t left = line.size();
  while (left > 0) {
    DWORD written = 0;
    if (!WriteFile(handle, data, static_cast<DWORD>(left), &written, nullptr) || written == 0) return;
    data += written;
    left -= written;
  }
}

std::string DescribeFailure(std::string_view what, int error) {
  return "castavel: " + std::string(what) + ": " + std::strerror(error);
}

}  // namespace castavel
