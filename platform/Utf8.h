// UTF-8 and ASCII checks both text codecs build on.
#pragma once

#include <cstddef>
#include <string_view>

namespace castavel {

bool IsAscii(std::string_view s);
bool IsAscii(std::u16string_view s);

// Length of the UTF-8 sequence at `p` (at most `left` bytes), or 0 when it is not well
// formed: no overlong forms, no surrogates, nothing above U+10FFFF.
size_t Utf8SequenceLength(const unsigned char* p, size_t left);

}  // namespace castavel
