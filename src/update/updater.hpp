#pragma once
// The platform updater: fetches the feed, compares versions, downloads the package, checks its
// minisign signature against the configured key and installs it.
//
// Feed (JSON at the one configured address; an empty 204 reply means no update):
//   {"version": "0.1.53", "notes": "...", "platforms": {"linux-x86_64": {"url": "https://...", "signature": "..."}}}
// `signature` is the package's minisign signature file, as text or base64.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/http.hpp"
#include "core/result.hpp"
#include "update/minisign.hpp"

namespace tulor::update {

inline constexpr const char* kPlatform = "linux-x86_64";

struct UpdaterConfig {
  std::string endpoint;
  std::string pubkey;  // as configured: base64 of a minisign public-key file
  std::string current_version;
  std::chrono::milliseconds timeout{60000};
  bool allow_loopback_http = false;  // plain http to 127.0.0.1 (local stand-in back end, tests)
  std::filesystem::path install_dir;
};

/// The configuration of this build: feed, key and version fixed at build time, the running
/// executable's directory as the install target.
UpdaterConfig configured_updater();

struct OfferedUpdate {
  std::string version;
  std::string url;
  std::string signature;
};

/// Dotted numeric versions with an optional "-pre-release" (lower than the release); a leading
/// "v" is accepted. nullopt: not a version.
std::optional<int> compare_versions(std::string_view a, std::string_view b);

class Updater {
 public:
  /// Fails when the feed address is not https (or allowed loopback http) or the key is unusable.
  static Result<std::shared_ptr<Updater>, std::string> build(UpdaterConfig config);

  /// nullopt: no newer version. Blocking.
  Result<std::optional<OfferedUpdate>, ErrorChain> check();

  /// Downloads (calling `on_chunk` per received piece with the announced length, then
  /// `on_finished`), verifies and installs. Blocking.
  Result<void, std::string> download_and_install(const OfferedUpdate& update,
                                                 const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
                                                 const std::function<void()>& on_finished);

 private:
  Updater(UpdaterConfig config, PublicKey key);
  UpdaterConfig config_;
  PublicKey key_;
  std::unique_ptr<http::Client> client_;
};

/// Whether `url` may be fetched: https, or http to 127.0.0.1 when allowed.
bool url_allowed(std::string_view url, bool allow_loopback_http);

}  // namespace tulor::update
