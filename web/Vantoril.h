// The web framework unit: request and response objects, the session store, the
// web host and the route tree.
#pragma once

#include <array>
#include <ctime>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "config/UHash.h"
#include "config/URoot.h"
#include "config/UXml.h"
#include "net/USockets.h"
#include "platform/MemoryStream.h"

namespace castavel {

class TEventLoop;

// ===== Request and response objects =====

// The host's parameter decoding: "+" to blank, %XX to its byte, then (with the
// UTF-8 character set) UTF-8 to 8-bit text, invalid UTF-8 giving "". THome
// implements it; a request only borrows it. Must be callable from any thread.
class TUrlDecoder {
 public:
  virtual ~TUrlDecoder() = default;
  virtual std::string UrlDecode(std::string_view text) const = 0;
};

// One split pair such as "name=value" or "name: value".
struct TNameValue {
  std::string Name;
  std::string Value;
};

// One part of a multipart/form-data body; the data is held in memory only.
struct TPostItem {
  std::string Name;
  int64_t Size = 0;
  std::string Disposition;
  std::string ContentType;
  std::string FileName;
  std::string Data;
};

// What a route handler receives for one HTTP request. The host makes and fills it
// on a connection thread and frees it when the response is written; only that
// thread uses it. It owns its lists, body and post items and borrows the host's
// decoder, which must outlive it.
class TRequest {
 public:
  static constexpr size_t kMaxPostItems = 4096;  // parts beyond this are not parsed
  static constexpr size_t kMaxFormPairs = 65536;  // pairs beyond this are dropped

  explicit TRequest(const TUrlDecoder& home);
  TRequest(const TRequest&) = delete;
  TRequest& operator=(const TRequest&) = delete;

  std::string SessionId;
  std::string Path;  // percent-decoded by the host, without the query
  std::string RequestLine;
  std::vector<std::unique_ptr<TPostItem>> PostItems;  // body order
  std::string ContentType;
  TNameValueList Headers{':', "\r\n"};
  TNameValueList QueryParams{'=', "&"};  // still percent-encoded
  TNameValueList FormParams{'=', "&"};   // still percent-encoded
  TNameValueList Cookies{'=', ";"};
  TNameValueList SessionValues{'=', ";"};
  TMemoryStream Body;
  // The text after "boundary=" as the host found it in the content type;
  // ParseMultipart takes its unquoted form itself (MultipartBoundary).
  std::string Boundary;
  bool Utf8 = false;
  const TUrlDecoder& Home;

  void SetPath(std::string path);
  // First query pair of that name (any letter case) through Home.UrlDecode; "" when absent.
  // Form fields of a posted body are not searched.
  std::string GetParam(std::string_view name) const;
  std::u16string GetParamW(std::string_view name) const;

  // Rebuilds PostItems from Body and Boundary. Parts cut short or without a
  // following delimiter are dropped; an empty part is skipped. Never fails.
  void ParseMultipart();
  void ClearPostItems();

  // Bytes from the stream's position up to the first `delimiter`, which is consumed
  // and not returned; without one, the rest of the stream.
  static std::string ReadUntil(TMemoryStream& stream, std::string_view delimiter);
  // "name: value" split at the first colon, both sides trimmed; no colon gives two
  // empty strings. With Utf8 the line is converted first (invalid UTF-8 counts as empty).
  TNameValue SplitHeaderLine(std::string_view line) const;
  // The text between `name="` (first occurrence, case-sensitive) and the next quote.
  static std::string QuotedAttribute(std::string_view text, std::string_view name);
  // The boundary parameter as used for the delimiter: surrounding quotes removed;
  // an unquoted value ends at the first ";", blank or control character.
  static std::string MultipartBoundary(std::string_view boundary);
};

// What a route handler writes its answer into. It only collects: the host reads it
// afterwards and sends it. Used by one connection thread only; owns its lists and body.
class TResponse : public TRoot {
 public:
  TResponse();

  int Status = 200;
  TNameValueList Headers{':', "\r\n"};
  TNameValueList Cookies{'=', "\r\n"};
  TNameValueList SessionValues{'=', "\r\n"};
  TMemoryStream Body;

  // Appends at the body's position; a failure (out of memory) leaves the body unchanged.
  void Write(std::string_view text) noexcept;
  void WriteLine(std::string_view text = {}) noexcept;
  // Line "Name: Value", replacing the first line of that name in place.
  void SetHeader(std::string_view name, std::string_view value);
  std::string GetHeader(std::string_view name) const;  // with its leading blank
  std::string GetHeaderText() const;                    // every line followed by CR LF
  void SetContentType(std::string_view type);
  void SetLocation(std::string_view url);
  void Redirect(std::string_view url);  // status 302 and Location; the body stays
  void SetCookie(std::string_view name, std::string_view value);  // "" removes it
  std::string GetBodyText();  // moves the position to the end
  void SetBodyText(std::string_view text);
};

// ===== Session store =====

// A copy of one session handed out by the table; Id is empty when there was none.
// LastAccess is a local date-time in days (see TSession::Now).
struct TSessionItem {
  std::string Id;
  std::string Values;  // "name=value;" pairs
  double LastAccess = 0;
};

// One table entry; Next is the next entry of the same bucket chain (not owned).
struct TSessionListItem {
  std::string Id;
  std::string Values;
  double LastAccess = 0;
  TSessionListItem* Next = nullptr;
};

// Sessions by id in 256 fixed buckets (newest first in a chain) plus the creation
// order. Owns its entries. Not thread safe: TSession holds the lock around it.
class TSessionList {
 public:
  static constexpr size_t kBuckets = 256;

  TSessionList() = default;
  TSessionList(const TSessionList&) = delete;
  TSessionList& operator=(const TSessionList&) = delete;

  static uint32_t HashOf(std::string_view id);  // same as THash::HashOf

  // Ignores an empty id; never looks for an existing entry of that id.
  void Add(std::string_view id, std::string_view values, double now);
  TSessionListItem* Find(std::string_view id) const;  // nullptr when absent
  TSessionItem Get(std::string_view id) const;
  void Update(std::string_view id, std::string_view values, double now);
  void Touch(std::string_view id, double now);
  void Remove(std::string_view id);
  void Clear();
  int Count() const { return static_cast<int>(Order.size()); }
  TSessionItem ItemAt(int index) const;  // empty id out of range

 private:
  std::array<TSessionListItem, kBuckets> Buckets{};       // only Next is used, as chain head
  std::vector<std::unique_ptr<TSessionListItem>> Order;  // owns every entry, creation order
};

// The host's session manager. Every operation may be called from any thread; one
// table-wide lock serialises them. The sweep runs on whichever thread calls it
// (the main thread's timer in the service).
class TSession {
 public:
  static constexpr int kSweepIntervalMs = 60000;
  // Registers `callback` to run every `interval_ms`; returns an id for `RemoveTimer`.
  using AddTimer = std::function<int(int interval_ms, std::function<void()> callback)>;
  using RemoveTimer = std::function<void(int timer_id)>;

  TSession();
  ~TSession();  // removes the timer, then clears the table
  TSession(const TSession&) = delete;
  TSession& operator=(const TSession&) = delete;

  // Registers Sweep with the owner's event loop every kSweepIntervalMs. Call once, on
  // the loop's thread; the destructor removes the timer again, so the loop must
  // outlive this object.
  void AttachTimer(AddTimer add, RemoveTimer remove);

  void Touch(std::string_view id);
  TSessionItem Get(std::string_view id);
  // Stores one pair, creating the session when the id is new; lookup to store is atomic.
  void SetValue(std::string_view id, std::string_view name, std::string_view value);
  void Remove(std::string_view id);
  void Clear();
  void Sweep();            // drops sessions idle more than 20 minutes
  void Sweep(double now);  // same, with an explicit "now" in days
  int Count();
  TSessionItem ItemAt(int index);

  // The current local date-time in days since 1899-12-30, with the fraction of the day.
  static double Now();

 private:
  std::mutex mutex_;
  TSessionList Table;  // guarded by mutex_
  RemoveTimer remove_timer_;
  int timer_id_ = -1;
  bool timer_attached_ = false;
};

// ===================== Web host, route tree and pages =====================

class THome;
class TLinux;
class TLinuxItem;

// The parsed request head. All texts are 8-bit bytes as received.
struct THomeRequest {
  std::string SessionId;
  uint8_t Method = 3;  // 0 GET, 1 POST, 2 HEAD, 3 anything else or malformed
  std::string Path;    // still percent-encoded
  std::string Query;
  std::string RequestLine;  // with its CR LF
  std::string Protocol;     // with its CR LF
  std::string Host, Accept, AcceptLanguage, AcceptEncoding, UserAgent, Referer, ContentType,
      ContentLength, Connection, CacheControl, Cookie;
  std::string SessionValues;
};

// One connection's record, alive for one connection cycle on one worker thread.
struct THomeItem {
  int32_t Handle = -1;
  bool Done = false;
  std::string Head;  // every line followed by CR LF, without the closing empty line
  THomeRequest Request;
  int64_t ContentLength = 0;
  TSessionItem Session;
  // Non-zero when the head broke a limit; the request is answered with this status and no handler runs.
  int RejectStatus = 0;
  // The body as gathered (at most ContentLength bytes); borrowed for the cycle.
  std::string_view Body;
};

// Gathers one request on a worker's loop without holding a thread: the head line by line
// under its limits (a wait of THome::kHeadLineWaitMs before each line, HeadDeadlineMs
// and kMaxHeadBytes for the whole head), then, once the head is parsed and its session
// found, the body up to Content-Length (THome::kBodyPieceWaitMs between pieces,
// BodyDeadlineMs for all of it). Used by one worker at a time; the host must outlive it.
class THomeGatherer : public TConnectionGatherer {
 public:
  explicit THomeGatherer(THome& home) : home_(home) {}
  void Reset(Clock::time_point now) override;
  bool Examine(std::string_view input, bool ended, Clock::time_point now, Clock::time_point& wake) override;
  bool EndsWithRequest(std::string_view input) const override;
  // The body within the gathered `input`.
  std::string_view Body(std::string_view input) const;

  THomeItem Item;

 private:
  enum class Phase { Head, Body, Whole };
  void ExamineHead(std::string_view input, bool ended, Clock::time_point now);
  void ExamineBody(std::string_view input, bool ended, Clock::time_point now);
  void EndHead(int reject, size_t body_start, Clock::time_point now);

  THome& home_;
  Phase phase_ = Phase::Head;
  Clock::time_point head_deadline_{};
  Clock::time_point line_wait_end_{};  // the wait for the next line, while none has begun
  Clock::time_point head_wake_{};
  Clock::time_point body_deadline_{};
  Clock::time_point piece_deadline_{};
  size_t line_start_ = 0;  // where the line being read starts in the input
  size_t scanned_ = 0;     // input bytes already searched for a line end
  size_t body_start_ = 0;
  size_t body_seen_ = 0;   // body bytes at the last look
  bool head_closed_ = false;  // ended by its empty line, not by a wait or the peer
};

// The web host: owns the listening socket, the event-log socket, the session table,
// the route tree and the configuration. Built, listened, stopped and destroyed on the
// main thread; connection cycles run on the server socket's worker threads and only
// read what start-up built, except the session table, which guards itself.
class THome : public TUrlDecoder {
 public:
  static constexpr size_t kMaxHeadBytes = 64 * 1024;
  static constexpr int kHeadDeadlineMs = 10000;
  static constexpr int64_t kMaxBodyBytes = 16 * 1024 * 1024;
  static constexpr int kHeadLineWaitMs = 1000;
  static constexpr int kBodyPieceWaitMs = 5000;
  static constexpr int kBodyPieceSize = 8192;
  static constexpr int kBodyDeadlineMs = 60000;  // the whole body, from its first wait
  static constexpr int kLingerMs = 2000;       // draining unread input before close
  static constexpr int kSendTimeoutMs = 10000;  // one blocked send to a client

  // `config_dir` holds home.xml (with its trailing "/"); empty means the program's directory.
  // `loop`, when given, runs the session table's sweep timer; it must outlive the host.
  explicit THome(std::string config_dir = {}, TEventLoop* loop = nullptr);
  ~THome() override;
  THome(const THome&) = delete;
  THome& operator=(const THome&) = delete;

  void Listen(const std::string& port);
  void Stop();
  void Log(const std::string& text);
  void LogWide(TRoot& sender, const std::u16string& text);
  void WriteEventLog(const std::string& text);
  static std::string FormatNow(std::string_view pattern) { return TRoot::FormatNow(pattern); }
  // Writes home.xml only as a new file; false (with one line on stderr) when it cannot.
  bool WriteDefaultConfig();
  void InitTextTypes();

  // Connection cycle, on a worker thread.
  void HandleAccept(TCustomServerSocket& sender, TCustomWinSocket& client);
  void HandleServerError(TBaseSocket& sender, int& error_code);
  void ProcessRequest(TCustomWinSocket& client, THomeItem& item);
  // The end of the head: parses it and finds its session (on the gathering worker).
  void BeginRequest(THomeItem& item);

  THomeRequest ParseHead(std::string_view head) const;
  static void MapHeader(const TNameValue& pair, THomeRequest& request);
  void ResolveSessionId(THomeRequest& request) const;
  static TNameValue SplitPair(std::string_view text, char separator);
  std::string QueryValue(std::string_view text, std::string_view name) const;
  std::string CookieValue(std::string_view text, std::string_view name) const;
  std::string UrlDecode(std::string_view text) const override;
  static std::string RandomLetters(int count);
  static int PosFrom(std::string_view text, std::string_view sub, int from);
  static std::string ReplaceAll(std::string_view text, std::string_view find,
                                std::string_view replacement);

  static std::string StatusText(int32_t code);
  static std::string HttpDate();
  // FormatNow("yyyy-MM-dd HH:nn:ss"), formatted at most once a second per thread.
  static std::string CachedNowText();
  static std::string HttpDate(std::time_t when);
  static std::string ExtractBoundary(std::string_view content_type);
  static std::string EncodeWide(std::u16string_view text);

  std::string ConfigFileName() const { return config_dir_ + "home.xml"; }

  std::unique_ptr<TServerSocket> Server;
  std::function<void(THome& sender, const std::string& text)> OnLog;
  std::function<void(THome& sender, int error_code)> OnServerError;
  std::function<void(THome& sender, int kind, std::string& text)> OnListen;
  std::vector<std::string> TextTypes;
  std::unique_ptr<TSession> Session;
  bool Utf8 = true;
  std::string Charset = "UTF-8";
  int HeadDeadlineMs = kHeadDeadlineMs;  // set before Listen; only read afterwards
  int BodyDeadlineMs = kBodyDeadlineMs;  // set before Listen; only read afterwards
  std::unique_ptr<TXmlWalker> Config;
  std::unique_ptr<TLinux> Linux;
  std::unique_ptr<TUdpSocket> EventLog;

 private:
  bool IsTextType(std::string_view type) const;
  // One line on stderr saying why home.xml was not loaded.
  void ReportConfigLoadError() const;
  // The connection cycle's steps, in order.
  void FindSession(THomeItem& item);
  void BuildRequest(const THomeItem& item, TRequest& request) const;
  int TakeBody(const THomeItem& item, TRequest& request) const;  // the status a refusal answers with
  void CarrySessionValues(const THomeRequest& head, TRequest& request, TResponse& response) const;
  void PresetHeaders(TResponse& response) const;
  void StoreSession(const std::string& session_id, TResponse& response);
  static void AddCookieLines(TResponse& response);
  void ApplyCharset(TResponse& response) const;
  void SendResponse(TCustomWinSocket& client, const TRequest& request, TResponse& response);
  // A connection no worker loop gathered: the same gathering with blocking waits, and
  // the drain and close the loop would do.
  void GatherBlocking(TCustomWinSocket& client, THomeGatherer& gatherer, std::string& input);
  static void FinishBlocking(TCustomWinSocket& client);

  std::string config_dir_;  // 8-bit text, ends in "/"
};

// A node of the route tree and the base of every handler. Owns its children.
// Built on the main thread before listening; afterwards only read, by worker threads.
class TLinuxItem : public TRoot {
 public:
  TLinuxItem(TLinux& owner, int32_t depth, std::string path);
  ~TLinuxItem() override;

  // Initialize runs once the item is built (RegisterItem calls it); Finalize runs before
  // the item and its subtree are freed (its parent or the tree calls it).
  virtual void Initialize() {}
  virtual void Finalize() {}
  virtual void DoGet(TRequest& request, TResponse& response);
  virtual void DoPost(TRequest& request, TResponse& response) { DoGet(request, response); }

  TLinuxItem* Resolve(std::string_view path);
  static std::string FirstSegment(std::string_view path);
  static std::string RestOfPath(std::string_view path);
  TLinuxItem* FindChild(std::string_view name) const;
  bool HasChildren() const { return Children.Count() > 0; }
  void FreeChildren();  // each child's Finalize, then the child and its subtree
  std::string BuildListing() const;
  static std::string RepeatText(int32_t count, std::string_view text);

  // Takes ownership of `child` and lists it under `name` (ignored, and freed, for an empty name).
  void AttachChild(std::string_view name, std::unique_ptr<TLinuxItem> child);

  THash Children;  // name -> TLinuxItem*, insertion order; values owned through owned_children_
  std::string Path;
  int32_t Depth = 0;
  static constexpr std::string_view Specials = "&'/<>\\";
  TLinux& Linux;

 protected:
  void WritePage(TResponse& response, bool index_variant, const TLinuxItem& listed) const;

 private:
  std::vector<std::unique_ptr<TLinuxItem>> owned_children_;
};

// The route tree of one host.
class TLinux : public TRoot {
 public:
  explicit TLinux(THome& home);
  ~TLinux() override;

  void SetPrefix(std::string_view prefix);
  void SetValue(std::string_view name, std::string_view value);
  bool Dispatch(uint8_t kind, TRequest& request, TResponse& response);
  // Method, target and an HTTP version, separated by single blanks.
  static bool IsWellFormedRequestLine(std::string_view line);

  THome& Home;
  std::unique_ptr<TLinuxItem> Root;
  std::string Prefix;
  std::string PrefixBare;
  std::string DataPath;
  TNameValueList Values{'=', "\r\n"};
};

// Makes an item of class T under `parent`; a failure while building it leaves the parent unchanged.
template <typename T>
void RegisterItem(TLinuxItem& parent, std::string_view name) {
  try {
    auto item = std::make_unique<T>(parent.Linux, parent.Depth + 1,
                                    parent.Path + "/" + std::string(name));
    item->Initialize();
    item->Name = std::string(name);
    parent.AttachChild(name, std::move(item));
  } catch (...) {
    // Registration never fails to its caller; the item is simply not attached.
  }
}

// The index page: lists the whole tree and makes the data directories when registered.
class TLinuxHome : public TLinuxItem {
 public:
  using TLinuxItem::TLinuxItem;
  void Initialize() override;
  void DoGet(TRequest& request, TResponse& response) override;
  void DoPost(TRequest& request, TResponse& response) override { DoGet(request, response); }
};

}  // namespace castavel
