#pragma once
// One still image of the display the user is working on, without this application's windows: the
// display choice, the size rule, JPEG encoding, and the platform seam (`ScreenSource`) with its X11
// implementation and an in-memory fake.
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace tulor::screen {

/// Why a capture failed. Linux has no per-application screen consent, so `PermissionDenied` is only
/// reported by a source that has such a gate (the fake can script it).
enum class CaptureError { PermissionDenied, NoDisplay, Framework, Encoding };
/// "permission-denied", "no-display", "framework", "encoding".
std::string category_text(CaptureError e);

struct Rect {
  double x = 0, y = 0, width = 0, height = 0;
};
struct Point {
  double x = 0, y = 0;
};

/// One display (an X11 monitor), in global screen coordinates.
struct DisplayEntry {
  Rect frame;
  std::uint32_t id = 0;
  bool main = false;
};

/// One top-level window, front to back.
struct WindowEntry {
  bool own = false;  // belongs to this application
  Rect frame;
  int layer = 0;  // 0: an ordinary application window; docks, panels, menus and the desktop are not 0
  bool on_screen = false;
};

/// What the screen shows right now (displays, windows front to back, the pointer if known).
struct Snapshot {
  std::vector<DisplayEntry> displays;
  std::vector<WindowEntry> windows;
  std::optional<Point> pointer;
};

/// 8-bit RGB, rows top to bottom.
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<std::uint8_t> rgb;
};

struct Size {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  bool operator==(const Size&) const = default;
};

/// The display to capture: the one holding most of the first on-screen, layer-0 foreign window; else
/// the one under the pointer (half-open bounds); else the main one; else the first; none without
/// displays.
std::optional<std::uint32_t> choose_capture_display(const std::vector<DisplayEntry>& displays,
                                                    const std::vector<WindowEntry>& windows,
                                                    std::optional<Point> pointer);

/// The image size for a display of `width` x `height` pixels: a longer side above 1536 is scaled to
/// 1536 (halves rounded away from zero, each side at least 1). None for a zero size.
std::optional<Size> capture_size(std::uint32_t width, std::uint32_t height);

/// Area-averaged resampling to `size`.
Image scale_image(const Image& src, Size size);

/// JPEG at quality 0.85 (libturbojpeg quality 85).
Result<std::string, CaptureError> encode_jpeg(const Image& image);

/// The platform seam. `own_windows` are this application's native window ids.
class ScreenSource {
 public:
  virtual ~ScreenSource() = default;
  virtual Result<Snapshot, CaptureError> snapshot(const std::vector<unsigned long>& own_windows) = 0;
  /// The display's full-size picture with the pointer drawn in and without the own windows.
  virtual Result<Image, CaptureError> capture_display(std::uint32_t display_id,
                                                      const std::vector<unsigned long>& own_windows) = 0;
};

/// The X11 source: a connection of its own per call (DISPLAY).
std::unique_ptr<ScreenSource> make_x11_source();

/// Chooses, captures, scales and encodes. Blocking: run it on the blocking pool.
Result<std::string, CaptureError> capture_one_shot_jpeg(ScreenSource& source, const std::vector<unsigned long>& own_windows);

/// Makes the screen source `capture_screen_base64` reads (Services: X11 unless a test gives a fake).
using SourceFactory = std::function<std::unique_ptr<ScreenSource>()>;

}  // namespace tulor::screen
