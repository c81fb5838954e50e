/*
 * Builds candidate paths from the data folders belonging to an executable and returns the first
 * that is a regular file. The overload without arguments resolves the running program's path, then
 * takes the same route.
 */
#include "audio/model_path.hpp"

#include <string>
#include <system_error>

#include "core/install_layout.hpp"
#include "core/log.hpp"
#include "core/log_texts.hpp"

namespace tulor::audio {

namespace fs = std::filesystem;

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::audio::vad";
}  // namespace

void VadModelFinder::log_missing_once(const std::string& searched) {
  // The atomic exchange lets one caller log even if several threads fail together; both `find`
  // overloads share the flag.
  if (!missing_logged_.exchange(true))
    log::error(kTarget, log::texts::kVadModelNotInstalled, {{"searched", searched}});
}

std::vector<fs::path> vad_model_candidates(const fs::path& executable) {
  std::vector<fs::path> out;
  for (const auto& dir : install_layout::data_dirs_for(executable)) out.push_back(dir / "tulor-assistant" / "silero_vad.onnx");
  return out;
}

std::optional<fs::path> VadModelFinder::find(const fs::path& executable) {
  std::string searched;
  for (const auto& c : vad_model_candidates(executable)) {
    // With an error code the check does not throw: an unreadable candidate counts as absent and
    // the search goes on.
    std::error_code ec;
    if (fs::is_regular_file(c, ec)) {
      log::debug(kTarget, "vad model found", {{"path", c.string()}});
      return c;
    }
    searched += searched.empty() ? c.string() : ", " + c.string();
  }
  log_missing_once(searched);
  return std::nullopt;
}

std::optional<fs::path> VadModelFinder::find() {
  auto exe = install_layout::own_executable();
  if (!exe) {
    log_missing_once("(the program's own path is unreadable)");
    return std::nullopt;
  }
  return find(*exe);
}

}  // namespace tulor::audio
