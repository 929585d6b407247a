#include "driver/transport/cert_hook.hpp"

namespace vellamar::driver {

std::function<MaybeError(ConnectThread&)> makeCertCheckHook(const ErrorOrigin*, const TransportParams&) { return {}; }

}  // namespace vellamar::driver
