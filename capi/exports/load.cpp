// Loading the library starts its runtime on a thread of its own; the host's load call does not
// wait for it, every export does.
#include "capi/startup.hpp"

namespace {
[[gnu::constructor]] void startRuntimeOnLoad() { vellamar::capi::launchStartup(); }
}  // namespace
