/*
 * Follows the /proc/self/exe link to the program's file and derives the data folders from its path
 * alone, without checking that they exist.
 */
#include "core/install_layout.hpp"

#include <system_error>

namespace tulor::install_layout {

namespace fs = std::filesystem;

std::optional<fs::path> own_executable() {
  std::error_code ec;
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec || exe.empty()) return std::nullopt;
  return exe;
}

std::vector<fs::path> data_dirs_for(const fs::path& executable) {
  const fs::path dir = executable.parent_path();
  // For /opt/t/bin/app this gives /opt/t/bin/share, then /opt/t/share.
  return {dir / "share", (dir.parent_path() / "share").lexically_normal()};
}

std::vector<fs::path> own_data_dirs() {
  auto exe = own_executable();
  return exe ? data_dirs_for(*exe) : std::vector<fs::path>{};
}

}  // namespace tulor::install_layout
