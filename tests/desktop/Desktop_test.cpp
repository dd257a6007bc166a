// The real castavel on a desktop of its own: an Xvfb display and a private session
// bus, with the test as the StatusNotifierWatcher (or trayer as the XEmbed tray), in
// the test's own network namespace. The splash is read from the screen's pixels, the
// tray item and its menu over D-Bus the way a panel reads them, and the menu is used
// the way a user does: a dbusmenu "clicked" event, or a right click and the access key.
#include <gio/gio.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/DesktopSession.h"
#include "tests/support/NetNamespace.h"
#include "tests/support/ServiceUnderTest.h"
#include "tests/support/TestFiles.h"

#include "platform/linux-desktop/castavel-icon.xpm"
// Last: Xlib defines macros (Status, None, ...) that clash with names above.
#include "tests/desktop/X11Probe.h"

namespace castavel {
namespace {

using namespace std::chrono_literals;
using desktoptest::TRect;
using desktoptest::TX11Probe;
using testsupport::Alive;
using testsupport::kEventLogPort;
using testsupport::kScreenHeight;
using testsupport::kScreenWidth;
using testsupport::kTracePort;
using testsupport::ReadFile;
using testsupport::TBusConnection;
using testsupport::TExit;
using testsupport::TServiceUnderTest;
using testsupport::TSessionBus;
using testsupport::TTrayWatcher;
using testsupport::TXEmbedTray;
using testsupport::TXvfb;
using testsupport::WaitUntil;
using testsupport::WriteFile;

// These texts are compared byte for byte with the window's _NET_WM_NAME, the item's Title and
// ToolTip title, and the dbusmenu labels, so they must match the program's strings exactly.
constexpr const char* kTitle = "视频播放远程控制服务";
constexpr const char* kStatusLabel = "正在监听端口：9527";
// The label is in GTK mnemonic form, the same form ToMnemonic produces: the underscore marks x as
// the access key that the XEmbed test presses with XK_x.
constexpr const char* kExitLabel = "退出(_x)";
constexpr const char* kStatusAddress = "http://127.0.0.1:9527/bin/index.do";
// Both are regular expressions for FindDatagram and WaitDatagram: a bracketed date and time, the
// fixed text, then a CRLF line end.
constexpr const char* kStop = R"(\[\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\] \[ServerEvent\] STOP\.\r\n)";
constexpr const char* kTraceStop = R"(\[castavel\] stop @ \d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}\r\n)";
// The geometry check expects exactly this size, and the centring check uses it: were the screen
// 1024 wide, X would have to be (1024 - 290) / 2 = 367, give or take one pixel.
constexpr int kSplashWidth = 290;
constexpr int kSplashHeight = 124;
// In the 0xRRGGBB form that Pixels() returns; only exact matches count as teal, so shaded or
// blended background pixels fall into the ink box instead.
constexpr uint32_t kTeal = 0x008080;

// Name is the bus name to call, unique or well-known, and Path is the object path of the
// StatusNotifierItem on it.
struct TItem {
  std::string Name, Path;  // where the item answers
};

// Visible and Enabled default to true, so an entry whose layout leaves out those properties counts
// as shown and usable.
struct TMenuEntry {
  int Id = 0;
  std::string Type, Label;
  bool Visible = true, Enabled = true;
};

// Flags are printed only when false; e.g. a visible, enabled separator with id 2 gives `\n  id 2
// type "separator" label ""`.
std::string Describe(const std::vector<TMenuEntry>& entries) {
  std::string text;
  for (const auto& e : entries)
    text += "\n  id " + std::to_string(e.Id) + " type \"" + e.Type + "\" label \"" + e.Label + "\"" +
            (e.Visible ? "" : " invisible") + (e.Enabled ? "" : " disabled");
  return text;
}

// Bytes of the icon shipped in the repository, as StatusNotifierItem pixmaps carry
// them (ARGB32, network byte order).
std::vector<uint8_t> RepositoryIconArgb(int* size) {
  // The XPM header line holds width, height, colour count and characters per pixel; the pixel
  // lookup below reads one character per pixel.
  std::istringstream head(castavel_icon_xpm[0]);
  int width = 0, height = 0, colours = 0, chars = 0;
  head >> width >> height >> colours >> chars;
  std::map<char, uint32_t> palette;  // char -> ARGB
  // The colour lines follow the header. The key is the line's first character and the value is its
  // last space-separated word: "None" gives transparent 0, and "#008080" gives 0xFF008080, with
  // the hex parsed after the '#' and full alpha ORed in.
  for (int i = 1; i <= colours; ++i) {
    std::string line = castavel_icon_xpm[i];
    std::string value = line.substr(line.rfind(' ') + 1);
    palette[line[0]] = value == "None" ? 0 : 0xFF000000u | std::stoul(value.substr(1), nullptr, 16);
  }
  std::vector<uint8_t> argb;
  // Pixel rows start at index 1 + colours. Each pixel goes out A, R, G, B, most significant byte
  // first, which is the network byte order of IconPixmap data.
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      uint32_t p = palette[castavel_icon_xpm[1 + colours + y][x]];
      for (int shift : {24, 16, 8, 0}) argb.push_back(static_cast<uint8_t>(p >> shift));
    }
  *size = width;
  return argb;
}

// A socket bound to 0.0.0.0:port (listening, for TCP), or -1.
int TakePort(int type, int port) {
  // SOCK_CLOEXEC keeps the socket from being inherited across exec by the programs the test
  // starts.
  int fd = socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<uint16_t>(port));
  // When socket, bind or (for TCP only) listen fails, any opened descriptor is closed and -1 is
  // returned.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      (type == SOCK_STREAM && listen(fd, 4) != 0)) {
    if (fd >= 0) close(fd);
    return -1;
  }
  return fd;
}

class DesktopTest : public ::testing::Test {
 protected:
  // Each step needs the ones before it: the service's root, the desktop directory inside it, the
  // Xvfb display, the private bus, the test's own bus and X connections, and then the fake
  // browser. The first failing ASSERT ends SetUp, and TearDown resets whatever was made.
  void SetUp() override {
    CASTAVEL_REQUIRE_NET_NAMESPACE();
    testsupport::TServiceOptions options;
    options.Program = CASTAVEL_PATH;
    service_ = std::make_unique<TServiceUnderTest>(options);
    ASSERT_TRUE(service_->Prepare());
    desk_ = service_->Root() + "/desktop";
    // mkdir must succeed, so the directory must not exist yet; the display, bus, XDG directories
    // and browser all live under it.
    ASSERT_EQ(mkdir(desk_.c_str(), 0700), 0);
    display_ = std::make_unique<TXvfb>(desk_);
    ASSERT_TRUE(display_->Ok()) << display_->Problem();
    bus_ = std::make_unique<TSessionBus>(desk_);
    ASSERT_TRUE(bus_->Ok()) << bus_->Problem();
    connection_ = std::make_unique<TBusConnection>(bus_->Address());
    ASSERT_TRUE(connection_->Ok());
    x_ = std::make_unique<TX11Probe>(display_->Name());
    ASSERT_TRUE(x_->Ok());
    InstallBrowser();
  }

  void TearDown() override {
    // The service first, while its display and bus are still there.
    service_.reset();
    // The probes and the watcher go next, before the bus and display they are connected to.
    x_.reset();
    connection_.reset();
    watcher_.reset();
    bus_.reset();
    display_.reset();
  }

  // A test double as the desktop's default browser (mimeapps.list, as xdg-open reads
  // it): it writes its argument count and arguments, one a line, to browser.args.
  void InstallBrowser() {
    // These become XDG_CONFIG_HOME and XDG_DATA_HOME in StartDesktop, so the desktop lookups find
    // this mimeapps.list and desktop entry.
    std::string config = desk_ + "/config", data = desk_ + "/data", apps = data + "/applications";
    for (const auto& dir : {config, data, apps}) ASSERT_EQ(mkdir(dir.c_str(), 0700), 0);
    browser_record_ = desk_ + "/browser.args";
    std::string browser = desk_ + "/browser";
    // The script writes browser.args.part and then renames it, so browser.args appears only when
    // complete. The status test waits for it to exist before reading it. With one URL the file
    // holds "1\n<url>\n".
    ASSERT_TRUE(WriteFile(browser,
                          "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$@\" > '" + browser_record_ + ".part' && mv '" +
                              browser_record_ + ".part' '" + browser_record_ + "'\n",
                          0755));
    // Exec passes the URL as %u, a single argument, which is why the record's first line should
    // read 1.
    ASSERT_TRUE(WriteFile(apps + "/castavel-test-browser.desktop",
                          "[Desktop Entry]\nType=Application\nName=Test browser\nExec=" + browser +
                              " %u\nMimeType=x-scheme-handler/http;x-scheme-handler/https;\n"));
    ASSERT_TRUE(WriteFile(config + "/mimeapps.list",
                          "[Default Applications]\nx-scheme-handler/http=castavel-test-browser.desktop\n"
                          "x-scheme-handler/https=castavel-test-browser.desktop\n"));
  }

  // Only the D-Bus tray tests call this; the XEmbed test leaves the watcher name unowned and runs
  // a TXEmbedTray instead.
  void StartWatcher() {
    watcher_ = std::make_unique<TTrayWatcher>(bus_->Address());
    ASSERT_TRUE(watcher_->Ok()) << "cannot own org.kde.StatusNotifierWatcher";
  }

  pid_t StartDesktop() {
    // The display and bus come from DesktopEnvironment; the XDG directories point at the fake
    // browser, and LSAN_OPTIONS names the leak suppressions file.
    std::vector<std::string> env = testsupport::DesktopEnvironment(display_->Name(), bus_->Address());
    env.push_back("XDG_CONFIG_HOME=" + desk_ + "/config");
    env.push_back("XDG_DATA_HOME=" + desk_ + "/data");
    env.push_back("LSAN_OPTIONS=suppressions=" CASTAVEL_DESKTOP_LSAN_SUPPRESSIONS ":print_suppressions=0");
    pid_t pid = service_->Start(env);
    EXPECT_GT(pid, 0);
    return pid;
  }

  // Asks the bus daemon which process owns the name. A failed call, e.g. for a name already gone,
  // gives 0, which matches no started pid, so WaitItem skips it.
  pid_t BusPid(const std::string& name) {
    GVariant* reply = connection_->Call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                        "GetConnectionUnixProcessID", g_variant_new("(s)", name.c_str()));
    if (reply == nullptr) return 0;
    guint32 pid = 0;
    g_variant_get(reply, "(u)", &pid);
    g_variant_unref(reply);
    return static_cast<pid_t>(pid);
  }

  // The item that `pid` registered with the watcher; fails the test when none comes.
  TItem WaitItem(pid_t pid) {
    TItem item;
    bool found = WaitUntil([&] {
      for (const auto& registration : watcher_->Registrations()) {
        std::string sender = registration.substr(0, registration.find(' '));
        std::string service = registration.substr(registration.find(' ') + 1);
        if (BusPid(sender) != pid) continue;
        item = service[0] == '/' ? TItem{sender, service} : TItem{service, "/StatusNotifierItem"};
        return true;
      }
      return !Alive(pid);
    });
    EXPECT_TRUE(found && !item.Name.empty()) << "no StatusNotifierItem registered; output: " << service_->Output(pid);
    return item;
  }

  // The item's properties by name; each value owned by the map's caller through Unref().
  std::map<std::string, GVariant*> ItemProperties(const TItem& item) {
    // GetAll replies (a{sv}); child 0 is the dictionary. Each {&sv} step hands out a new reference
    // to the value, and the borrowed name is copied into the key, so values outlive reply and
    // `all` until the caller calls Unref. On failure the map is empty.
    std::map<std::string, GVariant*> properties;
    std::string error;
    GVariant* reply = connection_->Call(item.Name, item.Path, "org.freedesktop.DBus.Properties", "GetAll",
                                        g_variant_new("(s)", "org.kde.StatusNotifierItem"), &error);
    EXPECT_NE(reply, nullptr) << error;
    if (reply == nullptr) return properties;
    GVariant* all = g_variant_get_child_value(reply, 0);
    GVariantIter iter;
    g_variant_iter_init(&iter, all);
    const gchar* name = nullptr;
    GVariant* value = nullptr;
    while (g_variant_iter_next(&iter, "{&sv}", &name, &value)) properties[name] = value;
    g_variant_unref(all);
    g_variant_unref(reply);
    return properties;
  }

  static void Unref(std::map<std::string, GVariant*>& properties) {
    for (auto& [name, value] : properties) g_variant_unref(value);
    properties.clear();
  }

  std::string StringProperty(const std::map<std::string, GVariant*>& properties, const std::string& name) {
    auto it = properties.find(name);
    // "<missing>" stands for both an absent property and one that is not a string, so comparing it
    // with the expected text fails and shows why.
    if (it == properties.end() || !g_variant_is_of_type(it->second, G_VARIANT_TYPE_STRING)) return "<missing>";
    return g_variant_get_string(it->second, nullptr);
  }

  // Runs a fresh GetAll on each call, so each menu operation reads the current Menu property.
  std::string MenuPath(const TItem& item) {
    auto properties = ItemProperties(item);
    std::string path = "<missing>";
    auto it = properties.find("Menu");
    if (it != properties.end() && g_variant_is_of_type(it->second, G_VARIANT_TYPE_OBJECT_PATH))
      path = g_variant_get_string(it->second, nullptr);
    Unref(properties);
    return path;
  }

  // The top level of the item's menu, read with com.canonical.dbusmenu GetLayout.
  std::vector<TMenuEntry> MenuEntries(const TItem& item) {
    std::vector<TMenuEntry> entries;
    std::string error;
    GVariant* reply =
        connection_->Call(item.Name, MenuPath(item), "com.canonical.dbusmenu", "GetLayout",
                          g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)), &error);
    EXPECT_NE(reply, nullptr) << error;
    if (reply == nullptr) return entries;
    GVariant* layout = g_variant_get_child_value(reply, 1);
    GVariant* children = g_variant_get_child_value(layout, 2);
    for (gsize i = 0; i < g_variant_n_children(children); ++i) {
      GVariant* boxed = g_variant_get_child_value(children, i);
      GVariant* child = g_variant_get_variant(boxed);
      TMenuEntry entry;
      gint32 id = 0;
      g_variant_get_child(child, 0, "i", &id);
      entry.Id = id;
      GVariant* properties = g_variant_get_child_value(child, 1);
      const gchar* text = nullptr;
      if (g_variant_lookup(properties, "label", "&s", &text)) entry.Label = text;
      if (g_variant_lookup(properties, "type", "&s", &text)) entry.Type = text;
      gboolean flag = TRUE;
      if (g_variant_lookup(properties, "visible", "b", &flag)) entry.Visible = flag != FALSE;
      if (g_variant_lookup(properties, "enabled", "b", &flag)) entry.Enabled = flag != FALSE;
      entries.push_back(entry);
      g_variant_unref(properties);
      g_variant_unref(child);
      g_variant_unref(boxed);
    }
    g_variant_unref(children);
    g_variant_unref(layout);
    g_variant_unref(reply);
    return entries;
  }

  // What a panel sends when the user picks the entry.
  void ClickEntry(const TItem& item, int id) {
    std::string error;
    GVariant* reply = connection_->Call(item.Name, MenuPath(item), "com.canonical.dbusmenu", "Event",
                                        g_variant_new("(isvu)", id, "clicked", g_variant_new_int32(0), 0u), &error);
    ASSERT_NE(reply, nullptr) << error;
    g_variant_unref(reply);
  }

  // The entry labelled `label`, or fails the test.
  int EntryId(const TItem& item, const std::string& label) {
    auto entries = MenuEntries(item);
    for (const auto& entry : entries)
      if (entry.Label == label) return entry.Id;
    ADD_FAILURE() << "no entry \"" << label << "\" in" << Describe(entries);
    return -1;
  }

  // The splash: the program's top-level window with the title, not the tray's plug.
  Window FindSplash(pid_t pid) {
    for (Window window : x_->Children(x_->Root()))
      if (x_->Pid(window) == pid && x_->Utf8Title(window) == kTitle && !x_->HasProperty(window, "_XEMBED_INFO"))
        return window;
    return 0;
  }

  // After the copy ended: its clean exit, the event log's "STOP." before the trace's
  // stop line (counting only datagrams from `ports`, its sockets), and no output
  // besides its event log and the `expected` lines.
  void ExpectCleanStop(pid_t pid, const TExit& exit, size_t before, const std::set<int>& ports,
                       const std::string& expected = "") {
    // Waiting for the trace's stop datagram first means both lookups below see the complete set.
    // `before` skips datagrams from before this copy started, and `ports` keeps only those from
    // this copy's sockets. The two positions from FindDatagram are then compared, so STOP must
    // come first.
    EXPECT_TRUE(exit.Clean()) << exit.Describe() << "; output: " << service_->Output(pid);
    ASSERT_TRUE(service_->WaitDatagram(kTracePort, kTraceStop, before)) << service_->DescribeDatagrams();
    auto stop = service_->FindDatagram(kEventLogPort, kStop, before, ports);
    auto trace = service_->FindDatagram(kTracePort, kTraceStop, before, ports);
    ASSERT_TRUE(stop.has_value()) << "no STOP line" << service_->DescribeDatagrams();
    ASSERT_TRUE(trace.has_value()) << "no trace stop line" << service_->DescribeDatagrams();
    EXPECT_LT(*stop, *trace) << service_->DescribeDatagrams();
    // GLib and GTK report misuse (criticals, warnings) on stderr.
    EXPECT_EQ(service_->OutputBesidesEventLog(pid), expected) << "the service writes nothing else";
  }

  // TearDown resets these in its own order; desk_ is the desktop directory, and browser_record_ is
  // the file the fake browser writes.
  std::unique_ptr<TXvfb> display_;
  std::unique_ptr<TSessionBus> bus_;
  std::unique_ptr<TTrayWatcher> watcher_;
  std::unique_ptr<TBusConnection> connection_;
  std::unique_ptr<TX11Probe> x_;
  std::unique_ptr<TServiceUnderTest> service_;
  std::string desk_, browser_record_;
};

TEST_F(DesktopTest, SplashIsTealUndecoratedCentredAndHidesForGoodAfterASecond) {
  StartWatcher();
  pid_t pid = StartDesktop();
  Window splash = 0;
  // `shown` is taken only once the splash is seen viewable, so the hide time measured below can be
  // a little shorter than the program's own.
  ASSERT_TRUE(WaitUntil([&] {
    splash = FindSplash(pid);
    return splash != 0 && x_->Viewable(splash);
  })) << "no splash window; output: " << service_->Output(pid);
  auto shown = std::chrono::steady_clock::now();

  EXPECT_EQ(x_->Utf8Title(splash), kTitle);
  auto hints = x_->Cardinals(splash, "_MOTIF_WM_HINTS");
  ASSERT_GE(hints.size(), 3u) << "no _MOTIF_WM_HINTS";
  // Element 0 holds the flags, where bit 2 says the decorations field is set, and element 2 holds
  // the decorations; 0 there means none.
  EXPECT_TRUE((hints[0] & 2) != 0 && hints[2] == 0) << "decorations are not switched off";
  auto rect = x_->Geometry(splash);
  ASSERT_TRUE(rect.has_value());
  EXPECT_EQ(rect->Width, kSplashWidth);
  EXPECT_EQ(rect->Height, kSplashHeight);
  EXPECT_NEAR(rect->X, (kScreenWidth - kSplashWidth) / 2, 1) << "not centred";
  EXPECT_NEAR(rect->Y, (kScreenHeight - kSplashHeight) / 2, 1) << "not centred";

  // The teal area with white text in the middle; the first frames may not be drawn yet.
  size_t teal = 0, white = 0;
  int left = kSplashWidth, right = -1, top = kSplashHeight, bottom = -1;
  // Every non-teal pixel widens the ink box, white or not, so blended glyph edges count too; white
  // needs each channel at 0xE0 or above. The wait ends once at least 80 % of the pixels are teal
  // (290 * 124 = 35960, so at least 28768) and 100 are white. Its result is not asserted; the
  // EXPECTs report the last frame. An empty grab leaves all counts at zero.
  WaitUntil([&] {
    std::vector<uint32_t> pixels = x_->Pixels(*rect);
    teal = white = 0;
    left = kSplashWidth, right = -1, top = kSplashHeight, bottom = -1;
    for (int y = 0; y < rect->Height && !pixels.empty(); ++y)
      for (int x = 0; x < rect->Width; ++x) {
        uint32_t p = pixels[static_cast<size_t>(y) * rect->Width + x];
        if (p == kTeal) {
          ++teal;
          continue;
        }
        if ((p >> 16) >= 0xE0 && ((p >> 8) & 0xFF) >= 0xE0 && (p & 0xFF) >= 0xE0) ++white;
        left = std::min(left, x), right = std::max(right, x);
        top = std::min(top, y), bottom = std::max(bottom, y);
      }
    return teal * 10 >= static_cast<size_t>(kSplashWidth * kSplashHeight) * 8 && white >= 100;
  }, 800ms);
  EXPECT_GE(teal * 10, static_cast<size_t>(kSplashWidth * kSplashHeight) * 8) << "teal pixels: " << teal;
  EXPECT_GE(white, 100u) << "too little white text";
  // The label's ink: about 149 x 18 at 19 px, centred both ways.
  EXPECT_NEAR((left + right) / 2.0, kSplashWidth / 2.0, 3.0) << left << ".." << right;
  EXPECT_NEAR((top + bottom) / 2.0, kSplashHeight / 2.0, 3.0) << top << ".." << bottom;
  EXPECT_TRUE(right - left + 1 >= 110 && right - left + 1 <= 190) << "text width " << right - left + 1;
  EXPECT_TRUE(bottom - top + 1 >= 12 && bottom - top + 1 <= 28) << "text height " << bottom - top + 1;

  // The 5 s wait only bounds the test; the hide itself must come 0.8 to 2.0 s after the splash was
  // first seen.
  ASSERT_TRUE(WaitUntil([&] { return !x_->Viewable(splash); }, 5s)) << "the splash does not hide";
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - shown).count();
  EXPECT_GE(seconds, 0.8);
  EXPECT_LE(seconds, 2.0);
  // Gone for good: watched for a while longer (a negative, so a plain wait).
  auto until = std::chrono::steady_clock::now() + 1500ms;
  while (std::chrono::steady_clock::now() < until) {
    Window again = FindSplash(pid);
    ASSERT_FALSE(again != 0 && x_->Viewable(again)) << "the splash came back";
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(service_->Stop(pid).Clean()) << service_->Output(pid);
}

TEST_F(DesktopTest, TrayItemHasTitleToolTipOwnIconAndTheThreeEntryMenu) {
  StartWatcher();
  pid_t pid = StartDesktop();
  TItem item = WaitItem(pid);
  ASSERT_FALSE(item.Name.empty());

  auto properties = ItemProperties(item);
  EXPECT_EQ(StringProperty(properties, "Title"), kTitle);
  EXPECT_EQ(StringProperty(properties, "Status"), "Active");
  // The tooltip struct is icon name, icon pixmaps, title and description, so child 2 is the title.
  ASSERT_TRUE(properties.count("ToolTip") && g_variant_is_of_type(properties["ToolTip"], G_VARIANT_TYPE("(sa(iiay)ss)")))
      << "no ToolTip of the right type";
  const gchar* tip_title = nullptr;
  g_variant_get_child(properties["ToolTip"], 2, "&s", &tip_title);
  EXPECT_STREQ(tip_title, kTitle);

  // The icon is the repository's own, as pixels (no theme icon name to resolve).
  int size = 0;
  std::vector<uint8_t> expected = RepositoryIconArgb(&size);
  ASSERT_TRUE(properties.count("IconPixmap") && g_variant_is_of_type(properties["IconPixmap"], G_VARIANT_TYPE("a(iiay)")))
      << "no IconPixmap";
  bool matched = false;
  std::string sizes;
  // Every pixmap must hold exactly width * height * 4 bytes. Only size x size ones are compared
  // with the shipped icon, and `matched` is overwritten each time, so with several of that size
  // the last one decides.
  for (gsize i = 0; i < g_variant_n_children(properties["IconPixmap"]); ++i) {
    GVariant* pixmap = g_variant_get_child_value(properties["IconPixmap"], i);
    gint32 width = 0, height = 0;
    GVariant* bytes = nullptr;
    g_variant_get(pixmap, "(ii@ay)", &width, &height, &bytes);
    gsize length = 0;
    auto* data = static_cast<const uint8_t*>(g_variant_get_fixed_array(bytes, &length, 1));
    sizes += " " + std::to_string(width) + "x" + std::to_string(height);
    EXPECT_EQ(length, static_cast<gsize>(width) * height * 4) << width << "x" << height;
    if (width == size && height == size && length == expected.size())
      matched = std::equal(expected.begin(), expected.end(), data);
    g_variant_unref(bytes);
    g_variant_unref(pixmap);
  }
  EXPECT_TRUE(matched) << "no " << size << "x" << size << " pixmap equal to the shipped icon; sizes:" << sizes;
  Unref(properties);

  // Expected top level: the status entry, a separator, then the exit entry, all visible and
  // enabled.
  auto entries = MenuEntries(item);
  ASSERT_EQ(entries.size(), 3u) << Describe(entries);
  EXPECT_EQ(entries[0].Label, kStatusLabel) << Describe(entries);
  EXPECT_NE(entries[0].Type, "separator");
  EXPECT_EQ(entries[1].Type, "separator") << Describe(entries);
  EXPECT_EQ(entries[2].Label, kExitLabel) << Describe(entries);
  EXPECT_NE(entries[2].Type, "separator");
  for (const auto& entry : entries) EXPECT_TRUE(entry.Visible && entry.Enabled) << Describe(entries);

  EXPECT_TRUE(service_->Stop(pid).Clean()) << service_->Output(pid);
}

TEST_F(DesktopTest, StatusEntryHandsTheStatusAddressToTheDefaultBrowser) {
  StartWatcher();
  pid_t pid = StartDesktop();
  TItem item = WaitItem(pid);
  ASSERT_FALSE(item.Name.empty());
  // The click must launch the default browser from mimeapps.list with exactly one argument. The
  // service must stay up and reap the launcher, so no zombie children are left.
  ClickEntry(item, EntryId(item, kStatusLabel));
  ASSERT_TRUE(WaitUntil([&] { return testsupport::Exists(browser_record_); }))
      << "the browser was not started; output: " << service_->Output(pid);
  EXPECT_EQ(ReadFile(browser_record_), std::string("1\n") + kStatusAddress + "\n");
  EXPECT_TRUE(Alive(pid)) << "the service ended";
  EXPECT_TRUE(WaitUntil([&] { return testsupport::ZombieChildrenOf(pid).empty(); }))
      << "zombies:" << testsupport::Join(testsupport::ZombieChildrenOf(pid));
  EXPECT_TRUE(service_->Stop(pid).Clean()) << service_->Output(pid);
}

TEST_F(DesktopTest, ExitEntryStopsWithStopLineBeforeTraceAndCodeZero) {
  StartWatcher();
  // `before` is counted before the start, so only this copy's datagrams count. WaitListening makes
  // sure its sockets exist before UdpPortsOf reads them.
  size_t before = service_->Datagrams().size();
  pid_t pid = StartDesktop();
  ASSERT_TRUE(service_->WaitListening(pid));
  std::set<int> ports = testsupport::UdpPortsOf(pid);
  TItem item = WaitItem(pid);
  ASSERT_FALSE(item.Name.empty());
  ClickEntry(item, EntryId(item, kExitLabel));
  ExpectCleanStop(pid, service_->WaitExit(pid), before, ports);
}

TEST_F(DesktopTest, TerminationSignalsStopTheDesktopFrontCleanly) {
  StartWatcher();
  // One watcher serves all three runs. Each signal gets a fresh copy with its own `before` and
  // `ports`, and the signal is sent only once its tray item is registered.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    size_t before = service_->Datagrams().size();
    pid_t pid = StartDesktop();
    ASSERT_TRUE(service_->WaitListening(pid));
    std::set<int> ports = testsupport::UdpPortsOf(pid);
    ASSERT_FALSE(WaitItem(pid).Name.empty());
    ExpectCleanStop(pid, service_->Stop(pid, sig), before, ports);
  }
}

TEST_F(DesktopTest, WithPort9527TakenTheTrayStillAppearsAndExitStillWorks) {
  // Both ports are held in the test's namespace, so the service cannot use them. WaitListening is
  // skipped, and the item, the three entries and a clean exit must still come. The two stderr
  // lines are the only output allowed besides the event log.
  int tcp = TakePort(SOCK_STREAM, testsupport::kServicePort);
  int udp = TakePort(SOCK_DGRAM, testsupport::kServicePort);
  ASSERT_TRUE(tcp >= 0 && udp >= 0) << "cannot take port 9527 in the test's namespace";
  StartWatcher();
  size_t before = service_->Datagrams().size();
  pid_t pid = StartDesktop();
  TItem item = WaitItem(pid);
  ASSERT_FALSE(item.Name.empty());
  std::set<int> ports = testsupport::UdpPortsOf(pid);
  EXPECT_EQ(MenuEntries(item).size(), 3u);
  ClickEntry(item, EntryId(item, kExitLabel));
  ExpectCleanStop(pid, service_->WaitExit(pid), before, ports,
                  "castavel: cannot listen on TCP port 9527: Address already in use\n"
                  "castavel: cannot bind UDP port 9527 for the player's reports: Address already in use\n");
  close(tcp);
  close(udp);
}

TEST_F(DesktopTest, WithoutWatcherTheIconSitsInTheXEmbedTrayWithTooltipAndMenu) {
  // With no watcher, the tray is the XEmbed one; StartWatcher is not called.
  TXEmbedTray tray(desk_, display_->Name());
  ASSERT_TRUE(tray.Ok()) << tray.Problem();
  size_t before = service_->Datagrams().size();
  pid_t pid = StartDesktop();
  ASSERT_TRUE(service_->WaitListening(pid));
  std::set<int> ports = testsupport::UdpPortsOf(pid);

  // The icon: the program's XEmbed plug, taken in by the tray (no longer on the root).
  Window icon = 0;
  // The icon is the program's window with _XEMBED_INFO whose parent is no longer the root.
  // Descendants searches the whole tree because the plug sits inside the tray's windows.
  ASSERT_TRUE(WaitUntil([&] {
    for (Window window : x_->Descendants(x_->Root()))
      if (x_->Pid(window) == pid && x_->HasProperty(window, "_XEMBED_INFO") &&
          x_->Parent(window) != x_->Root() && x_->Viewable(window)) {
        icon = window;
        return true;
      }
    return false;
  })) << "no icon embedded in the tray; output: " << service_->Output(pid);
  // Where the icon's middle is now: the tray may still move it while it lays out.
  int cx = 0, cy = 0;
  // Geometry is in root coordinates, so the middle is X + Width / 2. If the window cannot be read,
  // the last middle is kept.
  auto locate = [&] {
    auto rect = x_->Geometry(icon);
    if (rect.has_value()) cx = rect->X + rect->Width / 2, cy = rect->Y + rect->Height / 2;
  };
  locate();

  // Some window of the program's, viewable and of the given type.
  auto shown = [&](std::initializer_list<const char*> types) {
    for (Window window : x_->Children(x_->Root()))
      if (x_->Pid(window) == pid && x_->Viewable(window))
        for (const char* type : types)
          if (x_->HasWindowType(window, type)) return true;
    return false;
  };
  // Hovering: the pointer moves a little over the icon now and then (less often than
  // GTK's half-second hover delay, which each motion restarts), so the plug sees motion
  // however late it starts to watch for it.
  int hover = 0;
  EXPECT_TRUE(WaitUntil([&] {
    // A move happens on every 150th poll, alternating between cx and cx + 1 so each move is a real
    // motion: when hover++ yields 0, hover becomes 1 and (1 / 150) % 2 = 0 gives cx; when it
    // yields 150, hover becomes 151 and 151 / 150 = 1 gives cx + 1.
    if (hover++ % 150 == 0) locate(), x_->MovePointer(cx + (hover / 150) % 2, cy);
    return shown({"_NET_WM_WINDOW_TYPE_TOOLTIP"});
  })) << "no tooltip over the icon";

  int waited = 0;
  ASSERT_TRUE(WaitUntil([&] {
    // Button 3 is the right button. Either menu type is accepted.
    if (waited++ % 200 == 0) locate(), x_->Click(cx, cy, 3);  // again only when nothing came of it
    return shown({"_NET_WM_WINDOW_TYPE_POPUP_MENU", "_NET_WM_WINDOW_TYPE_DROPDOWN_MENU"});
  })) << "a right click shows no menu";
  x_->Key(XK_x);  // the exit entry's access key
  ExpectCleanStop(pid, service_->WaitExit(pid), before, ports);
}

}  // namespace
}  // namespace castavel
