// The tray icon on Linux: a StatusNotifierItem with a dbusmenu menu while a
// StatusNotifierWatcher is on the session bus, the XEmbed system tray otherwise.
#pragma once

#include <memory>

#include "platform/Desktop.h"

namespace castavel {

class TTray {
 public:
  explicit TTray(TTrayLook look);
  ~TTray();
  TTray(const TTray&) = delete;
  TTray& operator=(const TTray&) = delete;

 private:
  struct TState;
  std::unique_ptr<TState> state_;
};

// The label in GTK's mnemonic form: "&x" becomes "_x", "&&" a plain "&", "_" "__".
std::string ToMnemonic(const std::string& label);

}  // namespace castavel
