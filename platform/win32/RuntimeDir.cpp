// Windows keeps the single-instance mutex and the player's window in the session
// itself, so the runtime directory only serves files a caller may want beside them:
// the user's own temporary folder.
#include "platform/RuntimeDir.h"

#include <windows.h>

#include "platform/TextCodec.h"

namespace castavel {

std::optional<std::string> RuntimeDirectory() {
  wchar_t buffer[MAX_PATH + 2];
  DWORD n = GetTempPathW(MAX_PATH + 2, buffer);
  if (n == 0 || n > MAX_PATH + 1) return std::nullopt;
  while (n > 1 && (buffer[n - 1] == L'\\' || buffer[n - 1] == L'/')) --n;
  return WideToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(buffer), n));
}

std::optional<std::string> RuntimePath(const std::string& name) {
  std::optional<std::string> dir = RuntimeDirectory();
  if (!dir) return std::nullopt;
  return *dir + "\\" + name;
}

}  // namespace castavel
