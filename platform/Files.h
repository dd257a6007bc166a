// Whole-file reads and writes of the configuration, and the directories it lives in.
// Paths are UTF-8; "/" separates directories (on Windows "\" too). Thread safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace castavel {

enum class TFileReadResult { Read, Unreadable, NotRegular, TooLarge };

// Reads a regular file whole (a FIFO or a device would block or never end), never more
// than max_bytes + 1. Unreadable sets `error` (an errno value).
TFileReadResult ReadRegularFile(const std::string& path, size_t max_bytes, std::string& bytes,
                                int& error);
bool IsDirectory(const std::string& path);
// Makes `dir` and its missing parents; true when it is a directory afterwards.
bool MakeDirectories(const std::string& dir);
// Writes `bytes` as the whole file: with `create_new` only where nothing is (not even a
// dangling link), removing its own half-written file on failure; otherwise truncating.
bool WriteRegularFile(const std::string& path, std::string_view bytes, bool create_new);
// True only when no directory entry of that name exists, so that a dangling link is
// never mistaken for a missing file.
bool NothingAt(const std::string& path);

}  // namespace castavel
