#pragma once
// The front end's files, embedded at build time, as the shell's custom scheme serves them.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assets/asset_data.hpp"

namespace tulor::assets {

/// Placeholders a page may carry; each occurrence is replaced by a fresh number per response and
/// allowed as a nonce in the policy.
inline constexpr std::string_view kScriptNoncePlaceholder = "__TULOR_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__TULOR_STYLE_NONCE__";

struct ServedAsset {
  std::string body;  // decompressed bytes
  std::string mime;  // Content-Type value
  std::vector<std::pair<std::string, std::string>> headers;  // extra headers (Content-Security-Policy on pages)
};

struct HashSource {
  HashKind kind;
  std::string source;
};

/// Looks a request path up ("/", "/index.html", "/home.html", "/assets/x.js"), with the serving
/// fallbacks for unknown paths. Pages get the configured policy (config::content_policy()) with a
/// "script-src" directive added. nullopt: nothing to serve (404).
std::optional<ServedAsset> serve(std::string_view path);
std::optional<ServedAsset> serve(const EmbeddedAssetTable& table, std::string_view path);

/// The decompressed bytes of exactly this path, or nullopt (absent, or a stream that does not decode).
std::optional<std::string> lookup_asset(std::string_view path);
std::optional<std::string> lookup_asset(const EmbeddedAssetTable& table, std::string_view path);

/// The shell's global script hashes followed by the page's own hash sources.
std::vector<HashSource> page_csp_hashes(const EmbeddedAssetTable& table, std::string_view page);

/// Every path in the table, in slot order.
std::vector<std::string> asset_paths(const EmbeddedAssetTable& table);

/// Builds a page's policy from the configured one; replaces the nonce placeholders in `page` in place.
std::string page_csp(std::string_view configured, std::string& page, const std::vector<HashSource>& hashes);

/// Content type of a served file from its path and content.
std::string mime_type(std::string_view path, std::string_view content);

/// Request path to lookup path: one trailing "/" cut, percent-escapes decoded.
std::string normalize_request_path(std::string_view request_path);

}  // namespace tulor::assets
