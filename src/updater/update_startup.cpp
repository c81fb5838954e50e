// The start-up update check: one of the setup step's background tasks (3 s after start).
#include "lib/app_registry.hpp"
#include "lib/startup_tasks.hpp"
#include "updater/update_flow.hpp"

namespace tulor::update {
namespace {

TULOR_REGISTER_STARTUP_TASK("start-up update check", [] { return startup_update_check(app::state()); });

}  // namespace
}  // namespace tulor::update
