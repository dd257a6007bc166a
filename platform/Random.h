// Bytes from the OS's cryptographic generator.
#pragma once

#include <cstddef>

namespace castavel {

// Fills `buffer` completely; false only when the generator is unavailable. Thread safe.
bool FillRandom(void* buffer, size_t size);

}  // namespace castavel
