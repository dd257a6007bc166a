/*
 * Fills the buffer from getrandom(), looping over partial reads and EINTR, and returns false on
 * any other error.
 */
#include "platform/Random.h"

#include <sys/random.h>

#include <cerrno>

namespace castavel {

bool FillRandom(void* buffer, size_t size) {
  auto* p = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ssize_t n = getrandom(p, size, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

}  // namespace castavel
