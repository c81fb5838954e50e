#pragma once
// Base address of the web platform's account API.
#include <string>

namespace tulor::kesta {

/// TULOR_KESTA_API_BASE when it holds more than white space (taken as read), else the platform's
/// site; every trailing "/" removed. Read at each call.
std::string resolve_kesta_api_base();

}  // namespace tulor::kesta
