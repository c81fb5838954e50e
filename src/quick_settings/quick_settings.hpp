#pragma once
// Quick settings: the user's everyday preferences in "quick_settings.json" of the configuration
// directory (schema version 3, migrated on read). Writes go through "quick_settings.json.tmp" that
// replaces the target, with a direct write as the fallback. Writers that share a SettingsFile are
// serialized and every write is flushed to disk before the rename, so concurrent writers never leave
// a torn file.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "app/services.hpp"
#include "core/json.hpp"
#include "core/result.hpp"
#include "cmd/commands.hpp"

namespace tulor::quick_settings {

inline constexpr std::uint32_t kSchemaVersion = 3;
inline constexpr std::size_t kUserModeMaxBytes = 8192;

struct QuickSettings {
  std::uint32_t schema_version = 0;
  bool smart = false;
  bool screenshots = false;
  std::string mic_name;
  std::string loopback_name;
  std::string user_mode;
  bool agc = true;
  bool screenshots_master = true;
  bool overlay_always_on_top = false;
  std::string theme = "system";

  /// Members in any order; missing ones take their defaults; unknown ones are ignored; a member of
  /// another type (null included) throws json::DecodeError.
  static QuickSettings from_json(const Json& j);
  /// Compact form in field order.
  OJson to_json() const;
  bool operator==(const QuickSettings&) const = default;
};

/// Every field at its default, version 3: what a patch starts from when no file exists.
QuickSettings fresh();
/// Raises the version to at least 3; below 2, `overlay_always_on_top` becomes false.
QuickSettings migrate_quick_settings(QuickSettings s);
/// The exact file text: two-space indented, no final line break.
Result<std::string, std::string> serialize_file(const QuickSettings& s);

/// The rename step of the atomic write (0 or an errno value); empty: rename(2). Tests make it fail.
using Rename = std::function<int(const std::filesystem::path& from, const std::filesystem::path& to)>;

/// The writers of the settings file: one write at a time, and one patch (read, merge, write) at a
/// time; a patch that ended abnormally leaves the patch lock refusing every later patch. The
/// composition root gives the commands, capture and dictation (whose reads may store a migrated
/// file) the same one; tests make theirs.
class SettingsFile {
 public:
  SettingsFile() = default;
  SettingsFile(const SettingsFile&) = delete;
  SettingsFile& operator=(const SettingsFile&) = delete;

 private:
  friend Result<void, std::string> write_quick_settings(SettingsFile& file, const QuickSettings& s, const Rename& rename);
  friend OJson patch_quick_settings(SettingsFile& file, const Json& patch, const Rename& rename);
  std::mutex write_mutex_;
  std::mutex patch_mutex_;
  bool patch_poisoned_ = false;  // under patch_mutex_
};

Result<std::filesystem::path, std::string> quick_settings_path();
std::optional<QuickSettings> load_quick_settings(SettingsFile& file);
Result<void, std::string> write_quick_settings(SettingsFile& file, const QuickSettings& s, const Rename& rename = {});

/// Command bodies (also used directly by tests). Each throws cmd::CommandError with the user text.
OJson get_quick_settings(SettingsFile& file);
OJson patch_quick_settings(SettingsFile& file, const Json& patch, const Rename& rename = {});
void save_quick_settings(SettingsFile& file, const QuickSettings& s);

/// Adds this module's commands to the application's command table (called by the composition root).
void add_quick_settings_commands(cmd::CommandTable& table, const app::Services& services);

}  // namespace tulor::quick_settings
