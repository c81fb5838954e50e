#pragma once
// The application as tests assemble it: Services made for the test (no shell hooks unless the test
// gives some) and the command table the composition root fills from them.
#include <string_view>

#include "cmd/commands.hpp"
#include "root/composition_root.hpp"
#include "app/services.hpp"

namespace tulor::testing {

/// The application's command table, filled by the composition root's list from `services`.
inline cmd::CommandTable application_table(const app::Services& services = {}) {
  cmd::CommandTable table;
  root::add_application_commands(table, services);
  return table;
}

/// A command of the application's table built from default test services; null when unknown.
inline const cmd::Command* find_command(std::string_view name) {
  static const cmd::CommandTable table = application_table();
  return table.find(name);
}

}  // namespace tulor::testing
