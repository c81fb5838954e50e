#pragma once
// Where the program's data lies, found from the program's own file and never from the working
// directory: a launcher, autostart or a shell in another folder all start it elsewhere.
//   build tree:  <build>/tulor-assistant   with data in <build>/share/...
//   installed:   <prefix>/bin/tulor-assistant   with data in <prefix>/share/...
#include <filesystem>
#include <optional>
#include <vector>

namespace tulor::install_layout {

/// The running program's file (/proc/self/exe); nullopt when it cannot be read.
std::optional<std::filesystem::path> own_executable();

/// The data folders of the program at `executable`, in search order: "<dir>/share" (build tree),
/// then "<dir>/../share" (installed prefix).
std::vector<std::filesystem::path> data_dirs_for(const std::filesystem::path& executable);

/// `data_dirs_for` the running program; empty when its file cannot be read.
std::vector<std::filesystem::path> own_data_dirs();

}  // namespace tulor::install_layout
