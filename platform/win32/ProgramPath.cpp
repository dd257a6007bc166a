/*
 * Returns the running program's path in UTF-8, or empty on failure; a truncated result, where n
 * equals the buffer size, doubles the buffer from 260 until it passes 32768.
 */
#include "platform/ProgramPath.h"

#include <windows.h>

#include <vector>

#include "platform/TextCodec.h"

namespace castavel {

std::string ExecutablePathUtf8() {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) return {};
    if (n < buffer.size()) return WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer.data()), n));
    if (buffer.size() >= 32768) return {};
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace castavel
