#pragma once
// Areas of the stand-in back end. Each area adds its routes to the one server; to add an area,
// write `void add_<name>_area(DevBackend&)` in its own file and list it in kAreas (main.cpp).
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "fakes/backend_fake.hpp"
#include "fakes/http_server.hpp"

namespace tulor::dev_backend {

struct DevBackend {
  fakes::HttpServer& server;
  std::string base_url;   // "http://127.0.0.1:<port>"
  std::string realm_url;  // the identity provider's realm on this server (the ID tokens' issuer)
  /// What the assistant back end keeps (meetings and their transcripts, profiles, ...); the
  /// recognition stand-in writes what it hears for a meeting into it.
  std::shared_ptr<fakes::BackendStore> store = std::make_shared<fakes::BackendStore>();
  /// Objects an area must keep alive while the server runs (fakes holding routes).
  std::vector<std::shared_ptr<void>> keep_alive;
  /// Whether a bearer token is one the identity area issued and still honours (empty: any token).
  std::function<bool(const std::string& token)> token_active;
};

/// Identity provider (token, userinfo, logout) and the web platform's sign-in page and exchange.
void add_identity_area(DevBackend& backend);
/// Log shipping: accepts the application's log batches ("/api/logs").
void add_logs_area(DevBackend& backend);
/// Crash reports of the pages ("/api/1/envelope/"), recorded and listed.
void add_crash_area(DevBackend& backend);
/// Live transcription: the recognition stand-in ("/api/stt"), whose final words of a meeting become
/// that meeting's transcript rows, and usage reports ("/api/usage").
void add_stt_area(DevBackend& backend);
/// The assistant back end (health, meetings, profiles, account and legal paths, streamed answers,
/// knowledge base) and the web platform's account API, kept in memory while the process runs.
void add_backend_services_area(DevBackend& backend);
/// Read-back of the requests received so far ("/dev/requests"), for end-to-end checks.
void add_requests_area(DevBackend& backend);

}  // namespace tulor::dev_backend
