#include "platform/Files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace castavel {
namespace {

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  int Get() const { return fd_; }
  // Closes now so that a failing close (a late write error) can be seen.
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

}  // namespace

// Only regular files: a FIFO or a device would block or never end. Sets `error`
// (an errno value) when it cannot read; never reads more than max_bytes + 1.
TFileReadResult ReadRegularFile(const std::string& path, size_t max_bytes,
                                std::string& bytes, int& error) {
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  struct stat info {};
  if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0) {
    error = errno;
    return TFileReadResult::Unreadable;
  }
  if (!S_ISREG(info.st_mode)) return TFileReadResult::NotRegular;
  if (static_cast<uint64_t>(info.st_size) > max_bytes) return TFileReadResult::TooLarge;
  bytes.clear();
  char buffer[16384];
  for (;;) {
    ssize_t n = ::read(file.Get(), buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      error = errno;
      return TFileReadResult::Unreadable;
    }
    if (n == 0) return TFileReadResult::Read;
    bytes.append(buffer, static_cast<size_t>(n));
    if (bytes.size() > max_bytes) {  // it grew while being read
      bytes.clear();
      return TFileReadResult::TooLarge;
    }
  }
}

bool IsDirectory(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISDIR(info.st_mode);
}

bool MakeDirectories(const std::string& dir) {
  if (IsDirectory(dir)) return true;
  for (size_t slash = dir.find('/', 1);; slash = dir.find('/', slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) return false;
    if (slash == std::string::npos) break;
  }
  return IsDirectory(dir);
}

bool WriteRegularFile(const std::string& path, std::string_view bytes, bool create_new) {
  // O_NONBLOCK: opening a FIFO without a reader fails instead of waiting for one.
  // A new file is made only where nothing is, not even a dangling link.
  int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NONBLOCK;
  flags |= create_new ? (O_EXCL | O_NOFOLLOW) : O_TRUNC;
  FileDescriptor file(::open(path.c_str(), flags, 0666));
  struct stat info {};
  if (file.Get() < 0 || ::fstat(file.Get(), &info) != 0 || !S_ISREG(info.st_mode)) return false;
  bool written = true;
  while (!bytes.empty()) {
    ssize_t n = ::write(file.Get(), bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      written = false;
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  written = file.Close() && written;
  if (!written && create_new) {
    int error = errno;
    ::unlink(path.c_str());  // ours alone: a half-written new file helps nobody
    errno = error;
  }
  return written;
}

bool NothingAt(const std::string& path) {
  struct stat info {};
  return lstat(path.c_str(), &info) != 0 && errno == ENOENT;
}

}  // namespace castavel
