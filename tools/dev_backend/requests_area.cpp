// Read-back of what the stand-in received: GET "/dev/requests" lists the recorded requests (method,
// path, query, body; never headers, which carry tokens), oldest first; "?path=P" keeps those whose
// path starts with P. Lets an end-to-end run check what the application sent.
#include <iostream>

#include "areas.hpp"
#include "core/json.hpp"

namespace tulor::dev_backend {

namespace {
constexpr const char* kRequestsPath = "/dev/requests";
}

void add_requests_area(DevBackend& backend) {
  auto& server = backend.server;
  server.route("GET", kRequestsPath, [&server](const fakes::RecordedRequest& req) {
    const std::string prefix = req.query_param("path").value_or("");
    Json list = Json::array();
    for (const auto& r : server.requests()) {
      if (r.path == kRequestsPath || r.path.compare(0, prefix.size(), prefix) != 0) continue;
      list.push_back(Json{{"method", r.method}, {"path", r.path}, {"query", r.query}, {"body", r.body}});
    }
    // Bodies may be binary (uploads): invalid UTF-8 is replaced rather than failing the listing.
    return fakes::Reply::json(200, Json{{"requests", std::move(list)}}.dump(-1, ' ', false, Json::error_handler_t::replace));
  });
  std::cout << "  GET " << backend.base_url << kRequestsPath << "?path=PREFIX (requests received so far)\n";
}

}  // namespace tulor::dev_backend
