#include "embedded/asset_table.hpp"

// Minimal pages until the front-end build is embedded: each page loads one script that completes a
// bridge round trip.
namespace tulor::assets {

namespace {
constexpr const char* kCsp = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
constexpr const char* kPage = R"(<!doctype html><html><head><meta charset="utf-8"><title>Тулор Ассистент</title>
<script type="module" src="/boot.js"></script></head><body><div id="root"></div></body></html>)";
constexpr const char* kBoot = R"(const w = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.invoke;
if (w) w.postMessage(JSON.stringify({cmd: "get_app_version", args: {}})).then(
  (v) => { document.getElementById("root").textContent = "version " + v; },
  (e) => { document.getElementById("root").textContent = "error " + e; });
)";
}  // namespace

std::optional<ServedAsset> serve(std::string_view path) {
  if (path == "/" || path == "/index.html" || path == "/home.html")
    return ServedAsset{kPage, "text/html", {{"Content-Security-Policy", kCsp}}};
  if (path == "/boot.js") return ServedAsset{kBoot, "text/javascript", {}};
  return std::nullopt;
}

}  // namespace tulor::assets
