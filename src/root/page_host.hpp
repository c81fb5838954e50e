#pragma once
// The application's side of the shell's pages: the embedded files with the configured policy, every
// call of a page to the bridge's router, links by the configured pattern.
#include <memory>

#include "bridge/bridge.hpp"
#include "platform/shell/page_host.hpp"

namespace tulor::root {

/// Without a router, calls are refused as unknown commands.
std::shared_ptr<shell::PageHost> make_page_host(bridge::Router router);

}  // namespace tulor::root
