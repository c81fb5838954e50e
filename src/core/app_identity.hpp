#pragma once
// Who the application is, as every layer names it: written once here (the version once, in
// CMakeLists.txt's project() line).
#include "build_config.hpp"

namespace tulor::app_identity {

inline constexpr const char* kProductName = "Тулор Ассистент";
inline constexpr const char* kExecutableName = "tulor-assistant";
inline constexpr const char* kVersion = build::kVersion;
/// Reverse-DNS name: the configuration folder, the single-instance socket, the audio client id.
inline constexpr const char* kIdentifier = "com.tulorvane.tulor-assistant";
/// The URI scheme the pages are served from, and the origin of the application's own pages.
inline constexpr const char* kScheme = "tulor";
inline constexpr const char* kOrigin = "tulor://app";

}  // namespace tulor::app_identity
