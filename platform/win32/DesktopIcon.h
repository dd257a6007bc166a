// The program's own icon on Win32, made at run time from the picture the Linux tray
// shows too, so both desktops carry the same icon from one source.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

namespace castavel {

// A picture as straight (not premultiplied) 0xAARRGGBB pixels, row by row.
struct TIconPicture {
  int Width = 0;
  int Height = 0;
  std::vector<uint32_t> Pixels;
};

// Reads an XPM picture with one or two characters per pixel whose colours are
// "#RRGGBB" or "None". Empty when the text is not such a picture.
TIconPicture ReadXpm(const char* const* xpm, size_t lines);

// Scales down (or up) by averaging the covered pixels, weighted by their alpha.
TIconPicture ScalePicture(const TIconPicture& picture, int width, int height);

// The program's icon, `size` pixels square; the caller destroys it. Null on failure.
HICON MakeProgramIcon(int size);

}  // namespace castavel
