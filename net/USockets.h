// Socket components: I/O on one socket (TBaseSocket and its address-aware and
// connected descendants), a connected UDP sender, and a threaded TCP server socket
// that serves every accepted connection on a pooled worker thread.
//
// Threads: a socket object is used by one thread at a time and fires its events on
// the thread that called the operation. The server socket is the exception: its
// owner thread constructs, configures, opens, closes and destroys it; Close may also
// be called from its own worker threads (from OnAccept or OnError), and
// Active() and Listening() may be read from any thread.
//
// Descriptors are opened close-on-exec, and sends never raise SIGPIPE.
#pragma once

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
#include "platform/Readiness.h"
#include "platform/Socket.h"

namespace castavel {

class TBaseSocket;
class TCustomWinSocket;
class TCustomServerSocket;
class TServerSocketThread;
class TClientSocketThread;
class TConnectionGatherer;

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
// Fired when the pool (`listener`) needs a new worker: on the owner thread in Open for the
// first, on a worker thread for the others. A handler may store a worker made for
// `listener` (a TClientSocketThread or a subclass) in `client_socket_thread`; when it
// stores none, or one made for another pool, a plain worker is made.
using TGetThreadEvent = std::function<void(TCustomServerSocket& sender, TServerSocketThread& listener,
                                           std::unique_ptr<TClientSocketThread>& client_socket_thread)>;
// Fired on a worker for an accepted connection that has no gatherer yet; returns the
// gatherer that decides when its request is whole (none: OnAccept fires at once).
using TGatherEvent = std::function<std::unique_ptr<TConnectionGatherer>(TCustomServerSocket& sender)>;

// Decides when the bytes a worker gathered on one connection form a whole request, so
// that no thread waits on a client that is still sending. Used by one worker at a time;
// reused, after Reset, for the worker's later connections.
class TConnectionGatherer {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~TConnectionGatherer() = default;
  // A new connection accepted at `now`.
  virtual void Reset(Clock::time_point now) = 0;
  // Asked after every read, and at `wake` without new bytes. `input` is every byte read
  // so far; `ended` means that no more will come (the peer closed, or a read failed).
  // True when the request is whole (always, once ended); otherwise `wake` is set to when
  // to ask again.
  virtual bool Examine(std::string_view input, bool ended, Clock::time_point now, Clock::time_point& wake) = 0;
  // Asked once the request was served: true when `input` ends exactly where a whole,
  // well-formed request ends, so that a client keeping to the protocol sends nothing
  // more and the connection may close without looking for unread input.
  virtual bool EndsWithRequest(std::string_view) const { return false; }
};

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
  // SendText for the connection's last bytes. On a connection a pooled worker serves, it
  // closes the connection once the handler returns, so the bytes may wait for that and
  // leave in one packet with the end of the stream.
  int SendFinal(std::string_view text);

  // On a connection served by a server socket whose OnGather is set: the bytes its worker
  // read before OnAccept (the socket's own reads go on after them), and the gatherer that
  // judged them whole. Empty and null otherwise.
  std::string_view Gathered() const { return gathered_ ? std::string_view(*gathered_) : std::string_view(); }
  TConnectionGatherer* Gatherer() const { return gatherer_; }

  TSocketNotifyEvent OnConnect;     // after a successful connect in Open
  TSocketNotifyEvent OnDisconnect;  // in Close, after the shutdown, before the close

 protected:
  virtual void NotifyConnected();
  virtual void NotifyDisconnected();

 private:
  friend class TCustomServerSocket;
  friend class TClientSocketThread;
  bool connected_ = false;
  const std::string* gathered_ = nullptr;           // the serving worker's buffer
  TConnectionGatherer* gatherer_ = nullptr;         // owned by the serving worker
  TClientSocketThread* serving_worker_ = nullptr;   // told before the handle closes
};

// A connected datagram socket: each Send or SendText is one datagram to
// RemoteHost:RemotePort. Never bound explicitly; LocalHost and LocalPort are unused.
class TUdpSocket : public TCustomWinSocket {
 public:
  TUdpSocket();
};

// A listening TCP socket. In bmThreadBlocking (the default) Open starts a pool of worker
// threads (at most 10, made on demand and reused) that accept and serve the connections
// themselves. Each worker runs its own epoll loop over the connections it accepted and,
// while it has the accept role, over the shared listening handle (EPOLLEXCLUSIVE, so one
// idle worker wakes per connection); an accepting worker takes queued connections one
// after another, each once the previous one is served or waits for input. Without
// OnGather a worker fires OnAccept at once after its accept; with it, the worker reads
// what arrives without blocking into the connection's buffer, asks the connection's
// gatherer after every read and at the gatherer's timer, and fires OnAccept on its own
// thread once the request is whole. All of a connection's states (gathering,
// served, draining) live in the worker's loop. Whenever a worker starts a handler and no
// accepting worker nor standby is left in its loop, it makes one more (up to the limit),
// and a standby takes over accepting from handlers that last (TServerSocketThread), so a
// handler that blocks never leaves pending connections without a taker.
//
// After OnAccept returns, the worker frees the connection: input the handler did not read
// is first drained for up to DrainLimit after ending our sending side (closing with unread
// input would reset the connection and can destroy the answer), without holding the
// thread. It looks for such input only when the gatherer cannot vouch that the request
// ended where the input did. In the other modes Open only binds and listens.
//
// Close ends every worker's wait at once. Called on the owner thread it then waits up to
// ShutdownGrace for running OnAccept handlers, shuts their connections down so that their
// blocked reads return, closes the connections still gathering, and joins every thread.
// Called on one of the server's own threads (inside OnAccept or OnError) it only requests
// the stop; the owner joins those threads at its next Open or Close, or in the destructor.
// The server socket must not be destroyed on one of its own threads.
//
// Only a failed socket, bind or listen leaves the server not listening; a failed accept
// fires OnError on the worker (Listening() still true) and the server goes on, resting
// its accepts briefly when descriptors, memory or buffers ran out.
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
  // How long a served connection with unread input is drained before it is closed
  // (default 2 s). Set before Open.
  std::chrono::milliseconds DrainLimit() const { return drain_limit_; }
  void SetDrainLimit(std::chrono::milliseconds value) { drain_limit_ = value; }

  // listen(backlog) when active and not yet listening; the result is Listening().
  bool StartListening(int backlog);
  // One accept on the listening handle into `connection` and OnAccept; false when the
  // accept failed (OnError has fired) or would block.
  bool AcceptInto(TCustomWinSocket& connection);
  // Waits without limit until a connection is pending.
  bool WaitForPending();

  TSocketAcceptEvent OnAccept;    // on a worker thread, once per accepted connection
  TGetThreadEvent OnGetThread;    // on the thread that needs the new worker
  TGatherEvent OnGather;          // on a worker thread; set before Open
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
  // Closes an accepted connection the handler left open: a plain close unless one of its
  // events wants to see the full Close.
  static void DropAccepted(TCustomWinSocket& connection);
  void RelayGetThread(TServerSocketThread& listener, std::unique_ptr<TClientSocketThread>& worker);
  bool EnsureListenerThread();
  bool OnOwnThread() const;
  // Joins pools retired by Close, unless called on one of this server's threads.
  void JoinRetiredListeners();

  TServerSocketBlockMode server_block_mode_ = bmThreadBlocking;
  std::atomic<bool> listening_{false};
  std::atomic<std::int64_t> shutdown_grace_ms_{3000};
  std::chrono::milliseconds drain_limit_{2000};
  // Guards the handle, the flags and both pool fields against Close from own threads.
  // Events (OnError, OnListening, OnDestroyHandle) fire under it and may call Close, so
  // it is recursive; joins happen only outside it.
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

// The worker pool of one Open of a bmThreadBlocking server socket (it has no thread of
// its own). Owned by the server socket; owns its workers, a duplicate of the listening
// handle and a stop signal that sits in every worker's readiness set.
//
// Only one worker per two cores (at least one) accepts: each extra loop waiting on the
// listening handle costs wake-ups and context switches, and the clients and the rest of
// the machine want the other cores (on two cores, one accepting loop served more
// requests, with a lower p99, than two). The other workers stand by: once every
// accepting worker has been inside a handler for kTakeOver, a standby takes over
// accepting, and the slow one gives the role up when its handler returns. So long
// handlers still get up to ten workers, quick ones few.
class TServerSocketThread {
 public:
  static constexpr int kPoolLimit = 10;

  virtual ~TServerSocketThread();  // stops, waits up to the grace, cuts, joins
  TServerSocketThread(const TServerSocketThread&) = delete;
  TServerSocketThread& operator=(const TServerSocketThread&) = delete;

  TCustomServerSocket& ServerSocket() const { return server_socket_; }

 protected:
  // A new worker for this pool; override to supply another kind.
  virtual std::unique_ptr<TClientSocketThread> CreateWorker();

 private:
  friend class TCustomServerSocket;
  friend class TClientSocketThread;

  TServerSocketThread(TCustomServerSocket& server_socket, int listen_handle,
                      std::unique_ptr<TStopSignal> stop);
  // Makes the first worker; false (error reported) when none could be made.
  bool Start();
  // Asks every worker to end and ends their waits; any thread.
  void RequestStop();
  // RequestStop, then wait up to `grace` for running handlers, cut their connections and
  // join every thread. Owner thread only.
  void StopAndJoin(std::chrono::milliseconds grace);
  // A worker of this pool is about to run a handler on `handle`, or has finished one.
  void EnterHandler(TClientSocketThread& worker, int handle);
  void LeaveHandler(TClientSocketThread& worker, bool worker_ends);
  // For a standby in its loop: takes the accept role when every accepting worker is
  // stuck in a handler; returns when to look again (max: once woken).
  std::chrono::steady_clock::time_point Watch(TClientSocketThread& worker, std::chrono::steady_clock::time_point now);
  // An accepting worker has ended: a standby accepts instead. Called with mutex_ held.
  void ReplaceAcceptor();
  // One more worker unless the pool is full or stopping; false when none was made.
  bool AddNewWorker();
  bool StopRequested() const { return stop_requested_.load(std::memory_order_acquire); }
  // Accept back-off after running out of descriptors, memory or buffers, shared by all
  // workers so that the pool as a whole rests.
  std::chrono::steady_clock::time_point BackoffUntil() const;
  void StartBackoff();
  void ReportError(int error);

  TCustomServerSocket& server_socket_;
  const int listen_handle_;  // owned duplicate of the server's listening handle
  const std::unique_ptr<TStopSignal> stop_;  // raised once by RequestStop
  bool joined_ = false;      // owner thread only
  std::atomic<bool> stop_requested_{false};
  std::atomic<std::int64_t> backoff_until_{0};  // steady clock, nanoseconds

  std::mutex mutex_;
  std::condition_variable changed_;  // a handler finished or a worker ended
  bool connections_cut_ = false;     // guarded by mutex_
  int in_loop_ = 0;                  // workers not inside a handler; guarded by mutex_
  const int acceptor_target_;
  std::unique_ptr<TWakeSignal> wake_;  // wakes standbys to time the acceptors' handlers
  // Guarded by mutex_: workers with the accept role, those of them not inside a handler,
  // and whether (and until when) standbys time the acceptors.
  int acceptors_ = 0;
  int acceptors_in_loop_ = 0;
  bool watching_ = false;
  std::chrono::steady_clock::time_point watch_until_{};
  std::vector<std::unique_ptr<TClientSocketThread>> pool_;  // guarded by mutex_
};

// One pooled worker: an epoll loop that accepts connections from the shared listening
// handle (with the accept role), gathers their requests, serves each whole one through ServeClient and drains
// and closes it afterwards. Owned by its pool.
class TClientSocketThread {
 public:
  explicit TClientSocketThread(TServerSocketThread& listener);
  virtual ~TClientSocketThread();
  TClientSocketThread(const TClientSocketThread&) = delete;
  TClientSocketThread& operator=(const TClientSocketThread&) = delete;

  TServerSocketThread& ServerSocketThread() const { return listener_; }

 protected:
  // Runs on this worker for every connection whose request is whole; fires the server's
  // OnAccept. Override to wrap the handler. An exception that leaves it ends this worker
  // (the connection is still freed) and a replacement is made on demand.
  virtual void ServeClient(TCustomServerSocket& server, TCustomWinSocket& client);

 private:
  friend class TServerSocketThread;
  friend class TCustomWinSocket;
  struct Connection;
  struct Timer {
    std::chrono::steady_clock::time_point when;
    int handle;
    std::uint64_t serial;
    bool operator>(const Timer& other) const { return when > other.when; }
  };

  enum class State { Looping, Serving, Finished };

  void Start();
  void Join();
  void Execute();
  // The loop and its steps; all on this worker's thread.
  void RunLoop();
  // False when no connection was taken.
  bool AcceptOne(std::chrono::steady_clock::time_point now);
  void Gather(Connection& connection, std::chrono::steady_clock::time_point now);
  void Drain(Connection& connection);
  void FireTimers(std::chrono::steady_clock::time_point now);
  // False when an exception left ServeClient, which ends this worker.
  bool Serve(Connection& connection);
  void Finish(Connection& connection);
  void SetWake(Connection& connection, std::chrono::steady_clock::time_point when);
  bool Watch(Connection& connection);
  void Release(Connection& connection);  // closes the handle if still open, recycles
  void CloseAll();
  void SetListenWatched(bool watched);
  // Watches the listening handle or the standby wake-up, as the role says.
  void FollowRole(std::chrono::steady_clock::time_point now);
  // The connection being served closes its handle: the owner must no longer cut it.
  void ForgetServedHandle();

  TServerSocketThread& listener_;
  std::thread thread_;
  State state_ = State::Looping;  // guarded by the pool's mutex
  int served_handle_ = -1;        // the connection inside a handler; the pool's mutex
  // Changed under the pool's mutex; the loop reads it without.
  std::atomic<bool> accept_role_{false};
  std::chrono::steady_clock::time_point busy_since_{};  // the pool's mutex
  // Loop state, this thread only.
  std::unique_ptr<TReadinessSet> readiness_;
  bool listen_watched_ = false;
  bool wake_watched_ = false;
  std::chrono::steady_clock::time_point listen_rearm_{};  // when a back-off ends
  std::uint64_t next_serial_ = 0;
  std::vector<std::unique_ptr<Connection>> connections_;  // by handle
  std::vector<std::unique_ptr<Connection>> spare_;        // recycled, with their buffers
  std::vector<Timer> timers_;                             // a min-heap
};

}  // namespace castavel
