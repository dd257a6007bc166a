// The per-user runtime directory that the service and the player share for the
// single-instance lock and the player endpoint.
#pragma once

#include <optional>
#include <string>

namespace castavel {

// $XDG_RUNTIME_DIR when it is absolute, a directory, owned by this user and closed
// to group and others; otherwise /tmp/castavel-<uid>, created 0700 and refused when
// it has another owner or group/other access. UTF-8, no trailing "/". Thread safe.
std::optional<std::string> RuntimeDirectory();

// RuntimeDirectory() + "/" + name, or nullopt when there is no runtime directory.
std::optional<std::string> RuntimePath(const std::string& name);

}  // namespace castavel
