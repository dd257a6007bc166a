// What the Windows player's tests need of Windows: programs started with an exact
// argument list and their stderr kept, files by wide names, the reports read on UDP
// 127.0.0.1:9527 and the service asked over HTTP on TCP 9527, with bounded waits.
#pragma once

#include <winsock2.h>
#include <windows.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace castavel::wintest {

// Wine starts programs and GStreamer slowly on a busy machine; every wait is this
// generous and ends as soon as its condition holds.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::seconds(30);

// The command-line form of one argument that CommandLineToArgvW gives back unchanged.
inline std::wstring QuoteArgument(const std::wstring& argument) {
  if (!argument.empty() && argument.find_first_of(L" \t\n\v\"") == std::wstring::npos)
    return argument;
  std::wstring quoted = L"\"";
  size_t backslashes = 0;
  for (wchar_t c : argument) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    quoted.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
    backslashes = 0;
    quoted.push_back(c);
  }
  quoted.append(backslashes * 2, L'\\');
  quoted.push_back(L'"');
  return quoted;
}

// A build path as Windows names it under wine ("/a/b" is "Z:\a\b").
inline std::wstring HostPath(const char* path) {
  std::wstring out = L"Z:";
  for (const char* p = path; *p != '\0'; ++p)
    out.push_back(*p == '/' ? L'\\' : static_cast<wchar_t>(*p));
  return out;
}

inline bool WriteWholeFile(const std::wstring& path, const std::string& bytes) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return false;
  DWORD written = 0;
  bool ok = WriteFile(file, bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr) &&
            written == bytes.size();
  CloseHandle(file);
  return ok;
}

inline std::string ReadWholeFile(const std::wstring& path) {
  HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string bytes;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(file, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  CloseHandle(file);
  return bytes;
}

// ASCII text as wide text and back (test paths and urls are ASCII unless a test
// says otherwise).
inline std::wstring Wide(const std::string& ascii) { return {ascii.begin(), ascii.end()}; }
inline std::string Narrow(const std::wstring& ascii) {
  std::string out;
  for (wchar_t c : ascii) out.push_back(c < 0x80 ? static_cast<char>(c) : '?');
  return out;
}

inline std::string Utf8(const std::wstring& text) {
  if (text.empty()) return {};
  int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0,
                              nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n,
                      nullptr, nullptr);
  return out;
}

inline std::string PercentEncode(const std::string& text) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : text) {
    if ((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '-' ||
        c == '.' || c == '_') {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 15]);
    }
  }
  return out;
}

// Checks condition every 50 ms until it holds or the bound has passed.
inline bool WaitUntil(const std::function<bool()>& condition,
                      std::chrono::milliseconds timeout = kPatience) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

// One GET of target on 127.0.0.1:9527, each wait bounded; the body, or "" when
// nothing answered. Winsock must be started.
inline std::string HttpBody(const std::string& target) {
  SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (s == INVALID_SOCKET) return {};
  DWORD limit_ms = 10000;
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
  setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char*>(&limit_ms), sizeof limit_ms);
  sockaddr_in to {};
  to.sin_family = AF_INET;
  to.sin_port = htons(9527);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  std::string answer;
  if (connect(s, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
    std::string request = "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(s, request.data(), static_cast<int>(request.size()), 0);
    char buffer[4096];
    for (int n; (n = recv(s, buffer, sizeof buffer, 0)) > 0;)
      answer.append(buffer, static_cast<size_t>(n));
  }
  closesocket(s);
  size_t body = answer.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : answer.substr(body + 4);
}

// A started program; killed, if still running, when the object goes.
class TProcess {
 public:
  TProcess() = default;
  TProcess(TProcess&& other) noexcept : info_(other.info_) { other.info_ = {}; }
  TProcess& operator=(TProcess&& other) noexcept {
    std::swap(info_, other.info_);
    return *this;
  }
  TProcess(const TProcess&) = delete;
  ~TProcess() {
    if (info_.hProcess == nullptr) return;
    if (WaitForSingleObject(info_.hProcess, 0) == WAIT_TIMEOUT) {
      TerminateProcess(info_.hProcess, 99);
      WaitForSingleObject(info_.hProcess, 5000);
    }
    CloseHandle(info_.hProcess);
  }

  // program with exactly `arguments`, stderr into stderr_path, in folder (the
  // caller's own when empty), asked to show its first window as `show`.
  static TProcess Start(const std::wstring& program, const std::vector<std::wstring>& arguments,
                        const std::wstring& stderr_path, const std::wstring& folder = {},
                        WORD show = SW_SHOWDEFAULT) {
    TProcess process;
    std::wstring line = QuoteArgument(program);
    for (const std::wstring& argument : arguments) line += L" " + QuoteArgument(argument);
    SECURITY_ATTRIBUTES inherit {sizeof inherit, nullptr, TRUE};
    HANDLE errors = CreateFileW(stderr_path.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    STARTUPINFOW startup {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES | STARTF_USESHOWWINDOW;
    startup.wShowWindow = show;
    startup.hStdInput = nullptr;
    startup.hStdOutput = errors;
    startup.hStdError = errors;
    BOOL started =
        CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr,
                       folder.empty() ? nullptr : folder.c_str(), &startup, &process.info_);
    EXPECT_TRUE(started) << "CreateProcessW " << GetLastError();
    if (errors != INVALID_HANDLE_VALUE) CloseHandle(errors);
    if (started)
      CloseHandle(process.info_.hThread);
    else
      process.info_ = {};
    return process;
  }

  // A process this one did not start, by its id (for waiting and ending it).
  static TProcess Open(DWORD id) {
    TProcess process;
    process.info_.hProcess =
        OpenProcess(SYNCHRONIZE | PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    process.info_.dwProcessId = process.info_.hProcess != nullptr ? id : 0;
    return process;
  }

  bool Started() const { return info_.hProcess != nullptr; }
  DWORD Id() const { return info_.dwProcessId; }
  // The exit code, or -1 when it still runs after timeout.
  long WaitExit(std::chrono::milliseconds timeout = kPatience) const {
    if (info_.hProcess == nullptr) return -1;
    if (WaitForSingleObject(info_.hProcess, static_cast<DWORD>(timeout.count())) != WAIT_OBJECT_0)
      return -1;
    DWORD code = 0;
    GetExitCodeProcess(info_.hProcess, &code);
    return static_cast<long>(code);
  }
  void Kill() const {
    if (info_.hProcess != nullptr) TerminateProcess(info_.hProcess, 99);
  }

 private:
  PROCESS_INFORMATION info_ {};
};

// The id of the process whose window of class `window_class` comes first, 0 when none.
inline DWORD WindowOwner(const wchar_t* window_class) {
  HWND window = FindWindowW(window_class, nullptr);
  if (window == nullptr) return 0;
  DWORD id = 0;
  GetWindowThreadProcessId(window, &id);
  return id;
}

// Reads the datagrams sent to 127.0.0.1:9527 and waits for wanted ones in order.
class TReportReader {
 public:
  TReportReader() {
    WSADATA data;
    started_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
    socket_ = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons(9527);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bound_ = socket_ != INVALID_SOCKET &&
             bind(socket_, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
  }
  ~TReportReader() {
    if (socket_ != INVALID_SOCKET) closesocket(socket_);
    if (started_) WSACleanup();
  }
  TReportReader(const TReportReader&) = delete;
  TReportReader& operator=(const TReportReader&) = delete;

  bool Bound() const { return bound_; }

  // Waits for `wanted` (bytes as on the wire) after the report last waited for.
  bool Wait(const std::string& wanted, std::chrono::milliseconds timeout = kPatience) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      for (; cursor_ < reports_.size(); ++cursor_) {
        if (reports_[cursor_] == wanted) {
          ++cursor_;
          return true;
        }
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      fd_set readable;
      FD_ZERO(&readable);
      FD_SET(socket_, &readable);
      timeval wait {static_cast<long>(left.count() / 1000),
                    static_cast<long>(left.count() % 1000 * 1000)};
      if (select(0, &readable, nullptr, nullptr, &wait) != 1) continue;
      char buffer[65536];
      int n = recv(socket_, buffer, sizeof buffer, 0);
      if (n >= 0) reports_.emplace_back(buffer, n);
    }
  }

  size_t Count() const { return reports_.size(); }
  // Every report from index `from` on, each in brackets, for messages and checks.
  std::string From(size_t from) const {
    std::string all;
    for (size_t i = from; i < reports_.size(); ++i) all += "[" + reports_[i] + "]";
    return all;
  }

 private:
  bool started_ = false;
  SOCKET socket_ = INVALID_SOCKET;
  bool bound_ = false;
  std::vector<std::string> reports_;
  size_t cursor_ = 0;
};

}  // namespace castavel::wintest
