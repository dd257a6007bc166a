// The player is a window of class "TfmVideoPlayer_20132014": found with FindWindowW
// and commanded with PostMessageW. The handle is the window's.
#include "platform/PlayerEndpoint.h"

#include <windows.h>

#include "platform/TextCodec.h"

namespace castavel {
namespace {

std::wstring Wide(const std::string& ansi) {
  std::u16string wide = AnsiToWide(ansi);
  return std::wstring(wide.begin(), wide.end());
}

HWND AsWindow(uint32_t handle) { return reinterpret_cast<HWND>(static_cast<uintptr_t>(handle)); }

}  // namespace

// Windows has no endpoint file: the window is found by its class.
std::optional<std::string> PlayerEndpointPath(const std::string&) { return std::nullopt; }

uint32_t FindPlayerWindow(const std::string& class_name) {
  HWND window = FindWindowW(Wide(class_name).c_str(), nullptr);
  // Window handles are 32-bit values, also in 64-bit processes.
  return static_cast<uint32_t>(reinterpret_cast<uintptr_t>(window));
}

uint32_t PlayerProcessId(uint32_t handle) {
  DWORD process = 0;
  return GetWindowThreadProcessId(AsWindow(handle), &process) != 0 ? process : 0;
}

void PostPlayerMessage(const std::string& class_name, uint32_t handle, uint32_t message, uint32_t wparam,
                       uint32_t lparam) {
  HWND window = AsWindow(handle);
  // Only to a window of that class: a handle reused meanwhile by another window gets nothing.
  wchar_t found[256] = {};
  int length = GetClassNameW(window, found, 256);
  if (length <= 0 || Wide(class_name) != std::wstring(found, static_cast<size_t>(length))) return;
  PostMessageW(window, message, wparam, lparam);
}

// The Windows player takes a second url through its own window, not through this.
bool SendPlayerUrl(const std::string&, const std::string&) { return false; }

}  // namespace castavel
