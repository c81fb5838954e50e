// The X11 screen source. X11 cannot leave windows out of a grab, so the picture is built without
// them: with a compositing manager running, every other top-level window keeps its own contents
// off-screen and the picture is put together from those, bottom to top; without one, the parts of
// our windows that are visible are painted out of a grab of the root window. Our windows are never
// hidden, not even briefly.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/Xcomposite.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>

#include "core/log.hpp"
#include "platform/screen/screen.hpp"

namespace tulor::screen {

namespace {

constexpr std::string_view kTarget = "tulor_assistant_lib::platform::screen";

// X errors on our own connections are recorded, not fatal; errors on other connections (the
// toolkit's) go to the handler that was there before.
std::mutex g_handler_mutex;
// Xlib has one error handler for the whole process, so the one replaced here is kept for errors on
// connections that are not ours.
XErrorHandler g_previous_handler = nullptr;
bool g_handler_installed = false;
// Thread-local, so captures running on different threads do not see each other's errors.
// `on_x_error` recognises our connection by comparing against this pointer.
thread_local Display* t_display = nullptr;
thread_local bool t_x_error = false;

// Xlib's default handler ends the process on a protocol error. Windows can vanish between two
// requests, so such errors are expected here and only set a flag that `Connection::failed` reads.
int on_x_error(Display* d, XErrorEvent* e) {
  if (d == t_display) {
    t_x_error = true;
    return 0;
  }
  return g_previous_handler ? g_previous_handler(d, e) : 0;
}

void install_error_handler() {
  std::lock_guard lock(g_handler_mutex);
  // Installing twice would store `on_x_error` as its own predecessor, and a foreign error would
  // then recurse without end.
  if (g_handler_installed) return;
  g_previous_handler = XSetErrorHandler(&on_x_error);
  g_handler_installed = true;
}

// Owns one X connection and ties it to the current thread's error flag. A thread may have one
// alive at a time, because the constructor overwrites `t_display` and the destructor clears it.
// When the display cannot be opened `get` returns null, and callers must check that before any
// other use.
class Connection {
 public:
  Connection() {
    install_error_handler();
    dpy_ = XOpenDisplay(nullptr);
    t_display = dpy_;
    t_x_error = false;
  }
  ~Connection() {
    // Closing comes before clearing `t_display`, since the close can still deliver errors for
    // pending requests and these must be recognised as ours.
    if (dpy_) XCloseDisplay(dpy_);
    t_display = nullptr;
  }
  Display* get() const { return dpy_; }
  /// Flushes requests; true when one of them failed since the last call.
  bool failed() {
    // Many X requests return before the server has handled them. The round trip makes their errors
    // arrive before the flag is read; resetting it keeps one failure from being blamed on a later
    // request.
    XSync(dpy_, False);
    const bool e = t_x_error;
    t_x_error = false;
    return e;
  }

 private:
  Display* dpy_ = nullptr;
};

// The attributes of a root child as they were when queried; the window may move or disappear
// before they are used.
struct TopLevel {
  Window id;
  int x, y, width, height;  // outer rectangle, border included
  bool viewable;
  bool input_only;
  bool override_redirect;
  int depth;
};

// Children of the root, bottom to top.
std::vector<TopLevel> top_levels(Connection& c, Window root) {
  std::vector<TopLevel> out;
  Window r, parent;
  Window* children = nullptr;
  unsigned int n = 0;
  if (!XQueryTree(c.get(), root, &r, &parent, &children, &n)) return out;
  for (unsigned int i = 0; i < n; ++i) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(c.get(), children[i], &a)) {
      // The window went away after the tree was read. The call clears the recorded error, and the
      // window is left out of the list.
      c.failed();
      continue;
    }
    // X reports the position of the outer corner but a size without the border, hence twice the
    // border: width 100 with border 2 becomes 104.
    out.push_back(TopLevel{children[i], a.x, a.y, a.width + 2 * a.border_width, a.height + 2 * a.border_width,
                           a.map_state == IsViewable, a.c_class == InputOnly, a.override_redirect != 0, a.depth});
  }
  if (children) XFree(children);
  c.failed();
  return out;
}

// The root's child that holds `w` (the window itself, or its window-manager frame).
Window top_level_of(Connection& c, Window root, Window w) {
  // Climbs one parent per round, because a window manager may put the application's window inside
  // a frame of its own, and only that frame shows up in `top_levels`. After 64 levels it gives up
  // with `None`.
  for (int guard = 0; guard < 64; ++guard) {
    Window r, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (!XQueryTree(c.get(), w, &r, &parent, &children, &n)) return None;
    if (children) XFree(children);
    if (parent == root || parent == None) return w;
    w = parent;
  }
  return None;
}

// Maps the application's window ids to the ids `top_levels` lists, so both capture paths can test
// ownership by a set lookup. Two ids inside one frame collapse into one member.
std::set<Window> own_top_levels(Connection& c, Window root, const std::vector<unsigned long>& own) {
  std::set<Window> out;
  for (unsigned long w : own) {
    const Window t = top_level_of(c, root, static_cast<Window>(w));
    if (c.failed()) continue;  // a window that is already gone
    if (t != None) out.insert(t);
  }
  return out;
}

// Docks, panels and the desktop are not ordinary windows; neither are override-redirect menus.
int window_layer(Connection& c, const TopLevel& t) {
  if (t.override_redirect) return 1;
  Display* d = c.get();
  const Atom type = XInternAtom(d, "_NET_WM_WINDOW_TYPE", False);
  const Atom wm_state = XInternAtom(d, "WM_STATE", False);
  // The client is the frame itself or its descendant that carries WM_STATE.
  std::vector<Window> queue{t.id};
  // Breadth-first search over at most 16 windows, each costing round trips to the server. It walks
  // by index because children are appended to the vector during the loop.
  for (std::size_t i = 0; i < queue.size() && i < 16; ++i) {
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    // Asking for zero bytes only tests whether the property exists: `actual` is `None` when it
    // does not.
    if (XGetWindowProperty(d, queue[i], wm_state, 0, 0, False, AnyPropertyType, &actual, &format, &count, &after, &data) ==
            Success &&
        actual != None) {
      if (data) XFree(data);
      data = nullptr;
      // The search ends at the first window carrying WM_STATE, whose type alone decides. Without a
      // type property it counts as an ordinary window.
      int layer = 0;
      if (XGetWindowProperty(d, queue[i], type, 0, 16, False, XA_ATOM, &actual, &format, &count, &after, &data) == Success &&
          data && format == 32) {
        // Xlib hands out 32-bit format properties as an array of longs, even where a long has 64
        // bits, so the cast to `Atom` fits.
        const auto* atoms = reinterpret_cast<const Atom*>(data);
        const Atom dock = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DOCK", False);
        const Atom desktop = XInternAtom(d, "_NET_WM_WINDOW_TYPE_DESKTOP", False);
        for (unsigned long k = 0; k < count; ++k)
          if (atoms[k] == dock || atoms[k] == desktop) layer = 1;
      }
      if (data) XFree(data);
      return layer;
    }
    if (data) XFree(data);
    Window r, parent;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, queue[i], &r, &parent, &children, &n)) {
      for (unsigned int k = 0; k < n; ++k) queue.push_back(children[k]);
      if (children) XFree(children);
    }
  }
  c.failed();
  // No client was found among the windows searched, so the window counts as ordinary.
  return 0;
}

// An id is the position in the monitor list plus one. `snapshot` and `capture_display` each read
// the list anew, so an id stays meaningful only while the monitor layout is unchanged.
std::vector<DisplayEntry> monitors(Connection& c, Window root) {
  std::vector<DisplayEntry> out;
  Display* d = c.get();
  int ev, err;
  if (XRRQueryExtension(d, &ev, &err)) {
    int n = 0;
    XRRMonitorInfo* m = XRRGetMonitors(d, root, True, &n);
    for (int i = 0; m && i < n; ++i)
      out.push_back(DisplayEntry{{double(m[i].x), double(m[i].y), double(m[i].width), double(m[i].height)},
                                 static_cast<std::uint32_t>(i + 1), m[i].primary != 0});
    if (m) XRRFreeMonitors(m);
    c.failed();
  }
  // Without RandR, or when it reports no monitors, the whole screen stands in as a single main
  // display with id 1.
  if (out.empty()) {
    const int s = DefaultScreen(d);
    out.push_back(DisplayEntry{{0, 0, double(DisplayWidth(d, s)), double(DisplayHeight(d, s))}, 1, true});
  }
  return out;
}

struct Box {
  int x0, y0, x1, y1;  // half-open
  bool empty() const { return x1 <= x0 || y1 <= y0; }
};
// Disjoint boxes give an end at or before the start, so callers test `empty` before using a width.
// Columns 0-1920 and 1800-2200 meet in 1800-1920, 120 wide.
Box intersect(Box a, Box b) { return Box{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)}; }

// Copies (or, for 32-bit windows with alpha, blends) an XImage of TrueColor pixels into the canvas.
void put_ximage(Image& canvas, Box region, XImage* xi, int at_x, int at_y, bool blend) {
  for (int y = 0; y < xi->height; ++y) {
    // `at_x` and `at_y` are root coordinates while the canvas starts at the region's corner: an
    // image at x 2000 in a region starting at 1920 lands in column 80. Pixels outside the canvas
    // are skipped.
    const int cy = at_y + y - region.y0;
    if (cy < 0 || cy >= static_cast<int>(canvas.height)) continue;
    for (int x = 0; x < xi->width; ++x) {
      const int cx = at_x + x - region.x0;
      if (cx < 0 || cx >= static_cast<int>(canvas.width)) continue;
      const unsigned long p = XGetPixel(xi, x, y);
      std::uint8_t* dst = canvas.rgb.data() + (static_cast<std::size_t>(cy) * canvas.width + cx) * 3;
      const std::uint8_t r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      if (!blend) {
        dst[0] = r;
        dst[1] = g;
        dst[2] = b;
      } else {
        const unsigned a = (p >> 24) & 0xFF;  // premultiplied
        // The source colour already includes its alpha, so only the pixel beneath is weighted. Red
        // 100 with alpha 128 over 200 gives 100 + 200 * 127 / 255 = 199. The cap stops a colour
        // larger than its alpha from wrapping around.
        dst[0] = static_cast<std::uint8_t>(std::min(255u, r + dst[0] * (255 - a) / 255));
        dst[1] = static_cast<std::uint8_t>(std::min(255u, g + dst[1] * (255 - a) / 255));
        dst[2] = static_cast<std::uint8_t>(std::min(255u, b + dst[2] * (255 - a) / 255));
      }
    }
  }
}

void draw_cursor(Connection& c, Image& canvas, Box region) {
  int ev, err;
  // The pointer is optional: without XFixes or a cursor image the canvas stays as it is and the
  // capture still succeeds.
  if (!XFixesQueryExtension(c.get(), &ev, &err)) return;
  XFixesCursorImage* ci = XFixesGetCursorImage(c.get());
  if (!ci) {
    c.failed();
    return;
  }
  // The reported position is that of the hotspot, so the hotspot offset is taken off to find the
  // image's corner: x 500 with a hotspot at 4 starts drawing at 496.
  const int ox = ci->x - ci->xhot - region.x0;
  const int oy = ci->y - ci->yhot - region.y0;
  for (int y = 0; y < ci->height; ++y) {
    for (int x = 0; x < ci->width; ++x) {
      const int cx = ox + x, cy = oy + y;
      if (cx < 0 || cy < 0 || cx >= static_cast<int>(canvas.width) || cy >= static_cast<int>(canvas.height)) continue;
      const unsigned long p = ci->pixels[y * ci->width + x];  // premultiplied ARGB
      const unsigned a = (p >> 24) & 0xFF;
      if (a == 0) continue;
      std::uint8_t* dst = canvas.rgb.data() + (static_cast<std::size_t>(cy) * canvas.width + cx) * 3;
      const unsigned r = (p >> 16) & 0xFF, g = (p >> 8) & 0xFF, b = p & 0xFF;
      dst[0] = static_cast<std::uint8_t>(std::min(255u, r + dst[0] * (255 - a) / 255));
      dst[1] = static_cast<std::uint8_t>(std::min(255u, g + dst[1] * (255 - a) / 255));
      dst[2] = static_cast<std::uint8_t>(std::min(255u, b + dst[2] * (255 - a) / 255));
    }
  }
  XFree(ci);
}

bool compositing_manager_running(Connection& c) {
  char name[32];
  // By convention a compositing manager owns a selection named after the screen number, so an
  // owner means that one is running.
  std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", DefaultScreen(c.get()));
  return XGetSelectionOwner(c.get(), XInternAtom(c.get(), name, False)) != None;
}

// Keeps no state between calls: each opens its own connection and reads monitors and windows
// afresh.
class X11ScreenSource : public ScreenSource {
 public:
  Result<Snapshot, CaptureError> snapshot(const std::vector<unsigned long>& own_windows) override {
    Connection c;
    if (!c.get()) return unexpected(CaptureError::NoDisplay);
    Display* d = c.get();
    const Window root = DefaultRootWindow(d);
    Snapshot s;
    s.displays = monitors(c, root);
    const auto own = own_top_levels(c, root, own_windows);
    auto tops = top_levels(c, root);
    // The X tree lists windows bottom to top, while `choose_capture_display` expects the front one
    // first.
    for (auto it = tops.rbegin(); it != tops.rend(); ++it) {  // front to back
      if (it->input_only) continue;
      WindowEntry w;
      w.own = own.count(it->id) > 0;
      w.frame = Rect{double(it->x), double(it->y), double(it->width), double(it->height)};
      w.on_screen = it->viewable;
      // Finding the layer takes several round trips, so hidden windows get 0 unasked;
      // `choose_capture_display` skips them through `on_screen` anyway.
      w.layer = it->viewable ? window_layer(c, *it) : 0;
      s.windows.push_back(w);
    }
    Window r, child;
    int rx, ry, wx, wy;
    unsigned int mask;
    // The query returns false when the pointer is on another screen, and `pointer` then stays
    // empty.
    if (XQueryPointer(d, root, &r, &child, &rx, &ry, &wx, &wy, &mask)) s.pointer = Point{double(rx), double(ry)};
    if (c.failed()) log::debug(kTarget, "screen snapshot: an X request failed (window went away)");
    return s;
  }

  Result<Image, CaptureError> capture_display(std::uint32_t display_id, const std::vector<unsigned long>& own_windows) override {
    Connection c;
    if (!c.get()) return unexpected(CaptureError::NoDisplay);
    Display* d = c.get();
    const int screen = DefaultScreen(d);
    const Window root = RootWindow(d, screen);
    std::optional<DisplayEntry> display;
    for (const auto& m : monitors(c, root))
      if (m.id == display_id) display = m;
    if (!display) return unexpected(CaptureError::NoDisplay);
    // Clipped to the root window, because X rejects an image request on it that reaches beyond its
    // edges.
    Box region = intersect(Box{int(display->frame.x), int(display->frame.y), int(display->frame.x + display->frame.width),
                               int(display->frame.y + display->frame.height)},
                           Box{0, 0, DisplayWidth(d, screen), DisplayHeight(d, screen)});
    if (region.empty()) return unexpected(CaptureError::NoDisplay);

    Image canvas;
    canvas.width = static_cast<std::uint32_t>(region.x1 - region.x0);
    canvas.height = static_cast<std::uint32_t>(region.y1 - region.y0);
    // Zero is black, which is what remains wherever nothing gets drawn.
    canvas.rgb.assign(static_cast<std::size_t>(canvas.width) * canvas.height * 3, 0);

    const auto own = own_top_levels(c, root, own_windows);
    const auto tops = top_levels(c, root);
    int ev, err;
    // Named window pixmaps exist only for redirected windows, which a compositing manager normally
    // provides; otherwise the root is grabbed instead.
    const bool composited = compositing_manager_running(c) && XCompositeQueryExtension(d, &ev, &err);
    bool ok = composited ? compose_without_own(c, root, region, tops, own, canvas)
                         : grab_and_paint_out(c, root, region, tops, own, canvas);
    if (!ok) return unexpected(CaptureError::Framework);
    // Drawn last so that the pointer lies above the windows and above any area painted black.
    draw_cursor(c, canvas, region);
    c.failed();
    return canvas;
  }

 private:
  // Background (the root's pixmap, if the desktop set one), then every other window bottom to top
  // from its off-screen contents.
  static bool compose_without_own(Connection& c, Window root, Box region, const std::vector<TopLevel>& tops,
                                  const std::set<Window>& own, Image& canvas) {
    Display* d = c.get();
    Atom actual;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    const Atom rootpmap = XInternAtom(d, "_XROOTPMAP_ID", False);
    if (XGetWindowProperty(d, root, rootpmap, 0, 1, False, XA_PIXMAP, &actual, &format, &count, &after, &data) == Success &&
        data && count == 1) {
      // The pixmap belongs to the client that set it and is not freed here. If the image cannot be
      // read, the background stays black.
      const Pixmap bg = *reinterpret_cast<Pixmap*>(data);
      if (XImage* xi = XGetImage(d, bg, region.x0, region.y0, canvas.width, canvas.height, AllPlanes, ZPixmap)) {
        put_ximage(canvas, region, xi, region.x0, region.y0, false);
        XDestroyImage(xi);
      }
      c.failed();
    }
    if (data) XFree(data);
    for (const auto& t : tops) {
      // Skipping our own windows here is what leaves them out: the canvas keeps whatever was drawn
      // beneath them.
      if (!t.viewable || t.input_only || own.count(t.id)) continue;
      const Box part = intersect(region, Box{t.x, t.y, t.x + t.width, t.y + t.height});
      if (part.empty()) continue;
      const Pixmap pm = XCompositeNameWindowPixmap(d, t.id);
      // The naming request has no reply, so `pm` looks valid even when it failed; only the sync in
      // `failed` reveals the error.
      if (c.failed()) continue;  // not redirected or gone
      // The pixmap starts at the window's outer corner, so root coordinates are shifted by its
      // position. A window at x -50 in a region starting at 0 is read from column 50.
      XImage* xi = XGetImage(d, pm, part.x0 - t.x, part.y0 - t.y, part.x1 - part.x0, part.y1 - part.y0, AllPlanes, ZPixmap);
      if (xi) {
        // Only depth 32 is taken to carry alpha in the top byte; other windows are copied as
        // opaque.
        put_ximage(canvas, region, xi, part.x0, part.y0, t.depth == 32);
        XDestroyImage(xi);
      }
      // Naming the pixmap gave us a reference of our own, which must be released whether or not
      // the image could be read.
      XFreePixmap(d, pm);
      c.failed();
    }
    return true;
  }

  // A grab of the root, then the visible parts of our windows painted black: stacking from the
  // bottom, our windows mark their pixels, every other window above unmarks its own.
  static bool grab_and_paint_out(Connection& c, Window root, Box region, const std::vector<TopLevel>& tops,
                                 const std::set<Window>& own, Image& canvas) {
    Display* d = c.get();
    XImage* xi = XGetImage(d, root, region.x0, region.y0, canvas.width, canvas.height, AllPlanes, ZPixmap);
    // This grab is the only source of pixels on this path, so its failure fails the capture,
    // whereas `compose_without_own` merely skips a window.
    if (!xi || c.failed()) {
      if (xi) XDestroyImage(xi);
      return false;
    }
    put_ximage(canvas, region, xi, region.x0, region.y0, false);
    XDestroyImage(xi);
    std::vector<std::uint8_t> mask(static_cast<std::size_t>(canvas.width) * canvas.height, 0);
    bool any = false;
    for (const auto& t : tops) {
      if (!t.viewable || t.input_only) continue;
      const Box part = intersect(region, Box{t.x, t.y, t.x + t.width, t.y + t.height});
      if (part.empty()) continue;
      // Later windows lie higher and overwrite the mark. If ours covers columns 0-99 and another
      // above it covers 50-149, only 0-49 stay marked, so the foreign window's visible pixels
      // survive.
      const std::uint8_t mark = own.count(t.id) ? 1 : 0;
      any = any || mark;
      for (int y = part.y0; y < part.y1; ++y)
        std::memset(mask.data() + static_cast<std::size_t>(y - region.y0) * canvas.width + (part.x0 - region.x0), mark,
                    part.x1 - part.x0);
    }
    // `any` spares the pass over the mask when none of our windows touches the region. It can be
    // true with ours fully covered; then no mark is left and nothing is painted.
    if (any)
      for (std::size_t i = 0; i < mask.size(); ++i)
        if (mask[i]) std::memset(canvas.rgb.data() + i * 3, 0, 3);
    return true;
  }
};

}  // namespace

std::unique_ptr<ScreenSource> make_x11_source() { return std::make_unique<X11ScreenSource>(); }

}  // namespace tulor::screen
