// The desktop on GTK 3: opening the display, the splash window, and the loop and
// tray made elsewhere in this folder.
#include "platform/Desktop.h"

#include <gtk/gtk.h>

#include <cstdio>

#include "platform/linux-desktop/GlibLoop.h"
#include "platform/linux-desktop/Tray.h"

namespace castavel {
namespace {

std::string CssColour(uint32_t rgb) {
  char text[8];
  std::snprintf(text, sizeof text, "#%06X", static_cast<unsigned>(rgb & 0xFFFFFF));
  return text;
}

std::string CssString(const std::string& text) {
  std::string quoted = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') quoted += '\\';
    quoted += c;
  }
  return quoted + "\"";
}

}  // namespace

struct TDesktop::TState {
  GtkWidget* splash = nullptr;  // owned by GTK's toplevel list; destroyed with us
  GtkCssProvider* css = nullptr;
  std::unique_ptr<TTray> tray;
};

TDesktop::TDesktop() : state_(std::make_unique<TState>()) {}

TDesktop::~TDesktop() {
  state_->tray.reset();
  if (state_->splash != nullptr) gtk_widget_destroy(state_->splash);
  if (state_->css != nullptr) g_object_unref(state_->css);
}

std::unique_ptr<TDesktop> TDesktop::Open() {
  // The service's texts are its own bytes; GTK must not switch the process's
  // C locale, which would change how the rest of the service parses and formats.
  gtk_disable_setlocale();
  if (!gtk_init_check(nullptr, nullptr)) return nullptr;
  return std::unique_ptr<TDesktop>(new TDesktop());
}

std::unique_ptr<TEventLoopBackend> TDesktop::MakeLoopBackend() { return MakeGlibLoopBackend(); }

void TDesktop::ShowSplash(const TSplashLook& look) {
  if (state_->splash != nullptr) return;
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_widget_set_name(window, "castavel-splash");
  gtk_window_set_title(GTK_WINDOW(window), look.Title.c_str());
  gtk_window_set_decorated(GTK_WINDOW(window), FALSE);
  gtk_window_set_resizable(GTK_WINDOW(window), FALSE);
  gtk_widget_set_size_request(window, look.Width, look.Height);
  gtk_window_set_default_size(GTK_WINDOW(window), look.Width, look.Height);
  gtk_window_set_position(GTK_WINDOW(window), GTK_WIN_POS_CENTER);
  // Closing it from a window manager must not destroy what the loop still shows.
  g_signal_connect(window, "delete-event", G_CALLBACK(gtk_widget_hide_on_delete), nullptr);

  GtkWidget* label = gtk_label_new(look.Text.c_str());
  gtk_widget_set_name(label, "castavel-splash-text");
  gtk_widget_set_hexpand(label, TRUE);
  gtk_widget_set_vexpand(label, TRUE);
  gtk_label_set_xalign(GTK_LABEL(label), 0.5f);
  gtk_label_set_yalign(GTK_LABEL(label), 0.5f);
  gtk_label_set_justify(GTK_LABEL(label), GTK_JUSTIFY_CENTER);
  gtk_container_add(GTK_CONTAINER(window), label);

  std::string faces;
  for (const auto& face : look.FontFaces) faces += CssString(face) + ", ";
  std::string css = "#castavel-splash { background-color: " + CssColour(look.Background) +
                    "; background-image: none; }\n#castavel-splash-text { color: " +
                    CssColour(look.Foreground) + "; font-family: " + faces +
                    "sans-serif; font-size: " + std::to_string(look.FontPx) +
                    "px; font-weight: normal; }\n";
  state_->css = gtk_css_provider_new();
  gtk_css_provider_load_from_data(state_->css, css.c_str(), -1, nullptr);
  gtk_style_context_add_provider_for_screen(gtk_widget_get_screen(window),
                                            GTK_STYLE_PROVIDER(state_->css),
                                            GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
  gtk_widget_show_all(window);
  state_->splash = window;
}

void TDesktop::HideSplash() {
  if (state_->splash != nullptr) gtk_widget_hide(state_->splash);
}

void TDesktop::ShowTray(TTrayLook look) {
  state_->tray.reset();
  state_->tray = std::make_unique<TTray>(std::move(look));
}

void TDesktop::RemoveTray() { state_->tray.reset(); }

}  // namespace castavel
