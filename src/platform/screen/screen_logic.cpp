/*
 * Turns a list of displays and windows into one JPEG. The last function drives the rest: it takes
 * a snapshot from the source, picks a display, works out the output size, asks the source for the
 * picture, then scales and encodes it. Nothing is kept between calls, and the platform is reached
 * only through the source passed in. Errors from the source are handed on unchanged, while a
 * missing display or an unusable size becomes `NoDisplay`.
 */
#include <turbojpeg.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "platform/screen/screen.hpp"

namespace tulor::screen {

std::string category_text(CaptureError e) {
  switch (e) {
    case CaptureError::PermissionDenied: return "permission-denied";
    case CaptureError::NoDisplay: return "no-display";
    case CaptureError::Framework: return "framework";
    case CaptureError::Encoding: return "encoding";
  }
  // Reached only by a value outside the enumerators; the switch has no default, so a compiler can
  // warn when a new one is left out.
  return "framework";
}

std::optional<std::uint32_t> choose_capture_display(const std::vector<DisplayEntry>& displays,
                                                    const std::vector<WindowEntry>& windows,
                                                    std::optional<Point> pointer) {
  // The list runs front to back, so the first eligible window that overlaps a display decides. One
  // lying wholly outside the displays leaves `best` empty and the next window is tried.
  for (const auto& w : windows) {
    if (w.own || !w.on_screen || w.layer != 0) continue;
    double best_area = 0;
    std::optional<std::uint32_t> best;
    for (const auto& d : displays) {
      const double ow = std::max(0.0, std::min(d.frame.x + d.frame.width, w.frame.x + w.frame.width) - std::max(d.frame.x, w.frame.x));
      const double oh = std::max(0.0, std::min(d.frame.y + d.frame.height, w.frame.y + w.frame.height) - std::max(d.frame.y, w.frame.y));
      const double area = ow * oh;
      // The test for a positive area is needed because `best_area` starts at 0 and `>=` would
      // accept a display the window does not touch. A window spanning x 1800 to 2200 over two
      // 1920-wide displays side by side covers 120 and 280 columns, so the second wins.
      if (area > 0 && area >= best_area) {  // equal largest areas: the later display wins
        best_area = area;
        best = d.id;
      }
    }
    if (best) return best;
  }
  if (pointer) {
    for (const auto& d : displays) {
      // With half-open bounds a pointer at x 1920 belongs to the display starting there, not to
      // the one ending there.
      if (d.frame.width > 0 && d.frame.height > 0 && d.frame.x <= pointer->x && pointer->x < d.frame.x + d.frame.width &&
          d.frame.y <= pointer->y && pointer->y < d.frame.y + d.frame.height)
        return d.id;
    }
  }
  for (const auto& d : displays)
    if (d.main) return d.id;
  if (!displays.empty()) return displays.front().id;
  return std::nullopt;
}

std::optional<Size> capture_size(std::uint32_t width, std::uint32_t height) {
  const std::uint32_t longest = std::max(width, height);
  if (longest == 0) return std::nullopt;
  // 2560 x 1440 gives a scale of 0.6 and so 1536 x 864. For 4000 x 1 the short side would round to
  // 0 and is raised to 1.
  if (longest > 1536) {
    const double scale = 1536.0 / static_cast<double>(longest);
    width = static_cast<std::uint32_t>(std::max(1L, std::lround(width * scale)));
    height = static_cast<std::uint32_t>(std::max(1L, std::lround(height * scale)));
  }
  if (width == 0 || height == 0) return std::nullopt;
  return Size{width, height};
}

Image scale_image(const Image& src, Size size) {
  if (src.width == size.width && src.height == size.height) return src;
  Image out;
  out.width = size.width;
  out.height = size.height;
  out.rgb.resize(static_cast<std::size_t>(size.width) * size.height * 3);
  const double sx = static_cast<double>(src.width) / size.width;
  const double sy = static_cast<double>(src.height) / size.height;
  for (std::uint32_t y = 0; y < size.height; ++y) {
    // The source rows behind one output row: start rounded down, end rounded up, so neighbours may
    // share a row. Shrinking 3 rows to 2 reads rows 0-1, then 1-2. At least one row is taken,
    // which keeps the divisor `n` above zero.
    const auto y0 = static_cast<std::uint32_t>(y * sy);
    const auto y1 = std::max(y0 + 1, std::min(src.height, static_cast<std::uint32_t>(std::ceil((y + 1) * sy))));
    for (std::uint32_t x = 0; x < size.width; ++x) {
      const auto x0 = static_cast<std::uint32_t>(x * sx);
      const auto x1 = std::max(x0 + 1, std::min(src.width, static_cast<std::uint32_t>(std::ceil((x + 1) * sx))));
      std::uint64_t sum[3] = {0, 0, 0};
      for (std::uint32_t yy = y0; yy < y1; ++yy) {
        const std::uint8_t* row = src.rgb.data() + (static_cast<std::size_t>(yy) * src.width + x0) * 3;
        for (std::uint32_t xx = x0; xx < x1; ++xx, row += 3) {
          sum[0] += row[0];
          sum[1] += row[1];
          sum[2] += row[2];
        }
      }
      const std::uint64_t n = static_cast<std::uint64_t>(y1 - y0) * (x1 - x0);
      std::uint8_t* dst = out.rgb.data() + (static_cast<std::size_t>(y) * size.width + x) * 3;
      // Adding half the divisor rounds to nearest: a sum of 7 over 4 pixels gives 2, not 1.
      for (int c = 0; c < 3; ++c) dst[c] = static_cast<std::uint8_t>((sum[c] + n / 2) / n);
    }
  }
  return out;
}

Result<std::string, CaptureError> encode_jpeg(const Image& image) {
  if (image.width == 0 || image.height == 0 || image.rgb.size() < static_cast<std::size_t>(image.width) * image.height * 3)
    return unexpected(CaptureError::Encoding);
  tjhandle h = tjInitCompress();
  if (!h) return unexpected(CaptureError::Encoding);
  // Starting from null lets the library allocate the output, so the bytes are copied into `out`
  // before `tjFree` releases them.
  unsigned char* jpeg = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(h, image.rgb.data(), static_cast<int>(image.width), 0, static_cast<int>(image.height), TJPF_RGB,
                             &jpeg, &size, TJSAMP_420, 85, TJFLAG_ACCURATEDCT);
  std::string out;
  if (rc == 0 && jpeg) out.assign(reinterpret_cast<const char*>(jpeg), size);
  if (jpeg) tjFree(jpeg);
  tjDestroy(h);
  if (rc != 0 || out.empty()) return unexpected(CaptureError::Encoding);
  return out;
}

Result<std::string, CaptureError> capture_one_shot_jpeg(ScreenSource& source, const std::vector<unsigned long>& own_windows) {
  auto snap = source.snapshot(own_windows);
  if (!snap) return unexpected(snap.error());
  auto id = choose_capture_display(snap->displays, snap->windows, snap->pointer);
  if (!id) return unexpected(CaptureError::NoDisplay);
  const DisplayEntry* display = nullptr;
  for (const auto& d : snap->displays)
    if (d.id == *id) display = &d;
  if (!display) return unexpected(CaptureError::NoDisplay);
  auto size = capture_size(static_cast<std::uint32_t>(display->frame.width), static_cast<std::uint32_t>(display->frame.height));
  if (!size) return unexpected(CaptureError::NoDisplay);
  auto picture = source.capture_display(*id, own_windows);
  if (!picture) return unexpected(picture.error());
  return encode_jpeg(scale_image(*picture, *size));
}

}  // namespace tulor::screen
