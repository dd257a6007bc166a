// The tray icon. The StatusNotifierItem is exported over GDBus by hand, because the
// usual indicator library exports no ToolTip and offers no way to set one; its menu
// goes through libdbusmenu-glib's server, the reference side of com.canonical.dbusmenu.
// While no watcher takes the item (none on the bus, or it refused), a GtkStatusIcon
// in the XEmbed tray shows the same icon, tooltip and menu.
#include "platform/linux-desktop/Tray.h"

#include <gtk/gtk.h>
#include <libdbusmenu-glib/client.h>
#include <libdbusmenu-glib/server.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "platform/linux-desktop/castavel-icon.xpm"

namespace castavel {
namespace {

// The watcher's well-known bus name, which Register also uses as the interface name of its call.
constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";
// The item and its menu are exported at these paths; the Menu property must name kMenuPath, where
// the dbusmenu server publishes.
constexpr const char* kItemPath = "/StatusNotifierItem";
constexpr const char* kMenuPath = "/MenuBar";
// When the registration call times out, OnRegistered sees an error and shows the fallback icon.
constexpr int kCallTimeoutMs = 5000;
// Start scales the icon to each size for IconPixmap; a size whose scaling fails is left out.
const int kPixmapSizes[] = {16, 22, 24, 32, 48};

// ExportOnBus registers the first interface of this node, and every property read goes to Property
// by name.
constexpr const char* kItemXml = R"xml(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
  </interface>
</node>)xml";

// A session bus that can be reached without starting one: GLib would otherwise
// autolaunch a bus daemon that outlives the service.
bool SessionBusAvailable() {
  GError* error = nullptr;
  gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  // An autolaunch: address means no bus is running yet, so it counts as unavailable, as does a
  // failed lookup with a null address.
  bool available = address != nullptr && g_str_has_prefix(address, "autolaunch:") == FALSE;
  g_free(address);
  g_clear_error(&error);
  return available;
}

// Tells teardown from real failure: the destructor cancels the shared cancellable, and callbacks
// must then return without touching the state.
bool Cancelled(const GError* error) {
  return g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED) != FALSE;
}

}  // namespace

// Consumes each '&' together with the character after it; a lone '&' at the end is copied as is.
// Example: "Save && E&xit_now" gives "Save & E_xit__now".
std::string ToMnemonic(const std::string& label) {
  std::string out;
  for (size_t i = 0; i < label.size(); ++i) {
    char c = label[i];
    if (c == '&' && i + 1 < label.size()) {
      char next = label[++i];
      if (next == '&') {
        out += '&';
      } else if (next == '_') {
        out += "__";  // an underscore cannot be an access key
      } else {
        out += '_';
        out += next;
      }
    } else if (c == '_') {
      out += "__";
    } else {
      out += c;
    }
  }
  return out;
}

// Callbacks receive this object, or an entry of look.Menu, as user data, so it lives behind a
// pointer and must stay in place while any of them is connected.
struct TTray::TState {
  // Both menus' activation handlers hold addresses of its Menu entries, so the vector must not be
  // resized after Start.
  TTrayLook look;
  GdkPixbuf* icon = nullptr;
  // Built once in Start and shared by the IconPixmap and ToolTip replies.
  GVariant* pixmaps = nullptr;  // a(iiay), floating reference sunk
  // Passed to every asynchronous bus call; cancelling it in the destructor turns late replies into
  // no-ops.
  GCancellable* cancellable = nullptr;
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  // 0 means not taken; the destructor checks this before releasing each id.
  guint object_id = 0;
  guint name_id = 0;
  guint watch_id = 0;
  // Made unique per process through the pid, and sent to the watcher as the item's service name.
  std::string bus_name;
  DbusmenuServer* menu_server = nullptr;
  DbusmenuMenuitem* menu_root = nullptr;
  GtkStatusIcon* status_icon = nullptr;
  GtkWidget* popup = nullptr;
  bool registered = false;

  void Start();
  void ExportOnBus(GDBusConnection* connection);
  void Register();
  void ShowFallback(bool shown);
  void BuildDbusMenu();
  void BuildPopup();
  GVariant* Property(const gchar* name);

  static void OnBus(GObject*, GAsyncResult* result, gpointer data);
  static void OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data);
  static void OnWatcherVanished(GDBusConnection*, const gchar*, gpointer data);
  static void OnRegistered(GObject* source, GAsyncResult* result, gpointer data);
  static void OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                       GVariant*, GDBusMethodInvocation* invocation, gpointer);
  static GVariant* OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                 const gchar* name, GError**, gpointer data);
  static void OnMenuActivated(DbusmenuMenuitem*, guint, gpointer data);
  static void OnPopupActivated(GtkMenuItem*, gpointer data);
  static void OnPopupMenu(GtkStatusIcon*, guint, guint, gpointer data);
};

TTray::TTray(TTrayLook look) : state_(std::make_unique<TState>()) {
  state_->look = std::move(look);
  state_->Start();
}

TTray::~TTray() {
  TState& s = *state_;
  // Cancelling first makes a reply still in flight see G_IO_ERROR_CANCELLED in OnBus or
  // OnRegistered and return early; the name watch and ownership are dropped before the object is
  // unregistered.
  g_cancellable_cancel(s.cancellable);
  if (s.watch_id != 0) g_bus_unwatch_name(s.watch_id);
  if (s.name_id != 0) g_bus_unown_name(s.name_id);
  if (s.object_id != 0) g_dbus_connection_unregister_object(s.bus, s.object_id);
  if (s.menu_server != nullptr) g_object_unref(s.menu_server);
  if (s.menu_root != nullptr) g_object_unref(s.menu_root);
  if (s.bus != nullptr) {
    // The watcher and the host learn at once that the item is gone.
    g_dbus_connection_flush_sync(s.bus, nullptr, nullptr);
    g_object_unref(s.bus);
  }
  if (s.node != nullptr) g_dbus_node_info_unref(s.node);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (s.status_icon != nullptr) {
    gtk_status_icon_set_visible(s.status_icon, FALSE);
    g_object_unref(s.status_icon);
  }
  G_GNUC_END_IGNORE_DEPRECATIONS
  if (s.popup != nullptr) gtk_widget_destroy(s.popup);
  if (s.pixmaps != nullptr) g_variant_unref(s.pixmaps);
  if (s.icon != nullptr) g_object_unref(s.icon);
  g_object_unref(s.cancellable);
}

// Builds the pixmaps and the popup synchronously, then shows the XEmbed icon at once when no
// session bus is reachable, or asks for the bus asynchronously and continues in OnBus.
void TTray::TState::Start() {
  cancellable = g_cancellable_new();
  icon = gdk_pixbuf_new_from_xpm_data(const_cast<const char**>(castavel_icon_xpm));

  GVariantBuilder builder;
  g_variant_builder_init(&builder, G_VARIANT_TYPE("a(iiay)"));
  for (int size : kPixmapSizes) {
    GdkPixbuf* scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_BILINEAR);
    // A failed scale skips that size, so the array may hold fewer pixmaps than kPixmapSizes, or
    // none.
    if (scaled == nullptr) continue;
    // Non-premultiplied ARGB32 in network byte order.
    std::vector<guchar> argb(static_cast<size_t>(size) * size * 4);
    int channels = gdk_pixbuf_get_n_channels(scaled);
    int stride = gdk_pixbuf_get_rowstride(scaled);
    const guchar* pixels = gdk_pixbuf_read_pixels(scaled);
    bool alpha = gdk_pixbuf_get_has_alpha(scaled) != FALSE;
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x) {
        // Each pixel is read as RGB or RGBA by channel count and rowstride and rewritten as A, R,
        // G, B, with alpha 0xFF when the source has none. Example: RGBA 10 20 30 80 becomes 80 10
        // 20 30.
        const guchar* p = pixels + y * stride + x * channels;
        guchar* q = &argb[(static_cast<size_t>(y) * size + x) * 4];
        q[0] = alpha ? p[3] : 0xFF;
        q[1] = p[0];
        q[2] = p[1];
        q[3] = p[2];
      }
    g_object_unref(scaled);
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, argb.data(), argb.size(), 1);
    // The @ay conversion consumes the floating bytes variant, so no unref follows.
    g_variant_builder_add(&builder, "(ii@ay)", size, size, bytes);
  }
  // Sinking keeps one strong reference for the state's lifetime; the destructor drops it.
  pixmaps = g_variant_ref_sink(g_variant_builder_end(&builder));

  // The popup is built before any bus work because ShowFallback may run right away, and its
  // popup-menu handler opens this menu.
  BuildPopup();
  if (!SessionBusAvailable()) {
    ShowFallback(true);
    return;
  }
  g_bus_get(G_BUS_TYPE_SESSION, cancellable, &TState::OnBus, this);
}

// A cancelled lookup returns before data is used, since the state may be gone; any other failure
// falls back to the XEmbed icon.
void TTray::TState::OnBus(GObject*, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GDBusConnection* connection = g_bus_get_finish(result, &error);
  if (Cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto* self = static_cast<TState*>(data);
  if (connection == nullptr) {
    g_clear_error(&error);
    self->ShowFallback(true);
    return;
  }
  self->ExportOnBus(connection);
}

// Keeps the connection until the destructor unrefs it: registers the item object, publishes the
// menu, owns the item's name, then watches for the watcher, whose appearance triggers
// registration.
void TTray::TState::ExportOnBus(GDBusConnection* connection) {
  bus = connection;
  node = g_dbus_node_info_new_for_xml(kItemXml, nullptr);
  static const GDBusInterfaceVTable vtable = {&TState::OnMethod, &TState::OnGetProperty, nullptr, {}};
  object_id = g_dbus_connection_register_object(bus, kItemPath, node->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
  BuildDbusMenu();
  // Example: pid 4321 gives org.kde.StatusNotifierItem-4321-1.
  bus_name = "org.kde.StatusNotifierItem-" + std::to_string(getpid()) + "-1";
  name_id = g_bus_own_name_on_connection(bus, bus_name.c_str(), G_BUS_NAME_OWNER_FLAGS_NONE, nullptr,
                                         nullptr, nullptr, nullptr);
  // A watcher already on the bus also reaches OnWatcherAppeared, and a restarted watcher triggers
  // registration again.
  watch_id = g_bus_watch_name_on_connection(bus, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE,
                                            &TState::OnWatcherAppeared, &TState::OnWatcherVanished,
                                            this, nullptr);
}

void TTray::TState::OnWatcherAppeared(GDBusConnection*, const gchar*, const gchar*, gpointer data) {
  static_cast<TState*>(data)->Register();
}

// Losing the watcher voids the registration, so the XEmbed icon shows until a new watcher accepts
// the item.
void TTray::TState::OnWatcherVanished(GDBusConnection*, const gchar*, gpointer data) {
  auto* self = static_cast<TState*>(data);
  self->registered = false;
  self->ShowFallback(true);
}

// Cancellable, so the reply never reaches a destroyed state; the answer arrives in OnRegistered.
void TTray::TState::Register() {
  g_dbus_connection_call(bus, kWatcherName, kWatcherPath, kWatcherName, "RegisterStatusNotifierItem",
                         g_variant_new("(s)", bus_name.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE,
                         kCallTimeoutMs, cancellable, &TState::OnRegistered, this);
}

// Any reply counts as accepted and hides the fallback; an error or timeout leaves registered false
// and shows it.
void TTray::TState::OnRegistered(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
  if (Cancelled(error)) {
    g_error_free(error);
    return;
  }
  auto* self = static_cast<TState*>(data);
  self->registered = reply != nullptr;
  if (reply != nullptr) g_variant_unref(reply);
  g_clear_error(&error);
  self->ShowFallback(!self->registered);
}

// Builds a fresh value for each read; names not matched here, the icon names, theme path and
// attention movie, get an empty string.
GVariant* TTray::TState::Property(const gchar* name) {
  const std::string n = name;
  if (n == "Category") return g_variant_new_string("ApplicationStatus");
  if (n == "Id") return g_variant_new_string(look.Id.c_str());
  if (n == "Title") return g_variant_new_string(look.Title.c_str());
  if (n == "Status") return g_variant_new_string("Active");
  if (n == "WindowId") return g_variant_new_int32(0);
  if (n == "IconPixmap") return g_variant_ref(pixmaps);
  if (n == "OverlayIconPixmap" || n == "AttentionIconPixmap")
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
  // The tooltip is icon name, pixmaps, title and description: an empty name, the icon's pixmaps,
  // the tray title and an empty body.
  if (n == "ToolTip")
    return g_variant_new("(s@a(iiay)ss)", "", pixmaps, look.Title.c_str(), "");  // "@" takes its own reference
  if (n == "ItemIsMenu") return g_variant_new_boolean(TRUE);
  if (n == "Menu") return g_variant_new_object_path(kMenuPath);
  return g_variant_new_string("");  // the icon names: the pixmaps carry the icon
}

GVariant* TTray::TState::OnGetProperty(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                                       const gchar* name, GError**, gpointer data) {
  return static_cast<TState*>(data)->Property(name);
}

// An empty reply lets every method call succeed rather than fail as unknown.
void TTray::TState::OnMethod(GDBusConnection*, const gchar*, const gchar*, const gchar*,
                             const gchar*, GVariant*, GDBusMethodInvocation* invocation, gpointer) {
  // The icon itself has no actions; only its menu acts.
  g_dbus_method_invocation_return_value(invocation, nullptr);
}

// Builds the exported menu from look.Menu in order; after the local unref each item is held only
// through the root.
void TTray::TState::BuildDbusMenu() {
  menu_root = dbusmenu_menuitem_new();
  for (auto& entry : look.Menu) {
    DbusmenuMenuitem* item = dbusmenu_menuitem_new();
    if (entry.Separator) {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_TYPE, DBUSMENU_CLIENT_TYPES_SEPARATOR);
    } else {
      dbusmenu_menuitem_property_set(item, DBUSMENU_MENUITEM_PROP_LABEL, ToMnemonic(entry.Label).c_str());
      // The entry's own address is the user data; it stays valid because look lives as long as the
      // state.
      g_signal_connect(item, DBUSMENU_MENUITEM_SIGNAL_ITEM_ACTIVATED, G_CALLBACK(&TState::OnMenuActivated),
                       &entry);
    }
    dbusmenu_menuitem_child_append(menu_root, item);
    g_object_unref(item);
  }
  menu_server = dbusmenu_server_new(kMenuPath);
  dbusmenu_server_set_root(menu_server, menu_root);
}

void TTray::TState::OnMenuActivated(DbusmenuMenuitem*, guint, gpointer data) {
  auto* entry = static_cast<TTrayEntry*>(data);
  if (entry->OnClick) entry->OnClick();
}

// The GTK copy of the same menu for the XEmbed icon; it is sunk so the state owns it until the
// destructor destroys it.
void TTray::TState::BuildPopup() {
  popup = gtk_menu_new();
  g_object_ref_sink(popup);
  for (auto& entry : look.Menu) {
    GtkWidget* item;
    if (entry.Separator) {
      item = gtk_separator_menu_item_new();
    } else {
      item = gtk_menu_item_new_with_mnemonic(ToMnemonic(entry.Label).c_str());
      g_signal_connect(item, "activate", G_CALLBACK(&TState::OnPopupActivated), &entry);
    }
    gtk_menu_shell_append(GTK_MENU_SHELL(popup), item);
  }
  gtk_widget_show_all(popup);
}

void TTray::TState::OnPopupActivated(GtkMenuItem*, gpointer data) {
  auto* entry = static_cast<TTrayEntry*>(data);
  if (entry->OnClick) entry->OnClick();
}

void TTray::TState::OnPopupMenu(GtkStatusIcon*, guint, guint, gpointer data) {
  gtk_menu_popup_at_pointer(GTK_MENU(static_cast<TState*>(data)->popup), nullptr);
}

// The status icon is created only on the first request to show it; a hide before then does
// nothing, so a tray registered on the bus never creates one.
void TTray::TState::ShowFallback(bool shown) {
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  if (status_icon == nullptr) {
    if (!shown) return;
    // No gtk_status_icon_set_name: on a realized icon it unrealizes and shows the plug
    // again mid-frame, which GDK reports as a critical; the program name is the default.
    status_icon = gtk_status_icon_new_from_pixbuf(icon);
    gtk_status_icon_set_title(status_icon, look.Title.c_str());
    gtk_status_icon_set_tooltip_text(status_icon, look.Title.c_str());
    g_signal_connect(status_icon, "popup-menu", G_CALLBACK(&TState::OnPopupMenu), this);
  }
  gtk_status_icon_set_visible(status_icon, shown ? TRUE : FALSE);
  G_GNUC_END_IGNORE_DEPRECATIONS
}

}  // namespace castavel
