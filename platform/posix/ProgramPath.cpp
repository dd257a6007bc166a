/*
 * Returns the running executable's path read from the /proc/self/exe link, doubling the buffer
 * until it fits, or an empty string on failure.
 */
#include "platform/ProgramPath.h"

#include <unistd.h>

#include <vector>

namespace castavel {

std::string ExecutablePathUtf8() {
  std::vector<char> buffer(4096);
  for (;;) {
    ssize_t n = readlink("/proc/self/exe", buffer.data(), buffer.size());
    if (n < 0) return {};
    if (static_cast<size_t>(n) < buffer.size()) return std::string(buffer.data(), n);
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace castavel
