#pragma once
// The per-user configuration directory and crash-safe file writes.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/result.hpp"

namespace tulor::files {

/// The user's configuration directory: $XDG_CONFIG_HOME, or ~/.config; nullopt when neither
/// XDG_CONFIG_HOME nor HOME gives an absolute path.
std::optional<std::filesystem::path> user_config_home();

/// user_config_home() + "/" + app_identity::kIdentifier. Not created.
std::optional<std::filesystem::path> config_dir();

/// `config_dir()` / `name`, the directory created when missing; the error says why there is none.
Result<std::filesystem::path, std::string> config_file(std::string_view name);

/// Reads a whole file; nullopt with `error` set when it cannot be read.
std::optional<std::string> read_file(const std::filesystem::path& path, std::string* error = nullptr);

/// A step of write_atomic that failed, told to the caller (for its log) as it happens.
struct WriteFault {
  enum class Step { TempWrite, Rename, TempCleanup, DirectWrite };
  Step step;
  std::string error;
};

struct AtomicWriteOptions {
  /// Renames `from` over `to`, returning 0 or an errno value; empty: rename(2).
  std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)> rename;
  /// When the temporary file cannot be written or renamed, write `path` in place instead: a torn
  /// file is possible then, but the data is not lost to a file system that refuses renames.
  bool direct_fallback = false;
  std::function<void(const WriteFault&)> on_fault;
};

/// Writes `data` to `tmp_path`, fsyncs it, renames it over `path` and fsyncs the directory.
/// On failure the temporary file is removed and `error` says why (with a fallback: why the direct
/// write failed); without a fallback `path` is untouched.
bool write_atomic(const std::filesystem::path& path, const std::filesystem::path& tmp_path, std::string_view data,
                  std::string* error = nullptr, const AtomicWriteOptions& options = {});

/// Writes `data` straight to `path` (truncate + write + fsync).
bool write_direct(const std::filesystem::path& path, std::string_view data, std::string* error = nullptr);

}  // namespace tulor::files
