// A desktop of its own for a test: an Xvfb display, a private D-Bus session bus and,
// when the test wants one, a StatusNotifierWatcher or an XEmbed tray (trayer) on
// them. Each piece is a child process or thread of the test, started in the
// constructor and ended in the destructor within bounded waits (SIGTERM, then
// SIGKILL), so nothing outlives the test.
//
// Start them inside the test's network namespace (tests/support/NetNamespace.h): the
// X server's and the bus's abstract sockets belong to it.
//
//   testsupport::TXvfb display(root);            // display.Name() == ":7"
//   testsupport::TSessionBus bus(root);          // bus.Address()
//   testsupport::TTrayWatcher watcher(bus.Address());
//   service.Start(DesktopEnvironment(display, bus));
//
// Thread: the test's thread, except where a class says otherwise.
#pragma once

#include <gio/gio.h>
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace castavel::testsupport {

inline constexpr int kScreenWidth = 1280;
inline constexpr int kScreenHeight = 800;

// The program's full path on PATH, or "" when it is not installed.
std::string FindProgram(const std::string& name);

// A child process ended on destruction: SIGTERM, a bounded wait, then SIGKILL.
class TChild {
 public:
  TChild() = default;
  explicit TChild(pid_t pid) : pid_(pid) {}
  ~TChild() { End(); }
  TChild(const TChild&) = delete;
  TChild& operator=(const TChild&) = delete;
  TChild& operator=(TChild&& other) noexcept;

  pid_t Pid() const { return pid_; }
  void End();

 private:
  pid_t pid_ = -1;
};

// Xvfb on a display number it picks itself (-displayfd), screen 1280 x 800 x 24.
class TXvfb {
 public:
  // `dir`: a scratch folder of the test (its output lands there).
  explicit TXvfb(const std::string& dir);
  bool Ok() const { return !name_.empty(); }
  const std::string& Name() const { return name_; }  // ":N"
  const std::string& Problem() const { return problem_; }

 private:
  TChild process_;
  std::string name_, problem_;
};

// dbus-daemon with a minimal session configuration (no service activation), on a
// socket in `dir`.
class TSessionBus {
 public:
  explicit TSessionBus(const std::string& dir);
  bool Ok() const { return !address_.empty(); }
  const std::string& Address() const { return address_; }
  const std::string& Problem() const { return problem_; }

 private:
  TChild process_;
  std::string address_, problem_;
};

// trayer, the XEmbed system tray, on `display`; Ok() once it owns the tray selection.
class TXEmbedTray {
 public:
  TXEmbedTray(const std::string& dir, const std::string& display);
  bool Ok() const { return ok_; }
  const std::string& Problem() const { return problem_; }

 private:
  TChild process_;
  bool ok_ = false;
  std::string problem_;
};

// The environment entries that put a started program on this desktop, with the
// settings that make GTK stable under Xvfb.
std::vector<std::string> DesktopEnvironment(const std::string& display, const std::string& bus_address);

// A connection of the test's own to the bus, for calls and for serving a watcher.
// Thread safe (GDBus connections are).
class TBusConnection {
 public:
  explicit TBusConnection(const std::string& address);
  ~TBusConnection();
  TBusConnection(const TBusConnection&) = delete;
  TBusConnection& operator=(const TBusConnection&) = delete;

  GDBusConnection* Get() const { return connection_; }
  bool Ok() const { return connection_ != nullptr; }
  // A method call with a bounded wait; nullptr on any error (then `error` says why).
  // Takes `parameters` when it is floating.
  GVariant* Call(const std::string& name, const std::string& path, const std::string& interface,
                 const std::string& method, GVariant* parameters, std::string* error = nullptr,
                 int timeout_ms = 5000) const;
  // Whether `name` has an owner on the bus.
  bool HasOwner(const std::string& name) const;

 private:
  GDBusConnection* connection_ = nullptr;
};

// org.kde.StatusNotifierWatcher on the bus, served from a thread of its own: records
// every RegisterStatusNotifierItem and says that a host is there.
class TTrayWatcher {
 public:
  explicit TTrayWatcher(const std::string& bus_address);
  ~TTrayWatcher();
  TTrayWatcher(const TTrayWatcher&) = delete;
  TTrayWatcher& operator=(const TTrayWatcher&) = delete;

  bool Ok() const { return ok_; }
  // Thread safe: the registrations so far, as "<sender> <argument>".
  std::vector<std::string> Registrations() const;

 private:
  void Serve();
  static void OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*,
                       const gchar* method, GVariant* parameters, GDBusMethodInvocation* invocation,
                       gpointer data);
  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer data);

  std::string address_;
  GMainContext* context_ = nullptr;
  GMainLoop* loop_ = nullptr;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  bool started_ = false;  // Serve() got as far as it could
  bool ok_ = false;       // the name is ours
  std::vector<std::string> registrations_;
};

}  // namespace castavel::testsupport
