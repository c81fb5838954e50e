// dev_backend --port N: serves the stand-ins of the outside services on 127.0.0.1:N until it gets
// SIGINT or SIGTERM.
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include "areas.hpp"
#include "build_config.hpp"

namespace {

using AreaFn = void (*)(tulor::dev_backend::DevBackend&);
struct Area {
  const char* name;
  AreaFn add;
};

// Every area of the stand-in back end, in the order their routes are added.
const Area kAreas[] = {
    {"identity", &tulor::dev_backend::add_identity_area},
    {"logs", &tulor::dev_backend::add_logs_area},
    {"stt", &tulor::dev_backend::add_stt_area},
    {"back end services", &tulor::dev_backend::add_backend_services_area},
    {"crash reports", &tulor::dev_backend::add_crash_area},
    {"requests received", &tulor::dev_backend::add_requests_area},
};

// The path of the configured realm address ("/realms/tulor"), served on this server.
std::string realm_path() {
  const std::string realm = tulor::build::kKeycloakRealmUrl;
  const auto scheme = realm.find("://");
  const auto slash = realm.find('/', scheme == std::string::npos ? 0 : scheme + 3);
  return slash == std::string::npos ? "/realms/tulor" : realm.substr(slash);
}

int usage() {
  std::cerr << "usage: dev_backend --port N\n";
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  long port = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0 && i + 1 < argc) {
      char* end = nullptr;
      port = std::strtol(argv[++i], &end, 10);
      if (!end || *end != '\0' || port < 0 || port > 65535) return usage();
    } else {
      return usage();
    }
  }
  if (port < 0) return usage();

  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);  // before the server's thread starts, so it inherits it

  try {
    tulor::fakes::HttpServer server(static_cast<std::uint16_t>(port));
    tulor::dev_backend::DevBackend backend{server, server.base_url(), server.base_url() + realm_path()};
    std::cout << "dev_backend listening on " << backend.base_url << "\n";
    for (const auto& area : kAreas) {
      std::cout << "area " << area.name << ":\n";
      area.add(backend);
    }
    std::cout.flush();
    int sig = 0;
    sigwait(&set, &sig);
    std::cout << "dev_backend: stopping\n";
    server.stop();
  } catch (const std::exception& e) {
    std::cerr << "dev_backend: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
