/*
 * Builds the program's Win32 icon from the embedded XPM picture. ReadXpm parses the picture into
 * 0xAARRGGBB pixels, ScalePicture resamples them to the icon size by averaging boxes weighted by
 * alpha, and MakeProgramIcon puts the result into a top-down 32-bit DIB plus a 1-bit mask for
 * CreateIconIndirect. Any parse failure yields an empty picture, and then MakeProgramIcon returns
 * null. The caller owns the HICON it returns.
 */
#include "platform/win32/DesktopIcon.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "platform/linux-desktop/castavel-icon.xpm"

namespace castavel {

TIconPicture ReadXpm(const char* const* xpm, size_t lines) {
  TIconPicture picture;
  int width = 0, height = 0, colours = 0, per_pixel = 0;
  // The header gives width, height, colour count and characters per pixel. Only 1 or 2 characters
  // per pixel are accepted, and there must be enough lines for the header, the palette and every
  // row.
  if (lines == 0 || std::sscanf(xpm[0], "%d %d %d %d", &width, &height, &colours, &per_pixel) != 4 ||
      width <= 0 || height <= 0 || colours <= 0 || per_pixel < 1 || per_pixel > 2 ||
      lines < 1 + static_cast<size_t>(colours) + static_cast<size_t>(height))
    return picture;
  std::map<std::string, uint32_t> palette;
  for (int i = 0; i < colours; ++i) {
    const char* line = xpm[1 + i];
    if (std::strlen(line) < static_cast<size_t>(per_pixel)) return picture;
    std::string key(line, static_cast<size_t>(per_pixel));
    // The colour follows the " c " key; any keys written before it are passed over.
    const char* colour = std::strstr(line + per_pixel, " c ");
    if (colour == nullptr) return picture;
    colour += 3;
    while (*colour == ' ') ++colour;
    unsigned rgb = 0;
    // "None" maps to fully transparent 0, and #RRGGBB gets full alpha. Any other colour form
    // rejects the whole picture.
    if (std::strncmp(colour, "None", 4) == 0)
      palette[key] = 0;
    else if (std::sscanf(colour, "#%6x", &rgb) == 1)
      palette[key] = 0xFF000000u | rgb;
    else
      return picture;
  }
  std::vector<uint32_t> pixels;
  pixels.reserve(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const char* row = xpm[1 + colours + y];
    // A short row or an unknown key returns an empty picture; the pixels read so far are dropped,
    // because the picture's fields are set only at the end.
    if (std::strlen(row) < static_cast<size_t>(width * per_pixel)) return picture;
    for (int x = 0; x < width; ++x) {
      auto found = palette.find(std::string(row + x * per_pixel, static_cast<size_t>(per_pixel)));
      if (found == palette.end()) return picture;
      pixels.push_back(found->second);
    }
  }
  picture.Width = width;
  picture.Height = height;
  picture.Pixels = std::move(pixels);
  return picture;
}

TIconPicture ScalePicture(const TIconPicture& picture, int width, int height) {
  TIconPicture scaled;
  if (picture.Width <= 0 || picture.Height <= 0 || width <= 0 || height <= 0) return scaled;
  scaled.Width = width;
  scaled.Height = height;
  scaled.Pixels.resize(static_cast<size_t>(width) * static_cast<size_t>(height));
  for (int ty = 0; ty < height; ++ty)
    for (int tx = 0; tx < width; ++tx) {
      // Each target pixel covers the source box [x0,x1)×[y0,y1), and max keeps at least one source
      // pixel in it. Going from 32 to 16, tx 3 covers x 6 and 7. Going from 16 to 32, tx 3 covers
      // only x 1.
      int x0 = tx * picture.Width / width, x1 = std::max(x0 + 1, (tx + 1) * picture.Width / width);
      int y0 = ty * picture.Height / height, y1 = std::max(y0 + 1, (ty + 1) * picture.Height / height);
      double a = 0, r = 0, g = 0, b = 0;
      int count = 0;
      for (int y = y0; y < y1; ++y)
        for (int x = x0; x < x1; ++x) {
          uint32_t p = picture.Pixels[static_cast<size_t>(y) * picture.Width + x];
          // Colour is weighted by alpha so that transparent pixels do not darken the edges. One
          // opaque red pixel averaged with one transparent pixel gives alpha 128 and red 255.
          double alpha = (p >> 24) / 255.0;
          a += alpha;
          r += alpha * ((p >> 16) & 0xFF);
          g += alpha * ((p >> 8) & 0xFF);
          b += alpha * (p & 0xFF);
          ++count;
        }
      uint32_t out = 0;
      // A box that is wholly transparent stays 0.
      if (a > 0) {
        auto channel = [a](double v) { return static_cast<uint32_t>(v / a + 0.5) & 0xFF; };
        out = (static_cast<uint32_t>(a / count * 255 + 0.5) << 24) | (channel(r) << 16) |
              (channel(g) << 8) | channel(b);
      }
      scaled.Pixels[static_cast<size_t>(ty) * width + tx] = out;
    }
  return scaled;
}

HICON MakeProgramIcon(int size) {
  // A size of zero or less falls back to 16.
  if (size <= 0) size = 16;
  TIconPicture picture = ScalePicture(
      ReadXpm(castavel_icon_xpm, sizeof castavel_icon_xpm / sizeof castavel_icon_xpm[0]), size, size);
  if (picture.Pixels.empty()) return nullptr;

  BITMAPV5HEADER header{};
  header.bV5Size = sizeof header;
  header.bV5Width = size;
  // Top-down rows match the row order of Pixels, so the copy below needs no flip.
  header.bV5Height = -size;  // top-down rows
  header.bV5Planes = 1;
  header.bV5BitCount = 32;
  header.bV5Compression = BI_BITFIELDS;
  header.bV5RedMask = 0x00FF0000;
  header.bV5GreenMask = 0x0000FF00;
  header.bV5BlueMask = 0x000000FF;
  header.bV5AlphaMask = 0xFF000000;
  void* bits = nullptr;
  HDC screen = GetDC(nullptr);
  HBITMAP colour = CreateDIBSection(screen, reinterpret_cast<BITMAPINFO*>(&header), DIB_RGB_COLORS,
                                    &bits, nullptr, 0);
  ReleaseDC(nullptr, screen);
  if (colour == nullptr) return nullptr;
  // Each pixel's 0xAARRGGBB value matches the bit masks above, so the pixels copy straight in.
  std::memcpy(bits, picture.Pixels.data(), picture.Pixels.size() * sizeof(uint32_t));

  // The mask matters only where the alpha channel is ignored: set bits are transparent.
  int stride = ((size + 15) / 16) * 2;
  std::vector<uint8_t> mask(static_cast<size_t>(stride) * size, 0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if ((picture.Pixels[static_cast<size_t>(y) * size + x] >> 24) < 0x80)
        mask[static_cast<size_t>(y) * stride + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
  HBITMAP mask_bitmap = CreateBitmap(size, size, 1, 1, mask.data());

  ICONINFO info{};
  info.fIcon = TRUE;
  info.hbmMask = mask_bitmap;
  info.hbmColor = colour;
  // CreateIconIndirect copies both bitmaps, so they are deleted here whether or not it succeeds.
  HICON icon = mask_bitmap != nullptr ? CreateIconIndirect(&info) : nullptr;
  DeleteObject(colour);
  if (mask_bitmap != nullptr) DeleteObject(mask_bitmap);
  return icon;
}

}  // namespace castavel
