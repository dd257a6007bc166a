// Socket components: I/O on one socket (TBaseSocket and its address-aware and
// connected descendants), a connected UDP sender, and a threaded TCP server socket
// that serves every accepted connection on a pooled worker thread.
//
// Threads: a socket object is used by one thread at a time and fires its events on
// the thread that called the operation. The server socket is the exception: its
// owner thread constructs, configures, opens, closes and destroys it; Close may also
// be called from its own listener and worker threads (from OnAccept or OnError), and
// Active() and Listening() may be read from any thread.
//
// Descriptors are opened close-on-exec, and sends never raise SIGPIPE.
#pragma once

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "platform/MemoryStream.h"

namespace castavel {

class TBaseSocket;
class TCustomWinSocket;
class TCustomServerSocket;
class TServerSocketThread;
class TClientSocketThread;

// Raised only where a socket library must be started or released; Linux needs neither,
// so nothing in this unit raises it.
class ESocketError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

enum TServerSocketBlockMode : std::uint8_t { bmBlocking = 0, bmNonBlocking = 1, bmThreadBlocking = 2 };
// bmBlocking or bmNonBlocking; bmThreadBlocking is only meaningful to a server socket
// and counts as bmBlocking anywhere else.
using TSocketBlockMode = TServerSocketBlockMode;

// Opened as SOCK_STREAM, SOCK_DGRAM, SOCK_RAW, SOCK_RDM, SOCK_SEQPACKET.
enum TSocketKind : std::uint8_t { skStream = 0, skDatagram = 1, skRaw = 2, skRdm = 3, skSeqPacket = 4 };

using TSocketHost = std::string;  // 8-bit text
using TSocketPort = std::string;  // service name or decimal number

using TSocketNotifyEvent = std::function<void(TBaseSocket& sender)>;
// The handler may change `len`; see OnReceive and OnSend.
using TSocketDataEvent = std::function<void(TBaseSocket& sender, const void* buf, int& len)>;
// `socket_error` is the errno of the failed call; a value stored back is ignored.
using TSocketErrorEvent = std::function<void(TBaseSocket& sender, int& socket_error)>;
using TSocketAcceptEvent = std::function<void(TCustomServerSocket& sender, TCustomWinSocket& client)>;
// Fired on the listener thread when the pool needs a new worker. A handler may store a
// worker made for `listener` (a TClientSocketThread or a subclass) in `client_socket_thread`;
// when it stores none, or one made for another listener, a plain worker is made.
using TGetThreadEvent = std::function<void(TCustomServerSocket& sender, TServerSocketThread& listener,
                                           std::unique_ptr<TClientSocketThread>& client_socket_thread)>;

// Result of TBaseSocket::ReadLineBounded: the line without its terminator (or what was
// gathered before the read stopped) and why it stopped.
struct ReadLineResult {
  enum class Status { Complete, PeerClosed, TooLong, TimedOut, Error };
  std::string line;
  Status status = Status::Error;
};

// One socket handle with its state, byte counters, events and I/O operations. Every
// socket call's -1 fires OnError with errno and reaches the caller unchanged; 0 from a
// receive means the peer has closed. Not thread safe.
class TBaseSocket {
 public:
  TBaseSocket();
  virtual ~TBaseSocket();
  TBaseSocket(const TBaseSocket&) = delete;
  TBaseSocket& operator=(const TBaseSocket&) = delete;

  // Creates the handle when there is none; OnCreateHandle fires when it succeeded.
  virtual void Open();
  // Closes the handle when there is one; OnDestroyHandle fires afterwards.
  virtual void Close();

  bool Active() const { return active_.load(std::memory_order_acquire); }
  void SetActive(bool value);  // true opens, false closes
  int SocketHandle() const { return handle_.load(std::memory_order_acquire); }  // -1 when none

  // Writing a different value closes the socket first; it takes effect at the next Open.
  TSocketBlockMode BlockMode() const { return block_mode_; }
  void SetBlockMode(TSocketBlockMode value);
  int AddressFamily() const { return address_family_; }  // AF_* value
  void SetAddressFamily(int value);
  TSocketKind Kind() const { return kind_; }
  void SetKind(TSocketKind value);
  std::uint16_t Protocol() const { return protocol_; }
  void SetProtocol(std::uint16_t value);

  // Bytes received and sent since the last Open.
  int BytesReceived() const { return bytes_received_; }
  int BytesSent() const { return bytes_sent_; }

  // Copies up to `size` waiting bytes without consuming them; waits like a receive.
  int Peek(void* buffer, int size);
  // One receive; OnReceive sees every result other than -1.
  int Receive(void* buffer, int size, int flags = 0);
  // The bytes up to the first `terminator` in the stream, without it. Peeks at most 511
  // bytes at a time and consumes only the line and its terminator, also when the
  // terminator is split between two peeks. Returns what it gathered when the peer closes
  // or a call fails. No bound on length or time: see ReadLineBounded.
  std::string ReadLine(std::string_view terminator);
  // ReadLine that waits for each peek no later than `deadline` and gives up (TooLong)
  // once more than `max_bytes` bytes belong to the line.
  ReadLineResult ReadLineBounded(std::string_view terminator, size_t max_bytes,
                                 std::chrono::steady_clock::time_point deadline);
  // Waits for the asked conditions (a null pointer is not asked); a negative timeout
  // waits without limit. True when an asked condition holds; answers are written only
  // for the asked conditions, and only when the socket is active.
  bool Poll(bool* readable, bool* writable, bool* exception, int timeout_ms);
  // True when at least one byte can be read now; false on time-out, closed peer or error.
  bool WaitReadable(int timeout_ms);
  // WaitReadable that never waits past `deadline`.
  bool WaitReadableUntil(int timeout_ms, std::chrono::steady_clock::time_point deadline);
  // One send after OnSend has seen (and may have changed) the length.
  int Send(const void* buffer, int size, int flags = 0);
  int SendText(std::string_view text);
  // Sends the stream from its position to its end, 512 bytes per Send, stopping at the
  // first failed or short Send. A null stream sends nothing.
  void SendFromStream(TMemoryStream* stream);
  // Bounds each blocking send (SO_SNDTIMEO); a send that times out returns what it
  // handed over, or -1. False when the socket is not active or the option fails.
  bool SetSendTimeout(int timeout_ms);

  // Returns `result`; -1 fires OnError with errno first.
  virtual int CheckResult(int result);

  TSocketNotifyEvent OnCreateHandle;
  TSocketNotifyEvent OnDestroyHandle;
  TSocketErrorEvent OnError;
  // After every receive that did not fail; the changed length is counted and returned.
  TSocketDataEvent OnReceive;
  // Before every send; the changed length is what is handed to the platform.
  TSocketDataEvent OnSend;

 protected:
  virtual void NotifyReceived(const void* buffer, int& length);
  virtual void NotifySending(const void* buffer, int& length);
  virtual void NotifyHandleCreated();
  virtual void NotifyHandleDestroyed();
  // Fires OnError with errno.
  virtual void ReportLastError();
  // Fires OnError with `error`.
  void ReportError(int error);

 private:
  friend class TCustomServerSocket;  // fills in accepted connections

  std::atomic<bool> active_{false};
  TSocketBlockMode block_mode_ = bmBlocking;
  int bytes_received_ = 0;
  int bytes_sent_ = 0;
  int address_family_ = 0;  // AF_UNSPEC
  std::uint16_t protocol_ = 0;
  std::atomic<int> handle_{-1};  // owned while not -1
  TSocketKind kind_ = skStream;
};

// Adds the local and remote host and port texts (IPv4), address building and bind.
class TCustomSocket : public TBaseSocket {
 public:
  TCustomSocket();

  // Writing a different value closes the socket first; it takes effect at the next Open.
  const TSocketHost& LocalHost() const { return local_host_; }
  void SetLocalHost(std::string value);
  const TSocketPort& LocalPort() const { return local_port_; }
  void SetLocalPort(std::string value);
  const TSocketHost& RemoteHost() const { return remote_host_; }
  void SetRemoteHost(std::string value);
  const TSocketPort& RemotePort() const { return remote_port_; }
  void SetRemotePort(std::string value);

  // "0.0.0.0" for an empty text, a dotted IPv4 text unchanged, otherwise the first IPv4
  // address of the name; "" when the name does not resolve. Thread safe.
  static std::string ResolveHost(std::string_view host);
  // 0 for an empty text, a service name's port, else a decimal number 0..65535;
  // -1 when the text is none of these. Thread safe.
  static int ResolvePort(std::string_view port);
  // Fills an IPv4 address; a host that does not resolve gives 255.255.255.255. False
  // (address untouched) when the port text is not a port. Thread safe.
  static bool MakeAddress(std::string_view host, std::string_view port, sockaddr_in& address);
  // Binds to LocalHost:LocalPort; false when inactive, the port text is not a port
  // (OnError with EINVAL) or bind fails.
  bool BindLocal();
  // The port the handle is bound to (useful after binding port "0"); -1 when none.
  int BoundPort() const;

 private:
  TSocketHost local_host_;
  TSocketPort local_port_;
  TSocketHost remote_host_;
  TSocketPort remote_port_;
};

// A connected socket: Open connects to RemoteHost:RemotePort, Close shuts a connected
// socket down before closing it. Also the object of every accepted TCP connection,
// owned by the worker that accepted it.
class TCustomWinSocket : public TCustomSocket {
 public:
  TCustomWinSocket();
  ~TCustomWinSocket() override;

  void Open() override;
  void Close() override;
  bool Connected() const { return connected_; }
  // Ends the sending direction only (the peer reads end-of-stream); reading goes on.
  // False when not connected or the call fails.
  bool FinishSending();

  TSocketNotifyEvent OnConnect;     // after a successful connect in Open
  TSocketNotifyEvent OnDisconnect;  // in Close, after the shutdown, before the close

 protected:
  virtual void NotifyConnected();
  virtual void NotifyDisconnected();

 private:
  friend class TCustomServerSocket;
  bool connected_ = false;
};

// A connected datagram socket: each Send or SendText is one datagram to
// RemoteHost:RemotePort. Never bound explicitly; LocalHost and LocalPort are unused.
class TUdpSocket : public TCustomWinSocket {
 public:
  TUdpSocket();
};

// A listening TCP socket. In bmThreadBlocking (the default) Open starts a listener thread
// that wakes pooled worker threads (at most 10, reused); a worker accepts one connection,
// fires OnAccept on its own thread with a connection object that it owns, and frees it
// (shut down and closed) when the handler returns. In the other modes Open only binds and
// listens.
//
// Close ends the listener's wait at once. Called on the owner thread it then waits up to
// ShutdownGrace for running OnAccept handlers, shuts their connections down so that their
// blocked reads return, and joins every thread. Called on one of the server's own threads
// (inside OnAccept or OnError) it only requests the stop; the owner joins those threads at
// its next Open or Close, or in the destructor. The server socket must not be destroyed
// on one of its own threads.
//
// Only a failed socket, bind or listen leaves the server not listening; a failed accept
// fires OnError on the worker (Listening() still true) and the server goes on.
class TCustomServerSocket : public TCustomSocket {
 public:
  TCustomServerSocket();
  ~TCustomServerSocket() override;

  void Open() override;
  void Close() override;
  bool Listening() const { return listening_.load(std::memory_order_acquire); }

  // Writing a different value closes the socket first.
  TServerSocketBlockMode BlockMode() const { return server_block_mode_; }
  void SetBlockMode(TServerSocketBlockMode value);

  // How long Close on the owner thread waits for running OnAccept handlers before it
  // cuts their connections (default 3 s).
  std::chrono::milliseconds ShutdownGrace() const;
  void SetShutdownGrace(std::chrono::milliseconds value);

  // listen(backlog) when active and not yet listening; the result is Listening().
  bool StartListening(int backlog);
  // One accept on the listening handle into `connection` and OnAccept; false when the
  // accept failed (OnError has fired) or would block.
  bool AcceptInto(TCustomWinSocket& connection);
  // Waits without limit until a connection is pending.
  bool WaitForPending();

  TSocketAcceptEvent OnAccept;    // on a worker thread, once per accepted connection
  TGetThreadEvent OnGetThread;    // on the listener thread
  TSocketNotifyEvent OnListening;  // after a successful StartListening, on the calling thread

 protected:
  virtual void NotifyAccepted(TCustomWinSocket& connection);

 private:
  friend class TServerSocketThread;
  friend class TClientSocketThread;
  class StateLock;

  // accept4 on `listen_handle`; the new handle, or -1 with `error` set (0 for "would block").
  int AcceptHandle(int listen_handle, sockaddr_in& peer, int& error);
  void FillAccepted(TCustomWinSocket& connection, int handle, const sockaddr_in& peer);
  void RelayGetThread(TServerSocketThread& listener, std::unique_ptr<TClientSocketThread>& worker);
  bool EnsureListenerThread();
  bool OnOwnThread() const;
  // Joins listeners retired by Close, unless called on one of this server's threads.
  void JoinRetiredListeners();

  TServerSocketBlockMode server_block_mode_ = bmThreadBlocking;
  std::atomic<bool> listening_{false};
  std::atomic<std::int64_t> shutdown_grace_ms_{3000};
  // Guards the handle, the flags and both listener fields against Close from own threads.
  // Events fire under it, so it is recursive; joins happen only outside it.
  std::recursive_mutex state_mutex_;
  std::atomic<std::thread::id> state_holder_{};  // the thread inside state_mutex_
  int state_depth_ = 0;                          // guarded by state_mutex_
  std::unique_ptr<TServerSocketThread> listener_;  // guarded by state_mutex_
  // Stopped but not yet joined; guarded by state_mutex_.
  std::vector<std::unique_ptr<TServerSocketThread>> retired_listeners_;
};

// The published listening component.
class TServerSocket : public TCustomServerSocket {
 public:
  TServerSocket() = default;
  // Closes and joins before any part of the object is destroyed.
  ~TServerSocket() override;
};

// The listener thread of one Open of a bmThreadBlocking server socket: waits for a pending
// connection and wakes one idle worker of its pool (making one when none is idle and the
// pool holds fewer than 10). Owned by the server socket, it owns its workers, a duplicate
// of the listening handle and a wake-up eventfd. Workers park on the listener's mutex.
class TServerSocketThread {
 public:
  static constexpr int kPoolLimit = 10;

  virtual ~TServerSocketThread();  // stops, waits up to the grace, cuts, joins
  TServerSocketThread(const TServerSocketThread&) = delete;
  TServerSocketThread& operator=(const TServerSocketThread&) = delete;

  TCustomServerSocket& ServerSocket() const { return server_socket_; }

 protected:
  // A new parked worker for this listener; override to supply another kind.
  virtual std::unique_ptr<TClientSocketThread> CreateWorker();

 private:
  friend class TCustomServerSocket;
  friend class TClientSocketThread;

  TServerSocketThread(TCustomServerSocket& server_socket, int listen_handle, int wake_handle);
  void Start();
  void Execute();
  // Asks the listener and its workers to end and ends the listener's wait; any thread.
  void RequestStop();
  // RequestStop, then wait up to `grace` for running handlers, cut their connections and
  // join every thread. Owner thread only.
  void StopAndJoin(std::chrono::milliseconds grace);
  // The following run on the listener thread with mutex_ held, except AddNewWorker.
  TClientSocketThread* FindIdleWorker();
  TClientSocketThread* AddNewWorker();
  void ReapFinishedWorkers(std::unique_lock<std::mutex>& lock);
  void StopWorkers();
  void ReportWaitError(int error);

  TCustomServerSocket& server_socket_;
  const int listen_handle_;  // owned duplicate of the server's listening handle
  const int wake_handle_;    // owned eventfd, written by RequestStop
  std::thread thread_;
  bool joined_ = false;      // owner thread only

  std::mutex mutex_;
  std::condition_variable changed_;  // a worker became idle, took its accept, or finished
  bool stop_requested_ = false;      // guarded by mutex_
  int accepts_in_flight_ = 0;        // woken workers that have not tried accept yet; mutex_
  std::chrono::steady_clock::time_point backoff_until_{};  // guarded by mutex_
  int cursor_ = 0;                                          // listener thread only
  bool connections_cut_ = false;                            // guarded by mutex_
  std::vector<std::unique_ptr<TClientSocketThread>> pool_;  // guarded by mutex_
};

// One pooled worker: parks until its listener wakes it, then accepts one connection into a
// connection object it owns, fires OnAccept through ServeClient, frees the connection and
// parks again. Owned by its listener's pool.
class TClientSocketThread {
 public:
  explicit TClientSocketThread(TServerSocketThread& listener);
  virtual ~TClientSocketThread();
  TClientSocketThread(const TClientSocketThread&) = delete;
  TClientSocketThread& operator=(const TClientSocketThread&) = delete;

  TServerSocketThread& ServerSocketThread() const { return listener_; }

 protected:
  // Runs on this worker for every accepted connection; fires the server's OnAccept.
  // Override to wrap the handler. An exception that leaves it ends this worker (the
  // connection is still freed) and a replacement is made on demand.
  virtual void ServeClient(TCustomServerSocket& server, TCustomWinSocket& client);

 private:
  friend class TServerSocketThread;

  enum class State { Parked, Woken, Serving, Finished };

  void Start();
  void Join();
  void Execute();
  // False when an exception left ServeClient, which ends this worker.
  bool AcceptOne();

  TServerSocketThread& listener_;
  std::thread thread_;
  std::condition_variable wake_;          // waited on with the listener's mutex
  State state_ = State::Parked;           // guarded by the listener's mutex
  bool terminate_requested_ = false;      // guarded by the listener's mutex
  int connection_handle_ = -1;            // owned duplicate of the served connection; mutex
  std::unique_ptr<TCustomWinSocket> client_socket_;  // this thread only
};

}  // namespace castavel
