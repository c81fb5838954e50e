/*
 * Turns start at login on and off by writing or deleting one per-user desktop entry. The three
 * operations find the file through entry_path(), whose empty result means there is no per-user
 * configuration directory, and enable() fills it with entry_text().
 */
#include "platform/shell/autostart.hpp"

#include <system_error>

#include "core/files.hpp"
#include "platform/shell/icons.hpp"

namespace tulor::shell::autostart {

namespace fs = std::filesystem;

fs::path entry_path() {
  const auto base = files::user_config_home();
  if (!base) return {};
  return *base / "autostart" / "tulor-assistant.desktop";
}

std::string entry_text(const fs::path& exe) {
  // Exec: the path in double quotes; inside them " ` $ \ take a backslash, then the value's own
  // escaping doubles every backslash, and % is written %%.
  std::string arg;
  for (char c : exe.string()) {
    if (c == '"' || c == '`' || c == '$' || c == '\\') arg += '\\';
    if (c == '%') arg += '%';
    arg += c;
  }
  std::string quoted = "\"";
  for (char c : arg) {
    if (c == '\\') quoted += '\\';
    quoted += c;
  }
  quoted += "\"";
  return "[Desktop Entry]\nType=Application\nName=Тулор Ассистент\nExec=" + quoted + "\nIcon=" + icons::kApp +
         "\nX-GNOME-Autostart-enabled=true\nTerminal=false\n";
}

Result<void, std::string> enable(const fs::path& exe) {
  // Checked before touching the disk: a line break would end the Exec line and start another key.
  if (exe.string().find_first_of("\n\r") != std::string::npos) return unexpected(std::string("executable path holds a line break"));
  auto path = entry_path();
  if (path.empty()) return unexpected(std::string("no per-user configuration directory"));
  std::error_code ec;
  fs::create_directories(path.parent_path(), ec);
  if (ec) return unexpected("mkdir autostart: " + ec.message());
  std::string err;
  auto tmp = path;
  tmp += ".tmp";
  if (!files::write_atomic(path, tmp, entry_text(exe), &err)) return unexpected(err);
  return {};
}

Result<void, std::string> disable() {
  auto path = entry_path();
  if (path.empty()) return {};
  std::error_code ec;
  // A missing file is not an error here, so disabling twice succeeds.
  fs::remove(path, ec);
  if (ec) return unexpected("remove autostart entry: " + ec.message());
  return {};
}

bool is_enabled() {
  auto path = entry_path();
  std::error_code ec;
  return !path.empty() && fs::exists(path, ec);
}

}  // namespace tulor::shell::autostart
