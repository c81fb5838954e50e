#pragma once
// The managed state of the running application: the one AppState and the SessionId text, registered
// by the setup step and found by commands and handlers through these accessors.
#include <optional>
#include <string>

#include "app/app_state.hpp"

namespace tulor::app {

/// Null until the setup step registered it.
app::AppStatePtr state();
void set_state(app::AppStatePtr state);

std::optional<std::string> session_id();
void set_session_id(std::optional<std::string> id);

}  // namespace tulor::app
