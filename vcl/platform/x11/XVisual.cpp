/*
 * Works out the PixelFormat of images drawn with an X visual. FormatOf gets the storage size for
 * the depth, then passes a true-colour or direct-colour visual's masks on, or reads the colormap
 * into a palette for other classes.
 */
#include "vcl/platform/x11/XVisual.h"

#include <algorithm>
#include <memory>

#include "vcl/platform/x11/XScreen.h"

namespace vcl::platform::x11 {

int BitsPerPixelOf(Display* d, int depth) {
  int count = 0;
  std::unique_ptr<XPixmapFormatValues, int (*)(void*)> formats(
      x11::XLib().XListPixmapFormats(d, &count), x11::XLib().XFree);
  // A null list skips the loop and takes the fallback, where depth 15 gives 16 and depth 24 gives
  // 32.
  for (int i = 0; formats && i < count; ++i)
    if (formats.get()[i].depth == depth) return formats.get()[i].bits_per_pixel;
  // The server must list its root depth; should it not, the smallest storage that holds it.
  return depth <= 1 ? 1 : depth <= 4 ? 4 : depth <= 8 ? 8 : depth <= 16 ? 16 : 32;
}

std::vector<std::uint32_t> Palette(Display* d, Visual* visual, Colormap colormap, int depth) {
  // At most 256 cells, fewer if the visual has fewer; a negative count would become a huge vector
  // size.
  const int cells = std::max(std::min(1 << std::min(depth, 8), visual->map_entries), 0);
  std::vector<XColor> colors(static_cast<std::size_t>(cells));
  // XQueryColors looks up each entry by its pixel, so these are set first.
  for (int i = 0; i < cells; ++i)
    colors[static_cast<std::size_t>(i)].pixel = static_cast<unsigned long>(i);
  if (cells > 0) x11::XLib().XQueryColors(d, colormap, colors.data(), cells);
  std::vector<std::uint32_t> palette;
  palette.reserve(colors.size());
  // Channels are 16 bits wide and keep their high byte: red 0xFFFF, green 0x8000, blue 0 become
  // 0xFF8000.
  for (const XColor& c : colors)
    palette.push_back(
        static_cast<std::uint32_t>((c.red >> 8) << 16 | (c.green >> 8) << 8 | (c.blue >> 8)));
  return palette;
}

PixelFormat FormatOf(Display* d, Visual* visual, int depth, Colormap colormap) {
  const int bpp = BitsPerPixelOf(d, depth);
  if (visual->c_class == TrueColor || visual->c_class == DirectColor)
    return x11::TrueColorFormat(bpp, depth, static_cast<std::uint32_t>(visual->red_mask),
                                static_cast<std::uint32_t>(visual->green_mask),
                                static_cast<std::uint32_t>(visual->blue_mask));
  PixelFormat f;
  f.BitsPerPixel = bpp;
  f.Depth = depth;
  // Zero masks mark the format as a palette one.
  f.RedMask = f.GreenMask = f.BlueMask = 0;
  f.Palette = Palette(d, visual, colormap, depth);
  return f;
}

}  // namespace vcl::platform::x11
