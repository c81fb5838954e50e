// The one-shot screenshot: display choice, size rule, encoding, the command, and the X11 source under
// Xvfb with and without a compositing manager.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <turbojpeg.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include "fakes/app_services.hpp"
#include "core/log.hpp"
#include "fakes/rigs.hpp"
#include "core/runtime.hpp"
#include "core/text.hpp"
#include "app/app_hooks.hpp"
#include "cmd/commands.hpp"
#include "fakes/runtime.hpp"
#include "fakes/fake_screen.hpp"
#include "platform/screen/screen.hpp"

// Last: Xlib defines macros (None, Bool, Status) that clash with the headers above.
#include <X11/Xlib.h>

// Handed to the spawned compositing manager so that it inherits DISPLAY and opens the same display
// as the test.
extern char** environ;

namespace tulor::screen {
namespace {

// Rows are packed without padding, 3 bytes a pixel. In a picture 1536 wide, at(700, 400) reads
// from offset (400 * 1536 + 700) * 3 = 1845300. Coordinates are not range-checked, so callers must
// stay inside the picture.
struct Decoded {
  int width = 0, height = 0;
  std::vector<unsigned char> rgb;
  std::array<int, 3> at(int x, int y) const {
    const auto* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
    return {p[0], p[1], p[2]};
  }
};

std::optional<Decoded> decode(const std::string& jpeg) {
  tjhandle h = tjInitDecompress();
  Decoded d;
  int sub, cs;
  // The header gives the dimensions, which must be known before the pixel buffer can be sized.
  if (tjDecompressHeader3(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), &d.width, &d.height, &sub, &cs) != 0) {
    tjDestroy(h);
    return std::nullopt;
  }
  d.rgb.resize(static_cast<std::size_t>(d.width) * d.height * 3);
  // Pitch 0 tells TurboJPEG that rows are tightly packed, which is the layout Decoded::at counts
  // on.
  const int rc = tjDecompress2(h, reinterpret_cast<const unsigned char*>(jpeg.data()), jpeg.size(), d.rgb.data(), d.width, 0,
                               d.height, TJPF_RGB, TJFLAG_ACCURATEDCT);
  // Released before the result is looked at, so success and failure both free the handle.
  tjDestroy(h);
  if (rc != 0) return std::nullopt;
  return d;
}

DisplayEntry disp(std::uint32_t id, double x, double y, double w, double h, bool main = false) {
  return DisplayEntry{{x, y, w, h}, id, main};
}
// The defaults describe a window that may decide the choice: foreign, on layer 0 and on screen.
// Table rows change one of these to rule it out.
WindowEntry win(double x, double y, double w, double h, bool own = false, int layer = 0, bool on_screen = true) {
  return WindowEntry{own, {x, y, w, h}, layer, on_screen};
}

TEST(CaptureDisplay, ChoiceTable) {
  // The displays touch at x = 1000. Left and top edges are inside, right and bottom edges outside,
  // so a pointer at x = 1000 is on display 2, and one at y = 800 is on neither.
  const std::vector<DisplayEntry> two = {disp(1, 0, 0, 1000, 800, true), disp(2, 1000, 0, 1000, 800)};
  struct Case {
    std::string name;
    std::vector<DisplayEntry> displays;
    std::vector<WindowEntry> windows;
    std::optional<Point> pointer;
    std::optional<std::uint32_t> want;
  };
  // The order of decision is: the first foreign, on-screen, layer 0 window that overlaps a
  // display, then the pointer, then the main display, then the first one. A window goes to its
  // largest overlap: x from 400 to 1400 puts 600 on display 1 and 400 on display 2, so 1 wins.
  const std::vector<Case> cases = {
      {"only own windows, pointer on the second display", two, {win(0, 0, 500, 500, true)}, Point{1500, 10}, 2},
      {"foreign window 600 left, 400 right", two, {win(400, 0, 1000, 100)}, Point{1500, 10}, 1},
      {"equal overlaps: the later display", two, {win(500, 0, 1000, 100)}, std::nullopt, 2},
      {"window outside every display is skipped", two, {win(5000, 0, 10, 10), win(1200, 0, 10, 10)}, Point{10, 10}, 2},
      {"outside window, then the pointer decides", two, {win(-500, -500, 10, 10)}, Point{1200, 10}, 2},
      {"layer not 0 never decides", two, {win(1200, 0, 10, 10, false, 1)}, Point{10, 10}, 1},
      {"off-screen never decides", two, {win(1200, 0, 10, 10, false, 0, false)}, Point{10, 10}, 1},
      {"first foreign window in order wins", two, {win(1200, 0, 10, 10), win(0, 0, 10, 10)}, std::nullopt, 2},
      {"pointer on the right edge is outside", two, {}, Point{1000, 10}, 2},
      {"pointer on the bottom edge of both: main", two, {}, Point{10, 800}, 1},
      {"no pointer, no main: the first", {disp(7, 0, 0, 10, 10), disp(8, 10, 0, 10, 10)}, {}, std::nullopt, 7},
      {"no pointer: the main one", {disp(7, 0, 0, 10, 10), disp(8, 10, 0, 10, 10, true)}, {}, std::nullopt, 8},
      {"zero-size display never holds the pointer", {disp(3, 0, 0, 0, 0), disp(4, 0, 0, 10, 10)}, {}, Point{0, 0}, 4},
      {"no displays", {}, {win(0, 0, 10, 10)}, Point{0, 0}, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(choose_capture_display(c.displays, c.windows, c.pointer), c.want) << c.name;
}

TEST(CaptureDisplay, SizeTable) {
  // The longer side is capped at 1536 and the other follows, rounded: 1964 * 1536 / 3024 = 997.6
  // gives 998. Smaller pictures are not enlarged, and a side that would round to 0, as in 100000 x
  // 1, becomes 1.
  const std::vector<std::tuple<std::uint32_t, std::uint32_t, std::optional<Size>>> cases = {
      {2560, 1440, Size{1536, 864}}, {3024, 1964, Size{1536, 998}}, {1536, 960, Size{1536, 960}},
      {1200, 1920, Size{960, 1536}}, {1920, 1080, Size{1536, 864}}, {100000, 1, Size{1536, 1}},
      {0, 0, std::nullopt},          {0, 700, Size{0, 700}}};
  for (const auto& [w, h, want] : cases) {
    auto got = capture_size(w, h);
    // A zero side in the expected size means that no size is expected, so the 0 x 700 row checks
    // for nullopt.
    if (want && (want->width == 0 || want->height == 0)) {
      EXPECT_EQ(got, std::nullopt) << w << "x" << h;
      continue;
    }
    EXPECT_EQ(got, want) << w << "x" << h;
  }
}

TEST(OneShot, ScalesEncodesAndReportsCategories) {
  FakeScreenSource src;
  src.snapshot_value.displays = {disp(1, 0, 0, 1200, 900, true), disp(2, 1200, 0, 2560, 1440)};
  // The window lies wholly on display 2, which starts at x = 1200, so it beats the main display.
  src.snapshot_value.windows = {win(1300, 100, 500, 500)};
  auto jpeg = capture_one_shot_jpeg(src, {42});
  ASSERT_TRUE(jpeg);
  EXPECT_EQ(src.captured, std::vector<std::uint32_t>{2});
  EXPECT_EQ(src.last_own_windows, std::vector<unsigned long>{42});
  auto d = decode(*jpeg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1536);
  EXPECT_EQ(d->height, 864);
  auto px = d->at(700, 400);
  // JPEG is lossy, so the grey is compared with a tolerance of 4 per channel.
  for (int c : px) EXPECT_NEAR(c, 128, 4);

  src.snapshot_value.displays = {};
  EXPECT_EQ(capture_one_shot_jpeg(src, {}).error(), CaptureError::NoDisplay);
  // A display without area is reported like an empty list, not as an encoding failure.
  src.snapshot_value.displays = {disp(1, 0, 0, 0, 0)};
  EXPECT_EQ(capture_one_shot_jpeg(src, {}).error(), CaptureError::NoDisplay);
  src.snapshot_value.displays = {disp(1, 0, 0, 10, 10)};
  src.capture_error = CaptureError::PermissionDenied;
  EXPECT_EQ(capture_one_shot_jpeg(src, {}).error(), CaptureError::PermissionDenied);
  // capture_error is still set from the step before. Getting Framework back shows that the
  // snapshot failure is reported ahead of it.
  src.snapshot_error = CaptureError::Framework;
  EXPECT_EQ(capture_one_shot_jpeg(src, {}).error(), CaptureError::Framework);
  EXPECT_EQ(encode_jpeg(Image{}).error(), CaptureError::Encoding);
}

TEST(OneShot, ScalingAveragesAreas) {
  Image img{4, 2, {}};
  // Left half white, right half black.
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) img.rgb.push_back(x < 2 ? 255 : 0);
  // Each target pixel covers a 2 x 2 source block. The black and white border falls between the
  // blocks, so the averages are exactly 255 and 0; a filter reaching across it would give greys.
  auto s = scale_image(img, Size{2, 1});
  EXPECT_EQ(s.rgb, (std::vector<std::uint8_t>{255, 255, 255, 0, 0, 0}));
}

// One of the two is set after a run: the value on success, the error on an exception or a timeout.
struct CommandResult {
  std::optional<std::string> value;
  std::optional<std::string> error;
};
// Looks the command up in a table built from the given services, runs its asynchronous body and
// blocks until it ends. A missing command throws, so it is not mistaken for an error the command
// itself gave.
CommandResult run_capture_command(const app::Services& services) {
  const cmd::CommandTable table = tulor::testing::application_table(services);
  const auto* c = table.find("capture_screen_base64");
  if (!c) throw std::runtime_error("capture_screen_base64 is not registered");
  auto body = std::get<cmd::AsyncBody>(c->body);
  auto h = testkit::spawn(body(cmd::CallContext{"main", nullptr, "s"}, cmd::Args{}));
  // An empty result means that the 60 seconds ran out; otherwise it holds either an exception or
  // the value.
  auto out = h.join_blocking(std::chrono::seconds(60));
  CommandResult r;
  if (!out) {
    r.error = "timed out";
  } else if (auto* e = std::get_if<std::exception_ptr>(&*out)) {
    try {
      // Rethrowing is the way to get at the message held in an exception_ptr.
      std::rethrow_exception(*e);
    } catch (const std::exception& ex) {
      r.error = ex.what();
    }
  } else {
    r.value = std::get<0>(*out).get<std::string>();
  }
  return r;
}

TEST(CaptureCommand, AnswersBase64JpegOrTheCategory) {
  app::Services services;
  services.hooks.own_native_windows = [] { return std::vector<unsigned long>{7, 9}; };
  // The command makes its own source through the factory, out of the test's reach, so the ids it
  // passes on come back through shared storage.
  auto seen_own = std::make_shared<std::vector<unsigned long>>();
  services.screen_source = [seen_own] {
    auto f = std::make_unique<FakeScreenSource>();
    f->snapshot_value.displays = {disp(1, 0, 0, 3024, 1964, true)};
    // Notes the window ids and leaves the picture to the base class, so the command still gets a
    // normal capture.
    struct Recording : FakeScreenSource {
      std::shared_ptr<std::vector<unsigned long>> seen;
      Result<Image, CaptureError> capture_display(std::uint32_t id, const std::vector<unsigned long>& own) override {
        *seen = own;
        return FakeScreenSource::capture_display(id, own);
      }
    };
    auto r = std::make_unique<Recording>();
    r->snapshot_value = f->snapshot_value;
    r->seen = seen_own;
    return std::unique_ptr<ScreenSource>(std::move(r));
  };
  auto r = run_capture_command(services);
  ASSERT_TRUE(r.value) << r.error.value_or("");
  std::string jpeg;
  ASSERT_TRUE(text::base64_decode_strict(*r.value, jpeg));
  auto d = decode(jpeg);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->width, 1536);
  // The size rule also holds through the command: 3024 x 1964 becomes 1536 x 998.
  EXPECT_EQ(d->height, 998);
  EXPECT_EQ(*seen_own, (std::vector<unsigned long>{7, 9}));

  services.screen_source = [] {
    auto f = std::make_unique<FakeScreenSource>();
    return std::unique_ptr<ScreenSource>(std::move(f));  // no displays
  };
  // The category is part of the error text, so a caller can tell the reasons apart.
  EXPECT_EQ(run_capture_command(services).error, "capture unavailable: no-display");
}

// ---- the X11 source under Xvfb -----------------------------------------------------------------------

class X11Screen : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* display = std::getenv("DISPLAY");
    // Without DISPLAY no connection is tried; the null pointer then reaches the rig check, which
    // must pass before the screen size can be read.
    dpy = display ? XOpenDisplay(nullptr) : nullptr;
    TULOR_REQUIRE_RIG(dpy != nullptr, "a usable X display", "run under Xvfb, or scripts/test");
    const int s = DefaultScreen(dpy);
    screen_w = DisplayWidth(dpy, s);
    screen_h = DisplayHeight(dpy, s);
  }
  // GoogleTest runs this even when SetUp fails or skips, hence the null check. The process id is
  // positive just for a manager started by this test, so one that was already running is left
  // alone.
  void TearDown() override {
    if (dpy) XCloseDisplay(dpy);
    if (compositor_pid > 0) {
      kill(compositor_pid, SIGTERM);
      // Waits until the process is gone, so that the next test does not meet a manager that is
      // still shutting down.
      waitpid(compositor_pid, nullptr, 0);
    }
  }

  Window painted_window(int x, int y, int w, int h, unsigned long rgb) {
    XSetWindowAttributes a;
    a.override_redirect = True;  // placed exactly where asked, stacked in map order
    // The server fills the window with this colour itself, so the test needs no drawing code and
    // no expose events.
    a.background_pixel = rgb;
    Window win = XCreateWindow(dpy, DefaultRootWindow(dpy), x, y, w, h, 0, CopyFromParent, InputOutput, CopyFromParent,
                               CWOverrideRedirect | CWBackPixel, &a);
    XMapRaised(dpy, win);
    // Requests are buffered; without the round trip a capture could start before the window is
    // mapped.
    XSync(dpy, False);
    return win;
  }

  bool cm_running() {
    // By the window manager conventions a compositing manager for screen 0 owns this selection, so
    // an owner means that one is running.
    return XGetSelectionOwner(dpy, XInternAtom(dpy, "_NET_WM_CM_S0", False)) != None;
  }

  // Starts a compositing manager unless one already runs; false when none can be had.
  bool start_compositor() {
    if (cm_running()) return true;
    const char* argv[] = {"xcompmgr", nullptr};
    if (posix_spawnp(&compositor_pid, "xcompmgr", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      // After a failed spawn the id has no defined value; resetting it keeps TearDown from
      // signalling an unrelated process.
      compositor_pid = -1;
      return false;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // A successful spawn does not mean that the manager is ready, so this waits for it to take the
    // selection. On a timeout the id stays set and TearDown still ends the process.
    while (std::chrono::steady_clock::now() < deadline) {
      if (cm_running()) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Captures until `ok` holds for the picture (a compositor paints asynchronously) or time runs out.
  Decoded capture_until(const std::vector<unsigned long>& own, const std::function<bool(const Decoded&)>& ok) {
    Decoded last;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Captures at least once, with a new source on each pass. On a timeout the last picture is
    // returned, so the caller's own checks report what was wrong with it.
    do {
      auto src = make_x11_source();
      auto jpeg = capture_one_shot_jpeg(*src, own);
      EXPECT_TRUE(jpeg);
      if (!jpeg) return last;
      last = *decode(*jpeg);
      if (ok(last)) return last;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    } while (std::chrono::steady_clock::now() < deadline);
    return last;
  }

  // The colour limits are wide because scaling and JPEG compression shift the pure values, most of
  // all near edges.
  static bool is_blue(std::array<int, 3> p) { return p[2] > 150 && p[0] < 100 && p[1] < 100; }
  static bool is_red(std::array<int, 3> p) { return p[0] > 180 && p[1] < 80 && p[2] < 80; }
  static bool is_black(std::array<int, 3> p) { return p[0] < 60 && p[1] < 60 && p[2] < 60; }
  static bool has_blue(const Decoded& d) {
    // Looks at every second pixel both ways, a quarter of the picture, which is enough for a
    // window hundreds of pixels across.
    for (int y = 0; y < d.height; y += 2)
      for (int x = 0; x < d.width; x += 2)
        if (is_blue(d.at(x, y))) return true;
    return false;
  }

  Display* dpy = nullptr;
  int screen_w = 0, screen_h = 0;
  pid_t compositor_pid = -1;
};

TEST_F(X11Screen, OwnWindowIsPaintedOutWithoutACompositor) {
  if (cm_running()) GTEST_SKIP() << "a compositing manager runs on this display";
  const Window foreign = painted_window(100, 100, 1000, 700, 0xFF0000);
  const Window own = painted_window(300, 300, 400, 300, 0x0000FF);
  const auto size = capture_size(screen_w, screen_h);
  ASSERT_TRUE(size);
  // Converts screen to picture coordinates. On a screen 1920 wide k is 0.8, so screen point (500,
  // 450) is read at (400, 360).
  const double k = double(size->width) / screen_w;
  // (900, 200) lies in the red window but outside ours, so red there shows that the foreign window
  // has been captured.
  auto d = capture_until({own}, [&](const Decoded& d) { return is_red(d.at(int(900 * k), int(200 * k))); });
  EXPECT_EQ(d.width, int(size->width));
  EXPECT_EQ(d.height, int(size->height));
  EXPECT_FALSE(has_blue(d));
  // (500, 450) is the centre of our window. Without a compositor the pixels beneath it are not
  // available, so black takes its place.
  EXPECT_TRUE(is_black(d.at(int(500 * k), int(450 * k))));
  EXPECT_TRUE(is_red(d.at(int(900 * k), int(200 * k))));

  // Left out only where it shows: a foreign window above ours stays in the picture.
  const Window above = painted_window(350, 350, 100, 100, 0x00FF00);
  // The green window spans 350 to 450 both ways, inside our window, and (400, 400) is its centre.
  d = capture_until({own}, [&](const Decoded& d) { return d.at(int(400 * k), int(400 * k))[1] > 180; });
  auto p = d.at(int(400 * k), int(400 * k));
  EXPECT_TRUE(p[1] > 180 && p[0] < 80 && p[2] < 80);
  EXPECT_FALSE(has_blue(d));
  for (Window w : {above, own, foreign}) XDestroyWindow(dpy, w);
  XSync(dpy, False);
}

TEST_F(X11Screen, CompositedPictureIsRebuiltFromTheOtherWindows) {
  TULOR_REQUIRE_RIG(start_compositor(), "a compositing manager (xcompmgr)", "install xcompmgr");
  const Window foreign = painted_window(100, 100, 1000, 700, 0xFF0000);
  const Window own = painted_window(300, 300, 400, 300, 0x0000FF);
  const auto size = capture_size(screen_w, screen_h);
  const double k = double(size->width) / screen_w;
  // Where our window is, the foreign window's own contents show through.
  auto d = capture_until({own}, [&](const Decoded& d) {
    // Both points must be red: the first under our window, the second beside it. Waiting for the
    // second alone could accept a picture in which the covered part is not yet painted.
    return is_red(d.at(int(500 * k), int(450 * k))) && is_red(d.at(int(900 * k), int(200 * k)));
  });
  EXPECT_EQ(d.width, int(size->width));
  EXPECT_EQ(d.height, int(size->height));
  EXPECT_FALSE(has_blue(d));
  // The same point is black in the test without a compositor; here the covered contents can be
  // recovered.
  EXPECT_TRUE(is_red(d.at(int(500 * k), int(450 * k))));
  for (Window w : {own, foreign}) XDestroyWindow(dpy, w);
  XSync(dpy, False);
}

}  // namespace
}  // namespace tulor::screen
