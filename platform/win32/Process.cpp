// CreateProcessW without a shell: the argument is quoted by the rules that
// CommandLineToArgvW (and the C runtime) undo, so the program's one argument is the
// text exactly. The child inherits no handle but the standard ones it is given.
#include "platform/Process.h"

#include <windows.h>
#include <objbase.h>
#include <shellapi.h>

#include <cerrno>
#include <vector>

#include "platform/TextCodec.h"

namespace castavel {
namespace {

std::wstring Wide(const std::string& ansi) {
  std::u16string wide = AnsiToWide(ansi);
  return std::wstring(wide.begin(), wide.end());
}

int ErrnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME: return ENOENT;
    case ERROR_ACCESS_DENIED: return EACCES;
    case ERROR_BAD_EXE_FORMAT:
    case ERROR_EXE_MACHINE_TYPE_MISMATCH: return ENOEXEC;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY: return ENOMEM;
  }
  return EIO;
}

// Backslashes are literal except before a quote, where each pair gives one; a quote
// is escaped by one more backslash. The whole argument is quoted.
std::wstring QuoteArgument(const std::wstring& argument) {
  std::wstring quoted = L"\"";
  for (size_t i = 0;; ++i) {
    size_t backslashes = 0;
    while (i < argument.size() && argument[i] == L'\\') {
      ++backslashes;
      ++i;
    }
    if (i == argument.size()) {
      quoted.append(backslashes * 2, L'\\');
      break;
    }
    if (argument[i] == L'"') {
      quoted.append(backslashes * 2 + 1, L'\\');
    } else {
      quoted.append(backslashes, L'\\');
    }
    quoted += argument[i];
  }
  quoted += L'"';
  return quoted;
}

// An inheritable handle on "NUL", or on a duplicate of this process's standard error.
HANDLE InheritableNull(DWORD access) {
  SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
  return CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0, nullptr);
}

HANDLE InheritableStandardError() {
  HANDLE own = GetStdHandle(STD_ERROR_HANDLE);
  HANDLE copy = nullptr;
  if (own == nullptr || own == INVALID_HANDLE_VALUE ||
      !DuplicateHandle(GetCurrentProcess(), own, GetCurrentProcess(), &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return InheritableNull(GENERIC_WRITE);
  return copy;
}

}  // namespace

bool StartProgram(const std::string& program, const std::string& argument, TChildStderr child_stderr) {
  if (program.find('\0') != std::string::npos || argument.find('\0') != std::string::npos) {
    errno = EINVAL;
    return false;
  }
  std::wstring application = Wide(program);
  std::wstring command_line = QuoteArgument(application) + L" " + QuoteArgument(Wide(argument));
  const bool searched = application.find_first_of(L"\\/") == std::wstring::npos;

  // Standard handles: input and output on NUL, error on NUL or ours; nothing else.
  HANDLE handles[3] = {InheritableNull(GENERIC_READ), InheritableNull(GENERIC_WRITE),
                       child_stderr == TChildStderr::Shared ? InheritableStandardError()
                                                            : InheritableNull(GENERIC_WRITE)};
  auto close_handles = [&] {
    for (HANDLE& handle : handles)
      if (handle != INVALID_HANDLE_VALUE && handle != nullptr) CloseHandle(handle);
  };
  bool with_handles = true;
  for (HANDLE handle : handles) with_handles &= handle != INVALID_HANDLE_VALUE && handle != nullptr;

  STARTUPINFOEXW startup{};
  startup.StartupInfo.cb = sizeof startup;
  std::vector<char> attributes;
  if (with_handles) {
    SIZE_T size = 0;
    InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    attributes.resize(size);
    auto* list = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attributes.data());
    with_handles = InitializeProcThreadAttributeList(list, 1, 0, &size) &&
                   UpdateProcThreadAttribute(list, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles, sizeof handles,
                                             nullptr, nullptr);
    if (with_handles) {
      startup.lpAttributeList = list;
      startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
      startup.StartupInfo.hStdInput = handles[0];
      startup.StartupInfo.hStdOutput = handles[1];
      startup.StartupInfo.hStdError = handles[2];
    }
  }
  PROCESS_INFORMATION process{};
  // Its own process group and no console of ours, as a started program on Linux gets
  // its own session: a Ctrl-C meant for the service never reaches it.
  DWORD flags = CREATE_NEW_PROCESS_GROUP | DETACHED_PROCESS | CREATE_UNICODE_ENVIRONMENT |
                (with_handles ? EXTENDED_STARTUPINFO_PRESENT : 0);
  BOOL started = CreateProcessW(searched ? nullptr : application.c_str(), command_line.data(), nullptr, nullptr,
                                with_handles, flags, nullptr, nullptr, &startup.StartupInfo, &process);
  DWORD error = GetLastError();
  if (startup.lpAttributeList) DeleteProcThreadAttributeList(startup.lpAttributeList);
  close_handles();
  if (!started) {
    errno = ErrnoOf(error);
    return false;
  }
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  return true;
}

void OpenInBrowser(const std::string& url) {
  // The shell's handlers may be COM objects.
  HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  ShellExecuteW(nullptr, L"open", Wide(url).c_str(), nullptr, nullptr, SW_HIDE);
  if (SUCCEEDED(com)) CoUninitialize();
}

std::unique_ptr<TProcessExitWatch> TProcessExitWatch::Open(uint32_t pid) {
  HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, pid);
  if (!process) {
    errno = ErrnoOf(GetLastError());
    return nullptr;
  }
  return std::unique_ptr<TProcessExitWatch>(
      new TProcessExitWatch(static_cast<int>(reinterpret_cast<intptr_t>(process)), pid));
}

TProcessExitWatch::~TProcessExitWatch() {
  if (fd_ >= 0) CloseHandle(reinterpret_cast<HANDLE>(static_cast<intptr_t>(fd_)));
}

}  // namespace castavel
