/*
 * Chooses a per-user directory for sockets and lock files: $XDG_RUNTIME_DIR when it is absolute
 * and private, otherwise /tmp/castavel-<euid>, created with mode 0700. A directory counts as
 * private only if lstat shows a real directory, not a link, owned by the effective user with no
 * group or other permission bits.
 */
#include "platform/RuntimeDir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace castavel {
namespace {

bool IsPrivateDirectory(const std::string& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return false;
  return S_ISDIR(st.st_mode) && st.st_uid == geteuid() && (st.st_mode & 077) == 0;
}

}  // namespace

std::optional<std::string> RuntimeDirectory() {
  if (const char* xdg = std::getenv("XDG_RUNTIME_DIR"); xdg != nullptr && xdg[0] == '/') {
    // Trailing slashes are trimmed: "/run/user/5/" becomes "/run/user/5", while "/" stays as it
    // is.
    std::string dir = xdg;
    while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
    if (IsPrivateDirectory(dir)) return dir;
  }
  std::string fallback = "/tmp/castavel-" + std::to_string(geteuid());
  // EEXIST is accepted because IsPrivateDirectory then checks whoever created the directory.
  if (mkdir(fallback.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
  if (!IsPrivateDirectory(fallback)) return std::nullopt;
  return fallback;
}

std::optional<std::string> RuntimePath(const std::string& name) {
  auto dir = RuntimeDirectory();
  if (!dir) return std::nullopt;
  return *dir + "/" + name;
}

}  // namespace castavel
