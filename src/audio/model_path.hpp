#pragma once
// Where the voice-activity model file lies: in the program's data folder, "tulor-assistant/
// silero_vad.onnx" under <build>/share or <prefix>/share (see core/install_layout.hpp).
#include <filesystem>
#include <optional>
#include <vector>

namespace tulor::audio {

/// The places the program at `executable` looks for the model, in order.
std::vector<std::filesystem::path> vad_model_candidates(const std::filesystem::path& executable);

/// The first candidate of the program at `executable` that exists. None found: logged as an error
/// once per process (voice gating then stays off) and nullopt.
std::optional<std::filesystem::path> find_vad_model(const std::filesystem::path& executable);
/// The same for the running program.
std::optional<std::filesystem::path> find_vad_model();

}  // namespace tulor::audio
