// What a test sees of an X display through Xlib: windows, their properties,
// geometry and pixels, and synthetic pointer and key input (XTest).
// Owns its display connection. Thread: the test's thread.
#pragma once

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace castavel::desktoptest {

// From Geometry, X and Y are root-window pixels, and Width and Height are the window's inside size
// without its border.
struct TRect {
  int X = 0, Y = 0, Width = 0, Height = 0;
};

class TX11Probe {
 public:
  // The handler is process-wide and set before connecting. Failed requests then just make the call
  // return its failure value, instead of Xlib's default handler ending the process.
  explicit TX11Probe(const std::string& display) {
    // A window may vanish between two calls; its errors are answers, not faults.
    XSetErrorHandler([](Display*, XErrorEvent*) { return 0; });
    // Null when the display cannot be opened; Ok() reports that, and no other method may be used
    // then.
    display_ = XOpenDisplay(display.c_str());
  }
  ~TX11Probe() {
    if (display_ != nullptr) XCloseDisplay(display_);
  }
  TX11Probe(const TX11Probe&) = delete;
  TX11Probe& operator=(const TX11Probe&) = delete;

  bool Ok() const { return display_ != nullptr; }
  Window Root() const { return DefaultRootWindow(display_); }

  // Empty when the query fails, e.g. for a window already gone, or when there are no children;
  // otherwise the children in XQueryTree's stacking order, bottom to top.
  std::vector<Window> Children(Window parent) const {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    std::vector<Window> out;
    if (XQueryTree(display_, parent, &root, &up, &children, &count) != 0 && children != nullptr) {
      out.assign(children, children + count);
      XFree(children);
    }
    return out;
  }

  // Every window below `top`, depth first.
  std::vector<Window> Descendants(Window top) const {
    std::vector<Window> out;
    for (Window child : Children(top)) {
      out.push_back(child);
      for (Window below : Descendants(child)) out.push_back(below);
    }
    return out;
  }

  // 0 when the window no longer exists; for a top-level window it is the root.
  Window Parent(Window window) const {
    Window root = 0, up = 0;
    Window* children = nullptr;
    unsigned count = 0;
    if (XQueryTree(display_, window, &root, &up, &children, &count) == 0) return 0;
    if (children != nullptr) XFree(children);
    return up;
  }

  // Reads up to 64 32-bit units of any type. With format 32, Xlib hands each item back as a C
  // long, hence unsigned long here; any other format gives an empty vector, as does an absent
  // property.
  std::vector<unsigned long> Cardinals(Window window, const char* name) const {
    std::vector<unsigned long> out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, AtomOf(name), 0, 64, False, AnyPropertyType, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      if (format == 32) {
        auto* values = reinterpret_cast<unsigned long*>(data);
        out.assign(values, values + count);
      }
      XFree(data);
    }
    return out;
  }

  // Reads at most one unit, only to learn the type; a property exists when its type is not None. A
  // window that has gone gives false.
  bool HasProperty(Window window, const char* name) const {
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    bool has = XGetWindowProperty(display_, window, AtomOf(name), 0, 1, False, AnyPropertyType, &type, &format,
                                  &count, &after, &data) == Success &&
               type != None;
    if (data != nullptr) XFree(data);
    return has;
  }

  // Only _NET_WM_NAME of type UTF8_STRING counts. count is in bytes since the format is 8, and the
  // read is capped at 1024 units, i.e. 4096 bytes. An absent name, or one of another type, gives
  // an empty string.
  std::string Utf8Title(Window window) const {
    std::string out;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display_, window, AtomOf("_NET_WM_NAME"), 0, 1024, False, AtomOf("UTF8_STRING"), &type,
                           &format, &count, &after, &data) == Success &&
        data != nullptr) {
      out.assign(reinterpret_cast<char*>(data), count);
      XFree(data);
    }
    return out;
  }

  // 0 when _NET_WM_PID is absent, so such windows never match a started pid.
  pid_t Pid(Window window) const {
    auto values = Cardinals(window, "_NET_WM_PID");
    return values.empty() ? 0 : static_cast<pid_t>(values[0]);
  }

  // The type name is interned again on each comparison with the atoms in _NET_WM_WINDOW_TYPE.
  bool HasWindowType(Window window, const char* type) const {
    for (unsigned long atom : Cardinals(window, "_NET_WM_WINDOW_TYPE"))
      if (atom == AtomOf(type)) return true;
    return false;
  }

  // IsViewable needs the window and all its ancestors mapped; a window that has gone gives false.
  bool Viewable(Window window) const {
    XWindowAttributes attributes{};
    return XGetWindowAttributes(display_, window, &attributes) != 0 && attributes.map_state == IsViewable;
  }

  // Position on the screen and size.
  std::optional<TRect> Geometry(Window window) const {
    XWindowAttributes attributes{};
    if (XGetWindowAttributes(display_, window, &attributes) == 0) return std::nullopt;
    int x = 0, y = 0;
    Window child = 0;
    if (!XTranslateCoordinates(display_, window, Root(), 0, 0, &x, &y, &child)) return std::nullopt;
    return TRect{x, y, attributes.width, attributes.height};
  }

  // What the screen shows in `rect`, as 0xRRGGBB, row by row.
  std::vector<uint32_t> Pixels(const TRect& rect) const {
    std::vector<uint32_t> out;
    XImage* image = XGetImage(display_, Root(), rect.X, rect.Y, static_cast<unsigned>(rect.Width),
                              static_cast<unsigned>(rect.Height), AllPlanes, ZPixmap);
    if (image == nullptr) return out;
    out.reserve(static_cast<size_t>(rect.Width) * rect.Height);
    for (int y = 0; y < rect.Height; ++y)
      for (int x = 0; x < rect.Width; ++x) out.push_back(static_cast<uint32_t>(XGetPixel(image, x, y) & 0xFFFFFF));
    XDestroyImage(image);
    return out;
  }

  void MovePointer(int x, int y) {
    // Screen -1 means the current screen, and CurrentTime means no delay. XFlush sends the request
    // at once, since nothing else drives this connection.
    XTestFakeMotionEvent(display_, -1, x, y, CurrentTime);
    XFlush(display_);
  }
  // Press and release at (x, y) with no pause; the tests use button 3, the right button.
  void Click(int x, int y, unsigned button) {
    MovePointer(x, y);
    XTestFakeButtonEvent(display_, button, True, CurrentTime);
    XTestFakeButtonEvent(display_, button, False, CurrentTime);
    XFlush(display_);
  }
  // The keysym is mapped to a keycode in the current keymap and sent with no modifiers, so XK_x
  // arrives as a lowercase x.
  void Key(KeySym symbol) {
    KeyCode code = XKeysymToKeycode(display_, symbol);
    XTestFakeKeyEvent(display_, code, True, CurrentTime);
    XTestFakeKeyEvent(display_, code, False, CurrentTime);
    XFlush(display_);
  }

 private:
  // Not limited to existing atoms, so a name never used before still gets an atom. Each call is a
  // server round trip.
  Atom AtomOf(const char* name) const { return XInternAtom(display_, name, False); }

  Display* display_ = nullptr;
};

}  // namespace castavel::desktoptest
