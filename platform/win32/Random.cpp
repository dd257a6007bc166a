/*
 * Fills a buffer from the system's preferred generator in ULONG-sized pieces, since
 * BCryptGenRandom takes a ULONG length, and returns false on the first failure with the buffer
 * partly filled.
 */
#include "platform/Random.h"

#include <windows.h>
#include <bcrypt.h>

#include <climits>

namespace castavel {

bool FillRandom(void* buffer, size_t size) {
  auto* bytes = static_cast<unsigned char*>(buffer);
  while (size > 0) {
    ULONG piece = size > ULONG_MAX ? ULONG_MAX : static_cast<ULONG>(size);
    if (!BCRYPT_SUCCESS(BCryptGenRandom(nullptr, bytes, piece, BCRYPT_USE_SYSTEM_PREFERRED_RNG))) return false;
    bytes += piece;
    size -= piece;
  }
  return true;
}

}  // namespace castavel
