#pragma once
// The assistant back end and the web platform's account API as a loopback stand-in: meetings,
// profiles, account and legal paths, streamed AI answers, the knowledge base, health, and the user's
// web profile with its avatar. Everything is kept in memory for the life of the store. Each area
// registers its routes on an HttpServer with its own function, so tests can take only what they need
// and script any endpoint by routing it again (a later route wins); every request is recorded by the
// server.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "fakes/http_server.hpp"

namespace tulor::fakes {

struct KbStoredDoc {
  std::string id;
  std::string name;
  std::string content_type;
  std::string bytes;
  std::uint64_t chunks = 0;
};

struct StoredMeeting {
  std::string id;
  nlohmann::ordered_json title = nullptr;
  nlohmann::ordered_json description = nullptr;
  std::string started_at;
  std::optional<std::uint64_t> duration_sec;
  nlohmann::ordered_json summary = nullptr;  // a JSON text or null
  bool finished = false;
  std::int64_t summary_remaining_today = 3;
  std::vector<nlohmann::ordered_json> transcript;  // StoredTranscriptEntry
  std::vector<nlohmann::ordered_json> turns;       // StoredTurn
};

class BackendStore {
 public:
  BackendStore();

  std::mutex m;
  std::vector<StoredMeeting> meetings;               // creation order
  std::vector<nlohmann::ordered_json> profiles;      // AssistantProfile records
  std::map<std::string, std::vector<KbStoredDoc>> kb;  // by profile id
  std::uint64_t kb_max_bytes = 20ull * 1024 * 1024;
  nlohmann::ordered_json web_user;                   // the web platform's user record
  std::vector<nlohmann::ordered_json> account_sessions;
  bool legal_accepted = false;
  std::string legal_version = "2026-01";
  std::uint64_t next_id = 1;

  /// Which bearer tokens the routes accept (default: any non-empty token).
  std::function<bool(const std::string& token)> accept_token;
  /// Pause between the pieces of a streamed answer.
  std::chrono::milliseconds answer_piece_delay{40};

  /// A fresh id with a prefix ("mtg-000001").
  std::string make_id(const std::string& prefix);
  /// Adds a transcript entry to a meeting (for the speech-to-text stand-in). False: no such meeting.
  bool add_transcript(const std::string& meeting_id, const std::string& channel, const std::string& text,
                      std::uint64_t ts_ms);
};

/// Parsed multipart/form-data part (for the upload endpoints and tests that read them).
struct FormPart {
  std::string name;
  std::optional<std::string> filename;
  std::optional<std::string> content_type;
  std::string data;
};
/// Splits a multipart body by the boundary of its Content-Type; nullopt when it is not one.
std::optional<std::vector<FormPart>> parse_multipart(const RecordedRequest& req);

/// The text/event-stream body of an answer: one "data:" block per piece, then "event: done".
std::string sse_answer(const std::vector<std::string>& pieces);

// Route registration, one function per area.
void register_health_routes(HttpServer& server, std::shared_ptr<BackendStore> store);
void register_meetings_routes(HttpServer& server, std::shared_ptr<BackendStore> store);
void register_profiles_routes(HttpServer& server, std::shared_ptr<BackendStore> store);
void register_account_routes(HttpServer& server, std::shared_ptr<BackendStore> store);  // account + legal
void register_coach_routes(HttpServer& server, std::shared_ptr<BackendStore> store);
void register_kb_routes(HttpServer& server, std::shared_ptr<BackendStore> store);
/// The web platform's account API (user record, e-mail verification, avatar).
void register_web_account_routes(HttpServer& server, std::shared_ptr<BackendStore> store);
/// Every area above.
void register_backend_services(HttpServer& server, std::shared_ptr<BackendStore> store);

}  // namespace tulor::fakes
