// Files for the test suites: whole-file reads and writes, copies, existence checks,
// tree removal and a scratch directory under /tmp that removes itself.
#pragma once

#include <sys/stat.h>
#ifdef _WIN32
#include <process.h>
#else
#include <unistd.h>
#endif

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

namespace castavel::testsupport {

// The whole file; "" when it cannot be read.
inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Replaces the file with `data` and gives it `mode`; false when either step failed.
inline bool WriteFile(const std::string& path, std::string_view data, mode_t mode = 0644) {
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    if (!out) return false;
  }
#ifdef _WIN32
  (void)mode;  // Windows keeps no owner/group/other bits
  return true;
#else
  return ::chmod(path.c_str(), mode) == 0;
#endif
}

// A copy of `from` at `to` with `mode`; false when `from` cannot be opened or the
// copy cannot be written (an empty source copies as an empty file).
inline bool CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) return false;
  std::ostringstream data;
  data << in.rdbuf();
  return !in.bad() && WriteFile(to, data.str(), mode);
}

// True when something (a dangling link included) stands at `path`.
inline bool Exists(const std::string& path) {
#ifdef _WIN32
  std::error_code ignored;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ignored));
#else
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
#endif
}

// Removes `path` and everything below it; links are removed, never followed.
inline void RemoveTree(const std::string& path) {
  std::error_code ignored;
  std::filesystem::remove_all(path, ignored);
}

// A fresh directory /tmp/<prefix>-XXXXXX, removed with everything in it on destruction.
// Throws when the directory cannot be made, so no test ever writes beside an empty path.
class TempDir {
 public:
  explicit TempDir(const std::string& prefix = "castavel-test") {
#ifdef _WIN32
    // The user's temporary folder, with "/" as the tests join paths.
    static int serial = 0;
    std::string base = std::filesystem::temp_directory_path().generic_string();
    if (!base.empty() && base.back() == '/') base.pop_back();
    for (int attempt = 0; path_.empty(); ++attempt) {
      std::string candidate = base + "/" + prefix + "-" + std::to_string(::_getpid()) + "-" + std::to_string(++serial);
      std::error_code error;
      if (std::filesystem::create_directory(candidate, error)) path_ = candidate;
      else if (attempt > 100) throw std::runtime_error("cannot make " + candidate);
    }
#else
    std::string pattern = "/tmp/" + prefix + "-XXXXXX";
    if (::mkdtemp(pattern.data()) == nullptr)
      throw std::runtime_error("mkdtemp " + pattern + ": " + std::strerror(errno));
    path_ = pattern;
#endif
  }
  ~TempDir() { RemoveTree(path_); }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  // True while the directory is still there.
  bool Ok() const { return Exists(path_); }

  // Without a trailing "/".
  const std::string& Path() const { return path_; }
  // With a trailing "/", as the web host takes its directory.
  std::string PathWithSlash() const { return path_ + "/"; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

  bool Write(const std::string& name, std::string_view content, mode_t mode = 0644) const {
    return WriteFile(File(name), content, mode);
  }
  std::string Read(const std::string& name) const { return ReadFile(File(name)); }

 private:
  std::string path_;
};

}  // namespace castavel::testsupport
