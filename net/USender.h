// The UDP messenger: a small datagram endpoint on the main thread that receives the
// player's reports and sends single datagrams; and the process trace built on it.
//
// Threads: everything, OnDatagram included, runs on the thread that owns the event
// loop (the main thread); a messenger without a loop is used by one thread at a time.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "config/URoot.h"

namespace castavel {

class TEventLoop;

// One received datagram.
struct TSenderItem {
  std::string Host;  // the sender's IPv4 address, dotted decimal
  std::string Port;  // the sender's UDP port, decimal
  std::string Data;  // the bytes received, unchanged (may be empty)
};

// Owns its socket (non-blocking, close-on-exec). Borrows the event loop, which must
// outlive the messenger; with no loop nothing is watched and the owner calls
// HandleReadable() itself.
class TSender : public TRoot {
 public:
  using DatagramEvent = std::function<void(TSender& sender, const TSenderItem& item)>;

  explicit TSender(uint16_t default_port, TEventLoop* loop = nullptr);
  ~TSender() override;  // clears OnDatagram, then closes

  // Closes, then binds a new UDP socket to 0.0.0.0:`port` (0 means DefaultPort) and
  // watches it on the loop. On failure LastError becomes -1, LastOsError says why
  // and it stays closed.
  void Open(uint16_t port);
  // Unwatches and closes the socket when one is held; harmless otherwise.
  void Close();
  // Sends `data` as one datagram to the dotted IPv4 `host` (never resolved as a name)
  // and `port` (taken modulo 65536). Does nothing unless opened. A send that hands
  // over fewer bytes than `data` holds, or fails, sets LastErrorText to "NOT ALL".
  void SendTo(const std::string& host, int port, const std::string& data);
  // SendTo(PeerHost, PeerPort read as a decimal integer, or 19800 when it is not one, data).
  void Send(const std::string& data);

  // Local time now as "yyyy-MM-dd HH:nn:ss" (hour 00 to 23).
  static std::string NowText();

  // The drain step, run once per readiness of the socket: fires OnDatagram once per
  // waiting datagram, in arrival order, each with its own sender; when nothing could
  // be read, once with empty Data, Host "0.0.0.0" and Port "0".
  void HandleReadable();
  // Fires OnDatagram(*this, item) when it is set.
  void NotifyReceived(const TSenderItem& item);

  bool Opened() const { return opened_; }
  int SocketHandle() const { return socket_; }  // -1 when none

  uint16_t DefaultPort;
  int32_t LastError = 0;      // -1 after a failed Open; never reset
  int LastOsError = 0;        // errno of the last failed Open
  std::string LastErrorText;  // "NOT ALL" after a short or failed send; never cleared
  DatagramEvent OnDatagram;
  std::string PeerPort;  // used by Send
  std::string PeerHost;  // used by Send

 private:
  int socket_ = -1;
  bool opened_ = false;
  TEventLoop* loop_;  // borrowed, may be null
  int watch_id_ = -1;
};

// The process trace: made first thing by the entry and stopped last. Construction
// sends "<!>\r\n" from a messenger on a port the OS picks to 127.0.0.1:19800; Stop()
// (or destruction) sends "[<executable file name>] stop @ <NowText>\r\n" exactly once.
// Owns its messenger; used by the main thread only.
class TProcessTrace {
 public:
  TProcessTrace();
  // For tests: the same, to another peer.
  TProcessTrace(std::string peer_host, std::string peer_port);
  ~TProcessTrace();  // Stop()
  TProcessTrace(const TProcessTrace&) = delete;
  TProcessTrace& operator=(const TProcessTrace&) = delete;

  // Sends the stop line the first time and closes the messenger; later calls do nothing.
  void Stop();
  // The stop line's text, built from AppFileName and NowText.
  static std::string StopLine();

  TSender& TraceSender() { return *sender_; }

 private:
  std::unique_ptr<TSender> sender_;
  bool stopped_ = false;
};

}  // namespace castavel
