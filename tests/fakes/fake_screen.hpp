#pragma once
// An in-memory screen for tests: scripted displays, windows and pointer, and a picture per display.
#include <map>
#include <mutex>

#include "platform/screen/screen.hpp"

namespace tulor::screen {

class FakeScreenSource : public ScreenSource {
 public:
  Snapshot snapshot_value;
  std::map<std::uint32_t, Image> pictures;  // by display id; missing: a grey picture of the display's size
  std::optional<CaptureError> snapshot_error;
  std::optional<CaptureError> capture_error;
  std::vector<std::uint32_t> captured;      // display ids asked for
  std::vector<unsigned long> last_own_windows;

  Result<Snapshot, CaptureError> snapshot(const std::vector<unsigned long>& own_windows) override;
  Result<Image, CaptureError> capture_display(std::uint32_t display_id, const std::vector<unsigned long>& own_windows) override;
};

}  // namespace tulor::screen
