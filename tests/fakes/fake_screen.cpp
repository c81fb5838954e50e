/*
 * Answers screen queries from values the test sets: each call first notes its arguments, then
 * returns the scripted error if there is one, and only then a result, so even failed calls can be
 * checked.
 */
#include "fakes/fake_screen.hpp"

namespace tulor::screen {

Result<Snapshot, CaptureError> FakeScreenSource::snapshot(const std::vector<unsigned long>& own_windows) {
  last_own_windows = own_windows;
  if (snapshot_error) return unexpected(*snapshot_error);
  return snapshot_value;
}

Result<Image, CaptureError> FakeScreenSource::capture_display(std::uint32_t display_id,
                                                              const std::vector<unsigned long>& own_windows) {
  captured.push_back(display_id);
  last_own_windows = own_windows;
  if (capture_error) return unexpected(*capture_error);
  if (auto it = pictures.find(display_id); it != pictures.end()) return it->second;
  // Without a set picture, a display from the snapshot yields plain grey, three values per pixel:
  // 4 by 2 gives 24 values of 128.
  for (const auto& d : snapshot_value.displays) {
    if (d.id != display_id) continue;
    Image img;
    img.width = static_cast<std::uint32_t>(d.frame.width);
    img.height = static_cast<std::uint32_t>(d.frame.height);
    img.rgb.assign(static_cast<std::size_t>(img.width) * img.height * 3, 128);
    return img;
  }
  return unexpected(CaptureError::NoDisplay);
}

}  // namespace tulor::screen
