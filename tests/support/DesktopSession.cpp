/*
 * Starts and stops the pieces of a private test desktop. Xvfb, a dbus-daemon with a configuration
 * written here, and trayer are found on PATH and spawned through StartHelper. Each constructor
 * then reads the helper's first stdout line or polls X until the helper is usable, and otherwise
 * leaves a reason in problem_. Each process is held by a TChild, which ends it on destruction.
 * TBusConnection wraps a synchronous GDBus client connection. TTrayWatcher serves the watcher
 * interface from its own thread and GMainContext, with mutex_ guarding registrations_, started_
 * and ok_ between that thread and the test's thread.
 */
#include "tests/support/DesktopSession.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string_view>

#include "tests/support/Processes.h"
#include "tests/support/TestFiles.h"

// Last: Xlib defines macros (Status, None, ...) that clash with names above.
#include <X11/Xlib.h>

namespace castavel::testsupport {
namespace {

// How long End() lets a child exit after SIGTERM before it sends SIGKILL.
constexpr std::chrono::milliseconds kEndPatience{3000};

// Introspection data for the one interface Serve() registers, taken as node->interfaces[0].
// OnMethod and OnGetProperty answer its methods and readable properties.
constexpr const char* kWatcherXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)xml";

// The first line of what a starting helper writes to `path`, once it is complete.
std::string WaitFirstLine(const std::string& path, pid_t pid, std::string* problem) {
  std::string line;
  // Polls until the file holds a newline, so a partly written line is never taken. It also stops
  // once the helper has exited, since no answer can come then.
  WaitUntil([&] {
    std::string text = ReadFile(path);
    size_t end = text.find('\n');
    if (end != std::string::npos) line = text.substr(0, end);
    return !line.empty() || !Alive(pid);
  });
  // An empty line means the helper died or the wait ended, so the output so far goes into the
  // problem for diagnosis.
  if (line.empty()) *problem = "no answer; its output: " + ReadFile(path);
  return line;
}

pid_t StartHelper(const std::string& program, std::vector<std::string> args, std::vector<std::string> env,
                  const std::string& out, const std::string& err, std::string* problem) {
  // FindProgram gives "" when no executable of that name is on PATH.
  std::string path = FindProgram(program);
  if (path.empty()) {
    *problem = program + " is not installed (scripts/deps.sh installs it)";
    return -1;
  }
  TSpawn spawn;
  spawn.Program = path;
  spawn.Args = std::move(args);
  spawn.Env = std::move(env);
  spawn.StdoutPath = out;
  spawn.StderrPath = err;
  // Each caller treats a negative pid as failure, makes no TChild and is left not Ok.
  pid_t pid = Spawn(spawn, problem);
  return pid;
}

}  // namespace

std::string FindProgram(const std::string& name) {
  const char* env = std::getenv("PATH");
  // Without PATH, a fixed default list is searched.
  std::string_view path = env != nullptr ? env : "/usr/local/bin:/usr/bin:/bin";
  // Tries each colon-separated entry in order and returns the first executable match. For "/a:/b"
  // and "Xvfb" it tries "/a/Xvfb", then "/b/Xvfb", and returns "" once the last entry, which has
  // no colon after it, fails.
  for (;;) {
    size_t colon = path.find(':');
    std::string candidate = std::string(path.substr(0, colon)) + "/" + name;
    if (access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string_view::npos) return {};
    path.remove_prefix(colon + 1);
  }
}

TChild& TChild::operator=(TChild&& other) noexcept {
  if (this != &other) {
    // Ends the child held so far before taking over the other's, so no process is left running
    // untracked. The other object is left with -1, so its destructor does nothing.
    End();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

void TChild::End() {
  // -1, whether from the default or a move, means there is no child.
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // When the child is not reaped within kEndPatience, SIGKILL and a blocking waitpid follow, so no
  // zombie is left.
  if (!WaitExit(pid_, kEndPatience).Reaped) {
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  pid_ = -1;
}

TXvfb::TXvfb(const std::string& dir) {
  std::string out = dir + "/xvfb.out";
  // -displayfd 1 makes Xvfb pick a free display number and write it to its stdout, which is the
  // file `out`. -noreset keeps the server from resetting when its last client leaves.
  pid_t pid = StartHelper("Xvfb",
                          {"-displayfd", "1", "-screen", "0",
                           std::to_string(kScreenWidth) + "x" + std::to_string(kScreenHeight) + "x24",
                           "-nolisten", "tcp", "-noreset"},
                          EnvironmentWithout({}), out, dir + "/xvfb.err", &problem_);
  if (pid < 0) return;
  process_ = TChild(pid);
  // The first complete line is the display number, e.g. "7", which becomes ":7".
  std::string number = WaitFirstLine(out, pid, &problem_);
  if (number.empty()) {
    problem_ = "Xvfb did not start: " + problem_ + ReadFile(dir + "/xvfb.err");
    return;
  }
  name_ = ":" + number;
}

TSessionBus::TSessionBus(const std::string& dir) {
  std::string socket_dir = dir + "/bus";
  // The bus creates its socket in this folder, as the configuration's unix:dir entry says.
  mkdir(socket_dir.c_str(), 0700);
  std::string config = dir + "/bus.conf";
  // The configuration lists no service directories and lets any connection own any name and send
  // to any destination, which TTrayWatcher's RequestName relies on.
  WriteFile(config,
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig>\n  <type>session</type>\n  <listen>unix:dir=" + socket_dir + "</listen>\n"
            "  <auth>EXTERNAL</auth>\n  <policy context=\"default\">\n"
            "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n    <allow eavesdrop=\"true\"/>\n"
            "    <allow own=\"*\"/>\n  </policy>\n</busconfig>\n");
  std::string out = dir + "/bus.out";
  // --print-address=1 has the daemon write its address to stdout, the file `out`. --nofork keeps
  // the daemon itself as the child that TChild ends.
  pid_t pid = StartHelper("dbus-daemon", {"--config-file=" + config, "--nofork", "--nopidfile", "--print-address=1"},
                          EnvironmentWithout({"DBUS_"}), out, dir + "/bus.err", &problem_);
  if (pid < 0) return;
  process_ = TChild(pid);
  address_ = WaitFirstLine(out, pid, &problem_);
  if (address_.empty()) problem_ = "dbus-daemon did not start: " + problem_ + ReadFile(dir + "/bus.err");
}

TXEmbedTray::TXEmbedTray(const std::string& dir, const std::string& display) {
  // trayer is given the test's display instead of any inherited DISPLAY.
  pid_t pid = StartHelper("trayer",
                          {"--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32",
                           "--SetDockType", "true", "--transparent", "false"},
                          EnvironmentWithout({"DISPLAY="}, {"DISPLAY=" + display}), dir + "/trayer.out",
                          dir + "/trayer.err", &problem_);
  if (pid < 0) return;
  process_ = TChild(pid);
  Display* x = XOpenDisplay(display.c_str());
  if (x == nullptr) {
    problem_ = "cannot open " + display;
    return;
  }
  // An XEmbed tray announces itself by owning the _NET_SYSTEM_TRAY_S0 selection for screen 0.
  Atom selection = XInternAtom(x, "_NET_SYSTEM_TRAY_S0", False);
  // The wait also stops when trayer exits, so the owner is checked again afterwards. A dead
  // trayer, or a wait that gave up, leaves ok_ false.
  ok_ = WaitUntil([&] { return XGetSelectionOwner(x, selection) != None || !Alive(pid); }) &&
        XGetSelectionOwner(x, selection) != None;
  XCloseDisplay(x);
  if (!ok_) problem_ = "trayer took no tray selection: " + ReadFile(dir + "/trayer.err");
}

std::vector<std::string> DesktopEnvironment(const std::string& display, const std::string& bus_address) {
  // Besides the display and bus, this fixes the GDK backend, scaling and theme and turns off the
  // accessibility bridge. It sets the desktop identifiers and BROWSER to empty, so inherited
  // values do not reach the program.
  return {"DISPLAY=" + display, "DBUS_SESSION_BUS_ADDRESS=" + bus_address, "NO_AT_BRIDGE=1",
          "GDK_BACKEND=x11", "GDK_SCALE=1", "GDK_DPI_SCALE=1", "GTK_THEME=Adwaita",
          "XDG_CURRENT_DESKTOP=", "DESKTOP_SESSION=", "BROWSER="};
}

TBusConnection::TBusConnection(const std::string& address) {
  // Authenticates as a client and registers with the bus, so the connection gets a unique name.
  // Any failure leaves connection_ null and Ok() false, and no reason is kept.
  connection_ = g_dbus_connection_new_for_address_sync(
      address.c_str(),
      static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                        G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
      nullptr, nullptr, nullptr);
}

TBusConnection::~TBusConnection() {
  if (connection_ != nullptr) {
    g_dbus_connection_close_sync(connection_, nullptr, nullptr);
    g_object_unref(connection_);
  }
}

GVariant* TBusConnection::Call(const std::string& name, const std::string& path, const std::string& interface,
                               const std::string& method, GVariant* parameters, std::string* error,
                               int timeout_ms) const {
  if (connection_ == nullptr) {
    // A real call would have consumed a floating `parameters`. Sinking and dropping it here keeps
    // that ownership rule when no call is made.
    if (parameters != nullptr) g_variant_unref(g_variant_ref_sink(parameters));
    if (error) *error = "no connection to the bus";
    return nullptr;
  }
  GError* failure = nullptr;
  // Blocks up to timeout_ms. A non-null reply belongs to the caller, who must unref it.
  GVariant* reply = g_dbus_connection_call_sync(connection_, name.c_str(), path.c_str(), interface.c_str(),
                                                method.c_str(), parameters, nullptr, G_DBUS_CALL_FLAGS_NONE,
                                                timeout_ms, nullptr, &failure);
  if (reply == nullptr && error != nullptr) *error = failure != nullptr ? failure->message : "no reply";
  g_clear_error(&failure);
  return reply;
}

bool TBusConnection::HasOwner(const std::string& name) const {
  // Asks the bus daemon itself; a failed call counts as no owner.
  GVariant* reply = Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                         "NameHasOwner", g_variant_new("(s)", name.c_str()));
  if (reply == nullptr) return false;
  gboolean owned = FALSE;
  g_variant_get(reply, "(b)", &owned);
  g_variant_unref(reply);
  return owned != FALSE;
}

TTrayWatcher::TTrayWatcher(const std::string& bus_address) : address_(bus_address) {
  // A private context and loop, so the watcher's bus traffic is dispatched on its own thread and
  // never on the test's.
  context_ = g_main_context_new();
  loop_ = g_main_loop_new(context_, FALSE);
  thread_ = std::thread([this] { Serve(); });
  std::unique_lock<std::mutex> lock(mutex_);
  // Waits at most 10 s for Serve() to report. After that the constructor returns anyway, and Ok()
  // tells whether the name was won.
  changed_.wait_for(lock, std::chrono::seconds(10), [this] { return started_; });
}

TTrayWatcher::~TTrayWatcher() {
  // Run inside the loop, so a quit that comes before the loop runs is not lost.
  g_main_context_invoke(context_, [](gpointer loop) -> gboolean {
    g_main_loop_quit(static_cast<GMainLoop*>(loop));
    return G_SOURCE_REMOVE;
  }, loop_);
  // Joined before the loop and context are released, because Serve() still uses them until it
  // returns.
  thread_.join();
  g_main_loop_unref(loop_);
  g_main_context_unref(context_);
}

std::vector<std::string> TTrayWatcher::Registrations() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return registrations_;
}

void TTrayWatcher::Serve() {
  // Made thread-default before the connection is opened and the object registered, so GDBus
  // dispatches the watcher's calls into context_, which loop_ runs on this thread.
  g_main_context_push_thread_default(context_);
  TBusConnection connection(address_);
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&TTrayWatcher::OnMethod, &TTrayWatcher::OnGetProperty, nullptr, {}};
  guint object = 0;
  bool owned = false;
  if (connection.Ok()) {
    // The object is exported before the name is requested, so a caller that sees the name owned
    // already finds the object.
    object = g_dbus_connection_register_object(connection.Get(), "/StatusNotifierWatcher", node->interfaces[0],
                                               &vtable, this, nullptr, nullptr);
    GVariant* reply = connection.Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                      "RequestName",
                                      g_variant_new("(su)", "org.kde.StatusNotifierWatcher", 4u /* do not queue */));
    if (reply != nullptr) {
      guint32 result = 0;
      g_variant_get(reply, "(u)", &result);
      owned = result == 1;  // primary owner
      g_variant_unref(reply);
    }
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // started_ is set even when the connection or the name failed, so the constructor stops
    // waiting at once.
    started_ = true;
    ok_ = owned;
  }
  changed_.notify_all();
  // The loop runs only when the name is ours, and ends when the destructor's quit is dispatched.
  if (owned) g_main_loop_run(loop_);
  // Unregistered before `connection` is closed at the end of this scope.
  if (object != 0) g_dbus_connection_unregister_object(connection.Get(), object);
  g_dbus_node_info_unref(node);
  g_main_context_pop_thread_default(context_);
}

void TTrayWatcher::OnMethod(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                            GVariant* parameters, GDBusMethodInvocation* invocation, gpointer data) {
  auto* self = static_cast<TTrayWatcher*>(data);
  // Only item registrations are recorded, as "<sender> <argument>", e.g. ":1.4
  // /StatusNotifierItem". RegisterStatusNotifierHost is only answered.
  if (std::string_view(method) == "RegisterStatusNotifierItem") {
    const gchar* service = nullptr;
    g_variant_get(parameters, "(&s)", &service);
    std::lock_guard<std::mutex> lock(self->mutex_);
    self->registrations_.push_back(std::string(sender) + " " + service);
  }
  // Every method gets an empty reply.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

GVariant* TTrayWatcher::OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* name,
                                      GError**, gpointer data) {
  auto* self = static_cast<TTrayWatcher*>(data);
  std::string_view property = name;
  // A host is always reported as present.
  if (property == "IsStatusNotifierHostRegistered") return g_variant_new_boolean(TRUE);
  if (property == "ProtocolVersion") return g_variant_new_int32(0);
  // The remaining readable property is RegisteredStatusNotifierItems: each recorded registration
  // with its sender part cut off, so ":1.4 org.x" gives "org.x".
  GVariantBuilder items;
  g_variant_builder_init(&items, G_VARIANT_TYPE("as"));
  // This runs on the watcher thread while Registrations() may run on the test's, so the list is
  // read under mutex_.
  std::lock_guard<std::mutex> lock(self->mutex_);
  for (const auto& registration : self->registrations_)
    g_variant_builder_add(&items, "s", registration.substr(registration.find(' ') + 1).c_str());
  return g_variant_builder_end(&items);
}

}  // namespace castavel::testsupport
