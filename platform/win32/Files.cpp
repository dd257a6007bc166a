/*
 * Implements the platform file functions on Win32. UTF-8 paths are converted for the wide APIs,
 * and Win32 error codes become errno values through ErrnoOf. Every open goes through FileHandle,
 * which closes the handle on each return path. Reads and writes refuse anything that GetFileType
 * does not report as a disk file.
 */
#include "platform/Files.h"

#include <windows.h>

#include <cerrno>
#include <cstdint>

#include "platform/TextCodec.h"

namespace castavel {
namespace {

std::wstring Wide(const std::string& utf8) {
  std::u16string wide = Utf8ToWide(utf8);
  return std::wstring(wide.begin(), wide.end());
}

// Any code not listed becomes EIO.
int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: return EACCES;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS: return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL: return ENOSPC;
  }
  return EIO;
}

class FileHandle {
 public:
  explicit FileHandle(HANDLE handle) : handle_(handle) {}
  ~FileHandle() { Close(); }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  HANDLE Get() const { return handle_; }
  bool Valid() const { return handle_ != INVALID_HANDLE_VALUE; }
  // Clears the handle before closing, so a later Close or the destructor does nothing, and it
  // returns true when the handle was already closed.
  bool Close() {
    HANDLE handle = handle_;
    handle_ = INVALID_HANDLE_VALUE;
    return handle == INVALID_HANDLE_VALUE || CloseHandle(handle);
  }

 private:
  HANDLE handle_;
};

bool IsRegular(HANDLE file) { return GetFileType(file) == FILE_TYPE_DISK; }

}  // namespace

// error is set only on Unreadable; NotRegular and TooLarge leave it as it was, and bytes is
// touched only once the size check passes.
TFileReadResult ReadRegularFile(const std::string& path, size_t max_bytes, std::string& bytes, int& error) {
  FileHandle file(CreateFileW(Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    error = ErrnoOf(GetLastError());
    return TFileReadResult::Unreadable;
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (!IsRegular(file.Get()) || !GetFileInformationByHandle(file.Get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return TFileReadResult::NotRegular;
  uint64_t size = (static_cast<uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow;
  if (size > max_bytes) return TFileReadResult::TooLarge;
  bytes.clear();
  char buffer[16384];
  for (;;) {
    DWORD n = 0;
    if (!ReadFile(file.Get(), buffer, sizeof buffer, &n, nullptr)) {
      error = ErrnoOf(GetLastError());
      return TFileReadResult::Unreadable;
    }
    if (n == 0) return TFileReadResult::Read;
    bytes.append(buffer, n);
    // For example, with max_bytes 100, a file of 90 bytes that reaches 120 before the end is
    // dropped rather than returned cut short.
    if (bytes.size() > max_bytes) {  // it grew while being read
      bytes.clear();
      return TFileReadResult::TooLarge;
    }
  }
}

bool IsDirectory(const std::string& path) {
  DWORD attributes = GetFileAttributesW(Wide(path).c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

bool MakeDirectories(const std::string& dir) {
  if (IsDirectory(dir)) return true;
  // Past a drive ("C:\") or a share's name ("\\server\share\"), which cannot be made.
  size_t from = 1;
  // For "C:\a\b" the first prefix tried is "C:\a", then the whole path, since substr with npos
  // keeps everything.
  if (dir.size() >= 2 && dir[1] == ':') from = 3;
  for (size_t slash = dir.find_first_of("\\/", from);; slash = dir.find_first_of("\\/", slash + 1)) {
    std::string prefix = dir.substr(0, slash);
    // A level that exists but cannot be made, such as one refused with access denied, is passed
    // over; the final IsDirectory check decides the result.
    if (!prefix.empty() && !IsDirectory(prefix) && !CreateDirectoryW(Wide(prefix).c_str(), nullptr) &&
        GetLastError() != ERROR_ALREADY_EXISTS && GetLastError() != ERROR_ACCESS_DENIED)
      return false;
    if (slash == std::string::npos) break;
  }
  return IsDirectory(dir);
}

bool WriteRegularFile(const std::string& path, std::string_view bytes, bool create_new) {
  std::wstring wide = Wide(path);
  FileHandle file(CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr,
                              create_new ? CREATE_NEW : CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.Valid()) {
    errno = ErrnoOf(GetLastError());
    return false;
  }
  if (!IsRegular(file.Get())) return false;
  bool written = true;
  while (!bytes.empty()) {
    DWORD n = 0;
    // WriteFile takes a DWORD count, so large views go in 1 GiB pieces, and a zero-byte write ends
    // the loop instead of repeating forever.
    DWORD piece = bytes.size() > 1u << 30 ? 1u << 30 : static_cast<DWORD>(bytes.size());
    if (!WriteFile(file.Get(), bytes.data(), piece, &n, nullptr) || n == 0) {
      errno = ErrnoOf(GetLastError());
      written = false;
      break;
    }
    bytes.remove_prefix(n);
  }
  // A failing close also counts as a failed write.
  written = file.Close() && written;
  // Only a file this call created is deleted; with create_new false the replaced file stays as far
  // as it was written.
  if (!written && create_new) {
    int error = errno;
    DeleteFileW(wide.c_str());  // ours alone: a half-written new file helps nobody
    errno = error;
  }
  return written;
}

// True only when the lookup fails with not found; any other failure, such as access denied, counts
// as something being there.
bool NothingAt(const std::string& path) {
  if (GetFileAttributesW(Wide(path).c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD error = GetLastError();
  return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND;
}

}  // namespace castavel
