#pragma once
// The per-user configuration directory and crash-safe file writes.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tulor::files {

inline constexpr const char* kAppIdentifier = "com.tulorvane.tulor-assistant";

/// $XDG_CONFIG_HOME (or ~/.config) + "/com.tulorvane.tulor-assistant"; nullopt when neither
/// XDG_CONFIG_HOME nor HOME gives an absolute path. Not created.
std::optional<std::filesystem::path> config_dir();

/// Reads a whole file; nullopt with `error` set when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error = nullptr);

/// Writes `data` to `tmp_path`, fsyncs it, renames it over `path` and fsyncs the directory.
/// On failure the temporary file is removed and `error` says why; `path` is untouched.
bool write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp_path, std::string_view data,
                  std::string* error = nullptr);

/// Writes `data` straight to `path` (truncate + write + fsync).
bool write_direct(const std::filesystem::path& path, std::string_view data, std::string* error = nullptr);

}  // namespace tulor::files
