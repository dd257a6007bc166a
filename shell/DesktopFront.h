// The desktop front of the main form: its splash window and its tray icon with the
// menu, wired to the form's handlers. Main thread only.
#pragma once

#include "platform/Desktop.h"
#include "shell/UMain.h"

namespace castavel {

// Shows the splash and the tray icon and sets form.OnHide. The form must outlive
// the tray (TDesktop::RemoveTray before the form goes).
void ShowDesktopFront(TDesktop& desktop, TfmIndex& form);

}  // namespace castavel
