// Log shipping: POST "/api/logs" takes the application's log batches and prints how many records
// each one carried, so a person running the stand-in can see shipping work.
#include <iostream>

#include "areas.hpp"
#include "core/json.hpp"

namespace tulor::dev_backend {

void add_logs_area(DevBackend& backend) {
  backend.server.route("POST", "/api/logs", [](const fakes::RecordedRequest& req) {
    try {
      const Json batch = json::parse(req.body);
      std::cout << "logs: " << batch.at("events").size() << " record(s) from session "
                << batch.at("session_id").get<std::string>() << "\n";
      std::cout.flush();
      return fakes::Reply::json(200, "{}");
    } catch (const std::exception&) {
      return fakes::Reply::json(400, R"({"detail":"bad log batch"})");
    }
  });
  std::cout << "  POST " << backend.base_url << "/api/logs\n";
}

}  // namespace tulor::dev_backend
