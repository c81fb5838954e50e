#include "platform/shell/shell.hpp"

#include <atomic>

namespace tulor::shell {

namespace {
std::atomic<Shell*> g_current{nullptr};
}

Shell* current() { return g_current.load(); }
void set_current(Shell* s) { g_current.store(s); }

}  // namespace tulor::shell
