// Where the running program lives, as the OS reports it.
#pragma once

#include <string>
#include <string_view>

namespace castavel {

// Full path of the running executable in UTF-8 (from /proc/self/exe on Linux,
// GetModuleFileNameW on Windows); empty when unreadable.
std::string ExecutablePathUtf8();

// How the OS writes paths: the separator it prefers, every character it takes as one,
// and the ending of an executable's file name.
#ifdef _WIN32
inline constexpr char kPathSeparator = '\\';
inline constexpr std::string_view kPathSeparators = "\\/";
inline constexpr std::string_view kExecutableSuffix = ".exe";
#else
inline constexpr char kPathSeparator = '/';
inline constexpr std::string_view kPathSeparators = "/";
inline constexpr std::string_view kExecutableSuffix = "";
#endif

}  // namespace castavel
