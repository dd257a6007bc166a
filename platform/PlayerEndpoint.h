// The player's endpoint: a Unix-domain SOCK_SEQPACKET socket at
// <runtime dir>/<window class> through which the service finds the running player
// (its process id) and sends it commands, one text record per message.
//
// Service side: FindPlayerWindow and PostPlayerMessage. Player side:
// TPlayerEndpointServer, plus SendPlayerUrl for a second start that hands its url to
// the player already running. Every descriptor is close-on-exec, no call raises
// SIGPIPE and every wait is bounded.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace castavel {

// One record as the player understands it: a window message "3038 1 1\n" or the
// player's own url hand-over "open <url>\n" (the url in UTF-8, any bytes but NUL).
struct TPlayerRecord {
  enum class TKind { Message, Open };
  TKind Kind = TKind::Message;
  uint32_t Message = 0;
  uint32_t WParam = 0;
  uint32_t LParam = 0;
  std::string Url;
};

// Longest url that SendPlayerUrl hands over.
inline constexpr std::size_t kMaxPlayerUrl = 60 * 1024;

// "<message> <wparam> <lparam>\n" in decimal.
std::string FormatPlayerMessage(uint32_t message, uint32_t wparam, uint32_t lparam);
// The record in data, or nullopt when it is not one of the two forms exactly
// (decimal without sign or leading blanks, single blanks, one final "\n").
std::optional<TPlayerRecord> ParsePlayerRecord(std::string_view data);

// <runtime dir>/<class_name>, or nullopt without a runtime directory or when the
// path does not fit a socket address.
std::optional<std::string> PlayerEndpointPath(const std::string& class_name);

// Process id of the player serving the endpoint named class_name, 0 when none
// answers. Thread safe.
uint32_t FindPlayerWindow(const std::string& class_name);

// The process id of the player behind `handle` (0 when none): the handle itself on
// Linux, the window's process on Windows.
uint32_t PlayerProcessId(uint32_t handle);

// Sends one message record to the player serving class_name, only when that
// player's process id is handle (so a command never reaches a different player
// that took the endpoint meanwhile). Fire and forget. Thread safe.
void PostPlayerMessage(const std::string& class_name, uint32_t handle, uint32_t message,
                       uint32_t wparam, uint32_t lparam);

// Hands url to the player serving class_name and waits (bounded) for its
// acknowledgement. True only when the player took the url. Thread safe.
bool SendPlayerUrl(const std::string& class_name, const std::string& url);

// The player's side of the endpoint. Listen() binds the socket file (replacing one
// left by a dead player, never one that a live player serves); Drain() accepts
// connections from the same user id and reads their records; Close() and the
// destructor remove the socket file when it is still the one this object bound.
// Not thread safe: one thread polls Handle(), calls Drain() and receives OnRecord.
class TPlayerEndpointServer {
 public:
  enum class TListenResult { Listening, InUse, Failed };

  explicit TPlayerEndpointServer(std::string path);
  ~TPlayerEndpointServer();
  TPlayerEndpointServer(const TPlayerEndpointServer&) = delete;
  TPlayerEndpointServer& operator=(const TPlayerEndpointServer&) = delete;

  // InUse: a live process serves the path. Failed: see LastError().
  TListenResult Listen();
  void Close();

  // Readable when Drain() has work; -1 while not listening.
  int Handle() const { return epoll_fd_; }
  // Accepts and reads whatever is pending without blocking; fires OnRecord for each
  // record understood. An Open record is answered: taken when OnRecord returns true,
  // refused otherwise (also when OnRecord is not set).
  void Drain();

  const std::string& Path() const { return path_; }
  // errno of the last failure of Listen().
  int LastError() const { return last_error_; }

  std::function<bool(const TPlayerRecord&)> OnRecord;

 private:
  bool BindAndListen();
  void Accept();
  void ReadConnection(int fd);
  void DropConnection(int fd);

  std::string path_;
  int listen_fd_ = -1;   // owned
  int epoll_fd_ = -1;    // owned; watches listen_fd_ and connections_
  std::vector<int> connections_;  // owned, oldest first
  std::vector<char> buffer_;       // one record at a time
  uint64_t bound_dev_ = 0;  // identity of the socket file this object created
  uint64_t bound_ino_ = 0;
  int last_error_ = 0;
};

}  // namespace castavel
