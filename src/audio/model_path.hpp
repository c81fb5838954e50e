#pragma once
// Where the voice-activity model file lies: in the program's data folder, "tulor-assistant/
// silero_vad.onnx" under <build>/share or <prefix>/share (see core/install_layout.hpp).
#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tulor::audio {

/// The places the program at `executable` looks for the model, in order.
std::vector<std::filesystem::path> vad_model_candidates(const std::filesystem::path& executable);

/// Finds the model file. The composition root makes one for the program (Services' VAD models), so
/// that a missing model is reported once, not at every meeting.
class VadModelFinder {
 public:
  /// The first candidate of the program at `executable` that exists. None found: logged as an error
  /// the first time for this finder (voice gating then stays off) and nullopt.
  std::optional<std::filesystem::path> find(const std::filesystem::path& executable);
  /// The same for the running program.
  std::optional<std::filesystem::path> find();

 private:
  void log_missing_once(const std::string& searched);
  std::atomic<bool> missing_logged_{false};
};

}  // namespace tulor::audio
