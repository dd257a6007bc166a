// Where the running program lives, as the OS reports it.
#pragma once

#include <string>

namespace castavel {

// Full path of the running executable in UTF-8 (from /proc/self/exe); empty when unreadable.
std::string ExecutablePathUtf8();

}  // namespace castavel
