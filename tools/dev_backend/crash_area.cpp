// Crash reports of the pages: accepts the envelopes a build whose crash-report destination is
// "http://<key>@127.0.0.1:<port>/1" sends, prints one line per report and keeps them in memory, so
// a person (or a test) can see the path working. GET on the same path lists what was received.
#include <iostream>
#include <memory>
#include <mutex>
#include <sstream>

#include "areas.hpp"
#include "core/json.hpp"

namespace tulor::dev_backend {

namespace {

constexpr const char* kEnvelopePath = "/api/1/envelope/";

// Pages are served from the application's own scheme: answer any origin, as the real service does.
fakes::Reply with_cors(fakes::Reply r) {
  r.headers.emplace_back("Access-Control-Allow-Origin", "*");
  r.headers.emplace_back("Access-Control-Allow-Headers", "*");
  r.headers.emplace_back("Access-Control-Allow-Methods", "POST, GET, OPTIONS");
  return r;
}

// An envelope: a header line, then an item header and its payload per item, all JSON.
Json parse_envelope(const std::string& body) {
  Json lines = Json::array();
  std::istringstream in(body);
  for (std::string line; std::getline(in, line);)
    if (!line.empty()) lines.push_back(json::parse(line));
  if (lines.empty()) throw std::runtime_error("empty envelope");
  return lines;
}

}  // namespace

void add_crash_area(DevBackend& backend) {
  struct Store {
    std::mutex m;
    Json reports = Json::array();
  };
  auto store = std::make_shared<Store>();
  backend.keep_alive.push_back(store);
  backend.server.route("OPTIONS", kEnvelopePath, [](const fakes::RecordedRequest&) { return with_cors(fakes::Reply::text(204, "")); });
  backend.server.route("POST", kEnvelopePath, [store](const fakes::RecordedRequest& req) {
    try {
      Json envelope = parse_envelope(req.body);
      std::string summary;
      for (std::size_t i = 2; i < envelope.size(); i += 2) {
        const Json& item = envelope[i];
        if (!item.is_object()) continue;
        summary += " " + envelope[i - 1].value("type", std::string("?"));
        if (item.contains("level")) summary += " level=" + item["level"].get<std::string>();
        if (item.contains("release")) summary += " release=" + item["release"].get<std::string>();
      }
      std::cout << "crash report:" << summary << "\n";
      std::cout.flush();
      std::lock_guard lock(store->m);
      store->reports.push_back(std::move(envelope));
      return with_cors(fakes::Reply::json(200, "{}"));
    } catch (const std::exception&) {
      return with_cors(fakes::Reply::json(400, R"({"detail":"bad envelope"})"));
    }
  });
  backend.server.route("GET", kEnvelopePath, [store](const fakes::RecordedRequest&) {
    std::lock_guard lock(store->m);
    return with_cors(fakes::Reply::json(200, Json{{"reports", store->reports}}.dump()));
  });
  std::cout << "  POST " << backend.base_url << kEnvelopePath << " (crash reports; build with TULOR_CRASH_REPORT_DSN=http://dev@"
            << backend.base_url.substr(backend.base_url.find("//") + 2) << "/1)\n";
}

}  // namespace tulor::dev_backend
