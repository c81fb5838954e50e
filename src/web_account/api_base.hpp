#pragma once
// Base address of the web platform's account API.
#include <string>

namespace tulor::web_account {

/// TULOR_KESTA_API_BASE when it holds more than white space (taken as read), else the platform's
/// site; every trailing "/" removed. Read at each call.
std::string resolve_api_base();

}  // namespace tulor::web_account
