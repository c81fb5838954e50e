#pragma once
// The front end's files, embedded at build time, as the shell's custom scheme serves them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tulor::assets {

struct ServedAsset {
  std::string body;  // decompressed bytes
  std::string mime;  // Content-Type value
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (Content-Security-Policy on pages)
};

/// Looks a request path up ("/", "/index.html", "/home.html", "/assets/x.js"), with the serving
/// fallbacks for unknown paths. nullopt: nothing to serve (404).
std::optional<ServedAsset> serve(std::string_view path);

}  // namespace tulor::assets
