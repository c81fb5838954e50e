/*
 * Keeps the quick settings in one JSON file and serves them to the application and to the commands
 * registered at the end. Reads go through read_stored, which sorts the outcome into four cases
 * that each caller answers in its own way, and then through migrate_quick_settings, which lifts
 * older versions to the current one. Writes end in write_quick_settings, where write_mutex_ guards
 * the file replacement. A patch also holds patch_mutex_ across its read, merge and write, taking
 * it before write_mutex_.
 */
#include "quick_settings/quick_settings.hpp"
#include "app/services.hpp"

#include <cerrno>
#include <cstdio>
#include <mutex>
#include <system_error>

#include "core/files.hpp"
#include "core/log.hpp"
#include "core/text.hpp"
#include "cmd/commands.hpp"
#include "core/log_texts.hpp"

namespace tulor::quick_settings {

namespace {
constexpr std::string_view kTarget = "tulor_assistant_lib::quick_settings";

int do_rename(const Rename& rename, const std::filesystem::path& from, const std::filesystem::path& to) {
  if (rename) return rename(from, to);
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

// Turns quick_settings.json into quick_settings.json.tmp in the same directory, so the later
// rename does not have to cross file systems.
std::filesystem::path tmp_path_of(const std::filesystem::path& p) {
  auto t = p;
  t.replace_extension("json.tmp");
  return t;
}

template <class T>
T member(const Json& j, const char* key, T def) {
  auto it = j.find(key);
  if (it == j.end()) return def;
  return json::detail::convert<T>(*it, key);  // null included: a type error
}

enum class ReadOutcome { NoFile, Ok, ReadFailed, ParseFailed };
struct ReadResult {
  ReadOutcome outcome;
  QuickSettings settings;
  std::string error;
};

// A path whose status cannot be read counts as NoFile, like a missing one. ReadFailed therefore
// means that the path exists but its contents could not be read.
ReadResult read_stored(const std::filesystem::path& path) {
  std::error_code ec;
  (void)std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(path, ec)) return {ReadOutcome::NoFile, {}, {}};
  std::string err;
  auto text = files::read_file(path, &err);
  if (!text) return {ReadOutcome::ReadFailed, {}, err};
  try {
    return {ReadOutcome::Ok, QuickSettings::from_json(json::parse(*text, true)), {}};
  } catch (const std::exception& e) {
    return {ReadOutcome::ParseFailed, {}, e.what()};
  }
}
}  // namespace

// Missing members take the defaults given here and unknown ones are ignored, so files with fewer
// or more fields still load. One member of the wrong type makes the whole decode throw.
QuickSettings QuickSettings::from_json(const Json& j) {
  if (!j.is_object()) throw json::DecodeError("invalid type: " + json::type_name(j) + ", expected struct QuickSettings");
  QuickSettings s;
  // A record without a version counts as 0, so migration treats it as the oldest kind.
  s.schema_version = member<std::uint32_t>(j, "schema_version", 0);
  s.smart = member<bool>(j, "smart", false);
  s.screenshots = member<bool>(j, "screenshots", false);
  s.mic_name = member<std::string>(j, "mic_name", "");
  s.loopback_name = member<std::string>(j, "loopback_name", "");
  s.user_mode = member<std::string>(j, "user_mode", "");
  s.agc = member<bool>(j, "agc", true);
  s.screenshots_master = member<bool>(j, "screenshots_master", true);
  s.overlay_always_on_top = member<bool>(j, "overlay_always_on_top", false);
  s.theme = member<std::string>(j, "theme", "system");
  return s;
}

OJson QuickSettings::to_json() const {
  OJson j = OJson::object();
  j["schema_version"] = schema_version;
  j["smart"] = smart;
  j["screenshots"] = screenshots;
  j["mic_name"] = mic_name;
  j["loopback_name"] = loopback_name;
  j["user_mode"] = user_mode;
  j["agc"] = agc;
  j["screenshots_master"] = screenshots_master;
  j["overlay_always_on_top"] = overlay_always_on_top;
  j["theme"] = theme;
  return j;
}

QuickSettings fresh() {
  QuickSettings s;
  s.schema_version = kSchemaVersion;
  return s;
}

// Settings of the current or a higher version come back unchanged, version number included.
QuickSettings migrate_quick_settings(QuickSettings s) {
  const auto v = s.schema_version;
  if (v >= kSchemaVersion) return s;
  // A version 1 record that gets here with overlay_always_on_top true leaves with false; from
  // version 2 on the stored value stays.
  if (v < 2) s.overlay_always_on_top = false;
  s.schema_version = kSchemaVersion;
  return s;
}

Result<std::string, std::string> serialize_file(const QuickSettings& s) {
  try {
    return s.to_json().dump(2);
  } catch (const std::exception& e) {
    return unexpected(std::string(e.what()));
  }
}

Result<std::filesystem::path, std::string> quick_settings_path() { return files::config_file("quick_settings.json"); }

Result<void, std::string> write_quick_settings(SettingsFile& file, const QuickSettings& settings, const Rename& rename) {
  auto path = quick_settings_path();
  if (!path) {
    log::warn(kTarget, "quick_settings: save path resolve failed", {{"error", path.error()}});
    return unexpected(path.error());
  }
  // Only the copy is shortened, not the caller's settings. The limit counts bytes, not letters: a
  // Cyrillic letter takes two in UTF-8, so such text reaches it after half as many letters as
  // ASCII.
  QuickSettings copy = settings;
  if (copy.user_mode.size() > kUserModeMaxBytes) {
    log::warn(kTarget, log::texts::kQuickSettingsModeTruncated,
              {{"len", copy.user_mode.size()}, {"max", kUserModeMaxBytes}});
    copy.user_mode = std::string(text::utf8_truncate(copy.user_mode, kUserModeMaxBytes));
  }
  auto bytes = serialize_file(copy);
  if (!bytes) {
    log::warn(kTarget, "quick_settings: serialize failed", {{"error", bytes.error()}});
    return unexpected("serialize: " + bytes.error());
  }
  const auto tmp = tmp_path_of(*path);
  files::AtomicWriteOptions options;
  options.direct_fallback = true;
  options.rename = [&rename](const std::filesystem::path& from, const std::filesystem::path& to) {
    return do_rename(rename, from, to);
  };
  // Faults are logged as they occur, since a failed temporary write or rename need not fail the
  // whole call: the result of write_atomic alone decides that.
  options.on_fault = [&](const files::WriteFault& f) {
    using Step = files::WriteFault::Step;
    switch (f.step) {
      case Step::TempWrite:
        log::warn(kTarget, log::texts::kQuickSettingsTmpWriteFailed, {{"error", f.error}, {"path", tmp.string()}});
        break;
      case Step::Rename:
        log::warn(kTarget, log::texts::kQuickSettingsRenameFailed,
                  {{"error", f.error}, {"from", tmp.string()}, {"to", path->string()}});
        break;
      case Step::TempCleanup:
        log::warn(kTarget, "quick_settings: tmp cleanup after rename-fail failed", {{"error", f.error}, {"path", tmp.string()}});
        break;
      case Step::DirectWrite:
        log::error(kTarget, "quick_settings: direct write fallback also failed", {{"error", f.error}, {"path", path->string()}});
        break;
    }
  };
  // All writers share one temporary path, so two threads must not write and rename at the same
  // time. The steps above work on local data and need no lock.
  std::lock_guard lock(file.write_mutex_);
  if (std::string err; !files::write_atomic(*path, tmp, *bytes, &err, options)) return unexpected("write fallback: " + err);
  return {};
}

// No path, no file, an unreadable file and a broken one all give nullopt; only the log tells them
// apart.
std::optional<QuickSettings> load_quick_settings(SettingsFile& file) {
  auto path = quick_settings_path();
  if (!path) {
    log::warn(kTarget, "quick_settings: path resolve failed", {{"error", path.error()}});
    return std::nullopt;
  }
  auto r = read_stored(*path);
  switch (r.outcome) {
    case ReadOutcome::NoFile:
      log::info(kTarget, log::texts::kQuickSettingsNoFile);
      return std::nullopt;
    case ReadOutcome::ReadFailed:
      log::warn(kTarget, log::texts::kQuickSettingsReadFailed, {{"path", path->string()}, {"error", r.error}});
      return std::nullopt;
    case ReadOutcome::ParseFailed:
      log::warn(kTarget, "quick_settings: parse failed — falling back to migration", {{"path", path->string()}, {"error", r.error}});
      return std::nullopt;
    case ReadOutcome::Ok: break;
  }
  const auto v = r.settings.schema_version;
  auto s = migrate_quick_settings(r.settings);
  if (v < kSchemaVersion) {
    // A failed write costs only a log line here: the migrated settings are still returned.
    if (auto w = write_quick_settings(file, s); !w)
      log::warn(kTarget, "quick_settings: migrated settings were not persisted", {{"error", w.error()}});
  }
  log::info(kTarget, "quick_settings: loaded",
            {{"smart", s.smart}, {"screenshots", s.screenshots}, {"mic_set", !s.mic_name.empty()},
             {"loopback_set", !s.loopback_name.empty()}, {"user_mode_len", s.user_mode.size()}});
  return s;
}

// Unlike load_quick_settings, this throws for an unreadable or broken file and gives JSON null
// only for NoFile, so the caller can tell them apart. A migration that cannot be written is an
// error too.
OJson get_quick_settings(SettingsFile& file) {
  auto path = quick_settings_path();
  if (!path) throw cmd::CommandError(path.error());
  auto r = read_stored(*path);
  switch (r.outcome) {
    case ReadOutcome::NoFile:
      log::info(kTarget, log::texts::kQuickSettingsNoFile);
      return nullptr;
    case ReadOutcome::ReadFailed:
      log::warn(kTarget, "quick_settings: read failed", {{"path", path->string()}, {"error", r.error}});
      throw cmd::CommandError("настройки не прочитались: " + r.error);
    case ReadOutcome::ParseFailed:
      log::warn(kTarget, "quick_settings: parse failed", {{"path", path->string()}, {"error", r.error}});
      throw cmd::CommandError("файл настроек повреждён: " + r.error);
    case ReadOutcome::Ok: break;
  }
  const auto v = r.settings.schema_version;
  auto s = migrate_quick_settings(r.settings);
  if (v < kSchemaVersion) {
    if (auto w = write_quick_settings(file, s); !w) throw cmd::CommandError(w.error());
  }
  return s.to_json();
}

// All keys apply or none does: merged is a separate object, and the single write comes after every
// key has passed. An empty patch still writes the file, which also stores a pending migration.
OJson patch_quick_settings(SettingsFile& file, const Json& patch, const Rename& rename) {
  std::unique_lock lock(file.patch_mutex_);
  // The flag is read and set under patch_mutex_. Once it is set, every later patch on this object
  // is refused, as nothing in this code clears it.
  if (file.patch_poisoned_) throw cmd::CommandError("настройки заняты другой записью");
  try {
    auto path = quick_settings_path();
    if (!path) throw cmd::CommandError(path.error());
    QuickSettings base;
    auto r = read_stored(*path);
    switch (r.outcome) {
      // Without a file the patch is laid over the defaults and creates the file. An unreadable or
      // broken file stops the patch instead, so that defaults do not replace what is there.
      case ReadOutcome::NoFile: base = fresh(); break;
      case ReadOutcome::ReadFailed: throw cmd::CommandError("настройки не прочитались: " + r.error);
      case ReadOutcome::ParseFailed: throw cmd::CommandError("файл настроек повреждён: " + r.error);
      case ReadOutcome::Ok: base = migrate_quick_settings(r.settings); break;
    }
    if (!patch.is_object()) throw cmd::CommandError("patch должен быть объектом");
    QuickSettings merged = base;
    // The order decides which bad key is named: if smart and agc both have a wrong type, the error
    // names agc.
    for (const auto& [key, v] : patch.items()) {  // ascending byte order of the names
      auto bad = [&] { return cmd::CommandError("неизвестное поле или тип в патче настроек: " + key); };
      // At most one of flag and text is set. The schema_version field is in neither list, so a
      // patch that names it is refused like an unknown key.
      bool* flag = key == "agc"                     ? &merged.agc
                   : key == "smart"                 ? &merged.smart
                   : key == "screenshots"           ? &merged.screenshots
                   : key == "screenshots_master"    ? &merged.screenshots_master
                   : key == "overlay_always_on_top" ? &merged.overlay_always_on_top
                                                    : nullptr;
      std::string* text = key == "mic_name"        ? &merged.mic_name
                          : key == "loopback_name" ? &merged.loopback_name
                          : key == "user_mode"     ? &merged.user_mode
                                                   : nullptr;
      if (flag) {
        if (!v.is_boolean()) throw bad();
        *flag = v.get<bool>();
      } else if (text) {
        if (!v.is_string()) throw bad();
        *text = v.get<std::string>();
      } else if (key == "theme") {
        if (!v.is_string()) throw bad();
        const auto t = v.get<std::string>();
        if (t != "dark" && t != "light" && t != "system") throw bad();
        merged.theme = t;
      } else {
        throw bad();
      }
    }
    if (auto w = write_quick_settings(file, merged, rename); !w) throw cmd::CommandError(w.error());
    return merged.to_json();
  } catch (const cmd::CommandError&) {
    // Ordinary refusals pass through without setting the flag, so this handler has to stand before
    // the general one.
    throw;
  } catch (...) {
    // The lock is declared outside the try block and is therefore still held here.
    file.patch_poisoned_ = true;
    throw;
  }
}

// Replaces all stored settings instead of merging. The input is migrated as well: a record sent
// without schema_version decodes as version 0, so its overlay_always_on_top is stored as false
// even when sent as true.
void save_quick_settings(SettingsFile& file, const QuickSettings& s) {
  if (auto w = write_quick_settings(file, migrate_quick_settings(s)); !w) throw cmd::CommandError(w.error());
}

void add_quick_settings_commands(cmd::CommandTable& table, const app::Services& services) {
  using namespace tulor::cmd;
  auto file = services.quick_settings;
  table.add(std::vector<cmd::Command>{
      Command{"get_quick_settings", {},
              AsyncBody([file](CallContext, Args) -> awaitable<OJson> { co_return get_quick_settings(*file); })},
      Command{"patch_quick_settings", {ArgSpec{"patch", ArgType::Json}},
              AsyncBody([file](CallContext, Args a) -> awaitable<OJson> {
                // The patch stays raw JSON, since a decoded record could not show which keys were
                // left out.
                co_return patch_quick_settings(*file, a.values.at("patch"));
              })},
      Command{"save_quick_settings",
              {ArgSpec{"settings", ArgType::Record, false, [](const Json& j) { (void)QuickSettings::from_json(j); }}},
              AsyncBody([file](CallContext, Args a) -> awaitable<OJson> {
                // The record is decoded again because the check in the ArgSpec discards its result
                // and serves only to refuse bad input.
                save_quick_settings(*file, QuickSettings::from_json(a.values.at("settings")));
                co_return nullptr;
              })},
  });
}

}  // namespace tulor::quick_settings
