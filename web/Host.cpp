// The web host: construction, configuration, listening and the event log.

#include <cerrno>

#include "platform/EventLoop.h"
#include "platform/Files.h"
#include "platform/ProgramPath.h"
#include "platform/Socket.h"
#include "platform/StandardError.h"
#include "platform/TextCodec.h"
#include "web/Vantoril.h"

namespace castavel {
namespace {

// Defaults for the UDP event log, used only when the configuration has no //home/log node.
const char* const kDefaultLogHost = "127.0.0.1";
const char* const kDefaultLogPort = "1980";
// Pattern handed to FormatNow for the log time stamps and for Server.StartAt; CachedNowText writes
// the same pattern out in full.
const char* const kTimePattern = "yyyy-MM-dd HH:nn:ss";

// Larger configuration files are not loaded: a well-formed huge file would keep its
// whole tree in memory for the life of the process.
constexpr size_t kMaxConfigBytes = 1024 * 1024;

// NothingAt is given a UTF-8 path, while configuration paths here are held as ANSI text, so the
// path is converted first.
bool NothingAtAnsi(const std::string& path_ansi) { return NothingAt(AnsiToUtf8(path_ansi)); }

// Domain for the default configuration; "localhost" when SocketHostName gives an empty name.
std::string DefaultDomain() {
  std::string name = SocketHostName();
  return name.empty() ? "localhost" : name;
}

}  // namespace

// An empty config_dir falls back to the program's path. The configuration is loaded before the
// event log reads its host and port from it. Session timers are attached only when a loop is
// given.
THome::THome(std::string config_dir, TEventLoop* loop) : config_dir_(std::move(config_dir)) {
  if (config_dir_.empty()) config_dir_ = WideToAnsi(AppPath());
  // Any platform separator counts as an ending, so "dir/" is kept and "dir" gains kPathSeparator;
  // ConfigFileName and the default "linux" path rely on this ending.
  if (!config_dir_.empty() && kPathSeparators.find(config_dir_.back()) == std::string_view::npos)
    config_dir_ += kPathSeparator;
  const std::string file_name = ConfigFileName();

  Config = std::make_unique<TXmlWalker>();
  // Set before LoadFromFile so that this load is bounded by the size limit.
  Config->MaxFileBytes = kMaxConfigBytes;
  // A default file is written only when nothing is at the path. default_failed stops a second
  // report after WriteDefaultConfig has already reported its own failure. After a successful
  // write, the load reads the file just written.
  bool default_failed = NothingAtAnsi(file_name) && !WriteDefaultConfig();
  if (!Config->LoadFromFile(file_name) && !default_failed) ReportConfigLoadError();

  EventLog = std::make_unique<TUdpSocket>();
  if (TXmlNode* log = Config->FindNode(u"//home/log")) {
    EventLog->SetRemoteHost(WideToAnsi(log->GetAttribute(u"host")));
    EventLog->SetRemotePort(WideToAnsi(log->GetAttribute(u"port")));
  } else {
    EventLog->SetRemoteHost(kDefaultLogHost);
    EventLog->SetRemotePort(kDefaultLogPort);
  }
  // Opened once here; WriteEventLog sends on it and the destructor closes it.
  EventLog->Open();

  Server = std::make_unique<TServerSocket>();
  Session = std::make_unique<TSession>();
  // The two lambdas capture the raw loop pointer, so the loop must stay alive for as long as
  // Session may add or remove timers through them.
  if (loop != nullptr)
    Session->AttachTimer(
        [loop](int interval_ms, std::function<void()> sweep) {
          return loop->AddTimer(interval_ms, std::move(sweep));
        },
        [loop](int id) { loop->RemoveTimer(id); });
  Linux = std::make_unique<TLinux>(*this);

  Server->SetBlockMode(bmThreadBlocking);
  // With OnGather set, HandleAccept finds a gathered request on the client; otherwise it gathers
  // with blocking reads itself.
  Server->OnAccept = [this](TCustomServerSocket& sender, TCustomWinSocket& client) {
    HandleAccept(sender, client);
  };
  Server->OnError = [this](TBaseSocket& sender, int& code) { HandleServerError(sender, code); };
  // Requests are gathered by the workers' loops; a handler runs only on a whole one.
  Server->OnGather = [this](TCustomServerSocket&) { return std::make_unique<THomeGatherer>(*this); };
  // This is the same kLingerMs bound that FinishBlocking uses when it drains a connection itself.
  Server->SetDrainLimit(std::chrono::milliseconds(kLingerMs));
  // Accepted connections inherit the listening socket's send time-out, so a client that
  // stops reading cannot hold a worker in a send, at no cost per connection.
  Server->OnListening = [](TBaseSocket& sender) { sender.SetSendTimeout(kSendTimeoutMs); };

  // Fills TextTypes, which IsTextType consults when ApplyCharset decides whether a response gets
  // the charset.
  InitTextTypes();
  // Messages from the item tree reach OnLog by the same path as the host's own lines.
  Linux->OnMessage = [this](TRoot& sender, const std::u16string& text) { LogWide(sender, text); };
  // BuildListing puts this prefix before each item's link, and it matches the "/x/index.do" index
  // in the default configuration.
  Linux->SetPrefix("/x");
  RegisterItem<TLinuxHome>(*Linux->Root, "index.do");
}

THome::~THome() {
  // Closing the server waits, bounded, for running connection cycles, so nothing below
  // is freed while a worker still uses it.
  Server->Close();
  EventLog->Close();
  // Server is released first because its callbacks capture this and reach the parts released after
  // it.
  Server.reset();
  Linux.reset();
  Session.reset();
  EventLog.reset();
  Config.reset();
}

// Each message ends with the fallback note, and None writes nothing.
void THome::ReportConfigLoadError() const {
  const std::string name = ConfigFileName();
  const char* const fallback = "; built-in defaults used";
  switch (Config->LoadError) {
    case TXmlWalker::TLoadError::None:
      return;
    case TXmlWalker::TLoadError::Unreadable:
      // Unreadable is the only case that carries an errno, so only this case goes through
      // DescribeFailure.
      WriteStandardError(DescribeFailure("cannot read " + name + fallback, Config->LoadErrno));
      return;
    case TXmlWalker::TLoadError::NotRegular:
      WriteStandardError("castavel: " + name + " is not a regular file" + fallback);
      return;
    case TXmlWalker::TLoadError::TooLarge:
      WriteStandardError("castavel: " + name + " is larger than " +
                         std::to_string(kMaxConfigBytes) + " bytes and was not loaded" + fallback);
      return;
    case TXmlWalker::TLoadError::Malformed:
      WriteStandardError("castavel: " + name + " is not well-formed XML" + fallback);
      return;
  }
}

// Clears whatever Config holds and builds the default tree in its place. The result is true only
// when the save succeeds, and errno is read right after the failed save.
bool THome::WriteDefaultConfig() {
  Config->Clear();
  TXmlNode* home = Config->Document().AddChild(u"home");
  TXmlNode* server = home->AddChild(u"server");
  server->AddChild(u"domain")->SetText(AnsiToWide(DefaultDomain()));
  server->AddChild(u"port")->SetText(u"80");
  server->AddChild(u"index")->SetText(u"/x/index.do");
  TXmlNode* linux_node = home->AddChild(u"linux");
  // This joins onto config_dir_, which the constructor has already ended with a separator.
  linux_node->AddChild(u"quellan")->SetText(AnsiToWide(config_dir_) + u"linux");
  TXmlNode* directorys = linux_node->AddChild(u"directorys");
  for (const char16_t* name : {u"doc", u"picture", u"music", u"movie", u"html", u"css", u"bank"})
    directorys->AddChild(u"item")->SetText(name);
  TXmlNode* mount = linux_node->AddChild(u"mount");
  TXmlNode* disk_c = mount->AddChild(u"item");
  disk_c->SetAttribute(u"name", u"disk-c");
  disk_c->SetText(u"C:\\");
  TXmlNode* disk_d = mount->AddChild(u"item");
  disk_d->SetAttribute(u"name", u"disk-d");
  disk_d->SetText(u"D:\\");
  TXmlNode* log = home->AddChild(u"log");
  log->SetAttribute(u"protocol", u"UDP");
  log->SetAttribute(u"port", u"1980");
  log->SetAttribute(u"host", u"127.0.0.1");
  log->SetText(u"{open}");
  if (Config->SaveToNewFile(ConfigFileName())) return true;
  WriteStandardError(DescribeFailure("cannot write the default " + ConfigFileName(), errno));
  return false;
}

// Appends to TextTypes, so a second call would list each type twice.
void THome::InitTextTypes() {
  for (const char* type : {"text/html", "text/css", "text/javascript", "text/plain", "text/xml"})
    TextTypes.emplace_back(type);
}

// Any current listener is closed first, so Listen can be called again with another port. OnListen
// runs before Open, and its text is logged even when left empty. Only a server that became active
// records Server.StartAt and logs the listening event.
void THome::Listen(const std::string& port) {
  Server->Close();
  Server->SetLocalPort(port);
  std::string text;
  if (OnListen) OnListen(*this, 1, text);
  Log(text);
  Server->Open();
  if (!Server->Active()) return;
  Linux->SetValue("Server.StartAt", FormatNow(kTimePattern));
  // Log is given its own CR LF, while WriteEventLog adds one itself.
  Log("[" + FormatNow(kTimePattern) + "] [ServerEvent] Listening On " + port + "\r\n");
  WriteEventLog("[" + FormatNow(kTimePattern) + "] [ServerEvent] Listening On " + port);
}

// Closes the listener and then clears the session store.
void THome::Stop() {
  Server->Close();
  Session->Clear();
  Log("[" + FormatNow(kTimePattern) + "] [ServerEvent] STOP.\r\n\r\n");
  WriteEventLog("[" + FormatNow(kTimePattern) + "] [ServerEvent] STOP.");
}

// Text is dropped when OnLog is unset.
void THome::Log(const std::string& text) {
  if (OnLog) OnLog(*this, text);
}

void THome::LogWide(TRoot&, const std::u16string& text) { Log(WideToAnsi(text)); }

// Each event goes both to the UDP log, with CR LF, and to standard error, without it.
void THome::WriteEventLog(const std::string& text) {
  EventLog->SendText(text + "\r\n");
  WriteStandardError(text);
}

void THome::HandleServerError(TBaseSocket&, int& error_code) {
  // Only a failed socket, bind or listen ends the server; a failed accept while
  // listening is reported and the server goes on.
  if (!Server->Listening()) {
    WriteStandardError(DescribeFailure("cannot listen on TCP port " + Server->LocalPort(), error_code));
    Server->Close();
  }
  // error_code reaches OnServerError by reference, whether or not the server was closed above.
  if (OnServerError) OnServerError(*this, error_code);
}

// The caller should strip parameters first, as ApplyCharset does: "text/html; charset=x" would
// match no entry.
bool THome::IsTextType(std::string_view type) const {
  for (const auto& t : TextTypes)
    if (SameText(t, type)) return true;
  return false;
}

}  // namespace castavel
