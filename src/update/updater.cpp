/*
 * Takes an update from the feed's JSON to an installed package. Updater::build is the way to get
 * an Updater, since the constructor is private, so feed address and key have been checked before a
 * request is made. check turns the feed's reply into an OfferedUpdate when its version is higher
 * than the current one; download_and_install takes that offer, gathers the package in memory,
 * verifies the signature over those bytes and passes the same bytes to install_package.
 * url_allowed guards both the feed address and the package address named in the feed.
 */
#include "update/updater.hpp"

#include <vector>

#include "build_config.hpp"
#include "core/app_identity.hpp"
#include "core/http_reply.hpp"
#include "core/json.hpp"
#include "core/text.hpp"
#include "core/url.hpp"
#include "update/package.hpp"

#ifndef TULOR_UPDATE_ALLOW_LOOPBACK_HTTP
// Unless the build defines it otherwise, plain http is refused even for 127.0.0.1.
#define TULOR_UPDATE_ALLOW_LOOPBACK_HTTP 0
#endif

namespace tulor::update {

using namespace tulor::text;

UpdaterConfig configured_updater() {
  UpdaterConfig c;
  c.endpoint = build::kUpdateFeedUrl;
  c.pubkey = build::kUpdatePubkey;
  c.current_version = app_identity::kVersion;
  c.allow_loopback_http = TULOR_UPDATE_ALLOW_LOOPBACK_HTTP != 0;
  c.install_dir = running_app_dir();
  return c;
}

// An address that cannot be parsed is refused. The loopback exception compares the host literally,
// so "localhost" does not pass, and neither does an address with user information.
bool url_allowed(std::string_view address, bool allow_loopback_http) {
  const auto u = url::parse(address);
  if (!u) return false;
  if (u->scheme == "https") return true;
  return allow_loopback_http && u->scheme == "http" && u->host == "127.0.0.1" && !u->userinfo;
}

namespace {

struct Version {
  std::vector<unsigned long> parts;
  std::string pre;
};

// "v1.2.0-rc.1+b5" gives parts {1, 2, 0} and pre "rc.1". The part from '+' on is cut off first, so
// a dash inside it is not taken for a pre-release. A dash with nothing after it, or a part that is
// not a number, makes the whole text invalid.
std::optional<Version> parse_version(std::string_view v) {
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  std::size_t build = v.find('+');
  if (build != std::string_view::npos) v = v.substr(0, build);
  Version out;
  std::size_t dash = v.find('-');
  if (dash != std::string_view::npos) {
    out.pre = std::string(v.substr(dash + 1));
    if (out.pre.empty()) return std::nullopt;
    v = v.substr(0, dash);
  }
  for (const auto& part : split(v, '.')) {
    const auto n = text::parse_decimal(part, {.allow_plus = false});
    if (!n) return std::nullopt;
    out.parts.push_back(*n);
  }
  if (out.parts.empty()) return std::nullopt;
  return out;
}

// How the feed's reply reads: a refusal names its status, a failed transfer its error.
constexpr http::ReplyRules kFeedReply{
    .not_sent = http::error_text,
    .refused = [](const http::Exchange& ex) { return "status " + std::to_string(ex.status); },
    .broken_off = http::error_text,
};

}  // namespace

std::optional<int> compare_versions(std::string_view a, std::string_view b) {
  auto va = parse_version(a), vb = parse_version(b);
  if (!va || !vb) return std::nullopt;
  std::size_t n = std::max(va->parts.size(), vb->parts.size());
  for (std::size_t i = 0; i < n; ++i) {
    // Missing parts count as zero, so 1.2 equals 1.2.0; parts compare as numbers, so 1.10 is above
    // 1.9.
    unsigned long x = i < va->parts.size() ? va->parts[i] : 0, y = i < vb->parts.size() ? vb->parts[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  // Equality is tested first because two plain releases both have an empty pre, and the next test
  // would call the first one higher. After that, 1.3.0 ranks above 1.3.0-beta.
  if (va->pre == vb->pre) return 0;
  if (va->pre.empty()) return 1;
  if (vb->pre.empty()) return -1;
  return va->pre < vb->pre ? -1 : 1;
}

Updater::Updater(UpdaterConfig config, PublicKey key) : config_(std::move(config)), key_(key) {
  http::ClientOptions o;
  // Reads config_ and not the parameter, which has been moved from by now.
  o.timeout = config_.timeout;
  client_ = std::make_unique<http::Client>(o);
}

Result<std::shared_ptr<Updater>, std::string> Updater::build(UpdaterConfig config) {
  if (config.endpoint.empty()) return unexpected(std::string("no update feed is configured"));
  if (!url_allowed(config.endpoint, config.allow_loopback_http))
    return unexpected("the update feed must be an https address: " + config.endpoint);
  // A blank key gets its own message instead of a parse error.
  if (trim(config.pubkey).empty()) return unexpected(std::string("no update public key is configured"));
  auto key = parse_public_key(config.pubkey);
  if (!key) return unexpected(key.error());
  // Plain `new`, because make_shared cannot reach the private constructor.
  return std::shared_ptr<Updater>(new Updater(std::move(config), *key));
}

Result<std::optional<OfferedUpdate>, ErrorChain> Updater::check() {
  http::Request req;
  req.url = config_.endpoint;
  req.headers = {{"Accept", "application/json"}};
  const http::Exchange ex = http::exchange_of(client_->perform(req));
  if (auto failure = http::reply_failure(ex, kFeedReply)) {
    const bool refused = failure->kind == http::Failure::Kind::Refused;
    return unexpected(ErrorChain(std::move(failure->text))
                          .context(refused ? "the update feed answered with an error" : "the update feed could not be fetched"));
  }
  // Must come before the parsing: an empty body is not valid JSON and would be reported as a
  // broken feed.
  if (ex.status == 204) return std::optional<OfferedUpdate>{};

  OfferedUpdate offer;
  // Malformed JSON, a missing field and a field of the wrong type all throw in here and come out
  // as one "feed is invalid" error.
  try {
    Json feed = json::parse(ex.body(), false);
    offer.version = json::required<std::string>(feed, "version");
    const Json& platforms = feed.at("platforms");
    if (!platforms.is_object() || !platforms.contains(kPlatform))
      return unexpected(ErrorChain(std::string("no package for ") + kPlatform).context("the update feed is invalid"));
    const Json& p = platforms.at(kPlatform);
    offer.url = json::required<std::string>(p, "url");
    offer.signature = json::required<std::string>(p, "signature");
  } catch (const std::exception& e) {
    return unexpected(ErrorChain(e.what()).context("the update feed is invalid"));
  }
  auto cmp = compare_versions(offer.version, config_.current_version);
  if (!cmp) return unexpected(ErrorChain("\"" + offer.version + "\" is not a version").context("the update feed is invalid"));
  // An equal or lower version is no update: a feed that names 0.1.52 to a running 0.1.53 compares
  // as -1, and nothing is offered.
  if (*cmp <= 0) return std::optional<OfferedUpdate>{};
  return std::optional<OfferedUpdate>{std::move(offer)};
}

Result<void, std::string> Updater::download_and_install(
    const OfferedUpdate& update, const std::function<void(std::size_t, std::optional<std::uint64_t>)>& on_chunk,
    const std::function<void()>& on_finished) {
  // The address comes from the feed, so it is checked like the feed's own; it and the signature's
  // format are settled before any download starts.
  if (!url_allowed(update.url, config_.allow_loopback_http))
    return unexpected("the package address must be https: " + update.url);
  auto sig = parse_signature(update.signature);
  if (!sig) return unexpected(sig.error());

  std::string package;
  long status = 0;
  std::optional<std::uint64_t> total;
  http::StreamHooks hooks;
  hooks.on_headers = [&](long s, const http::Headers& headers) {
    status = s;
    for (const auto& [name, value] : headers) {
      // Compared in lower case, so the client has to deliver header names that way. A length that
      // does not parse leaves `total` empty, as if none had been announced.
      if (name != "content-length") continue;
      if (auto n = text::parse_decimal(value, {.allow_plus = false})) total = *n;
    }
    return s == 200;
  };
  hooks.on_data = [&](std::string_view piece) {
    package.append(piece);
    on_chunk(piece.size(), total);
    return true;
  };
  http::Request req;
  req.url = update.url;
  auto res = client_->perform(req, &hooks);
  if (status == 0 && res) status = res->status;  // an answer without a body
  // Looked at before `res`, because a transfer given up over its status may also count as failed,
  // and the status tells more.
  if (status != 0 && status != 200) return unexpected("the package download answered with status " + std::to_string(status));
  if (!res) return unexpected("the package download failed: " + http::error_text(res.error()));
  // Skipped when no length was announced; the signature then has to show whether the bytes are
  // complete.
  if (total && package.size() != *total) return unexpected(std::string("the package download ended early"));
  on_finished();

  // A signature that does not match returns here, before install_package gets the bytes.
  if (auto v = verify(key_, *sig, package); !v) return unexpected(v.error());
  return install_package(package, config_.install_dir, update.version);
}

}  // namespace tulor::update
