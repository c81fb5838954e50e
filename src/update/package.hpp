#pragma once
// The Linux update package: the complete application directory in one file.
//
//   "TULORPKG" 0x01, then records until 'E':
//     'D' u16 path-length, path                      a directory
//     'F' u16 path-length, path, u32 mode, u64 size, bytes   a file
//     'E'                                            the end (nothing may follow)
//   Integers are little-endian; paths are relative, '/'-separated, with no "." or ".." parts.
//
// Installing swaps a fully written copy of the new directory with the one the application runs
// from in one rename, so a failed or interrupted install leaves the old version whole.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "core/app_identity.hpp"
#include "core/result.hpp"

namespace tulor::update {

inline constexpr const char* kInstallMarker = ".tulor-install";
using app_identity::kExecutableName;

struct PackageEntry {
  bool directory = false;
  std::string path;
  std::uint32_t mode = 0644;
  std::string data;
};

Result<std::vector<PackageEntry>, std::string> read_package(std::string_view bytes);
std::string write_package(const std::vector<PackageEntry>& entries);

/// Installs the package into `app_dir`, which must be an installed copy (it holds kInstallMarker).
/// The new directory gets a marker naming `version`.
Result<void, std::string> install_package(std::string_view bytes, const std::filesystem::path& app_dir,
                                          std::string_view version);

/// The directory of the running executable.
std::filesystem::path running_app_dir();

}  // namespace tulor::update
