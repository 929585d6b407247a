#include "driver/requests/connection_channel.hpp"

#include "driver/session/connection.hpp"

namespace vellamar::driver {

namespace {

Error noExchange(const vellamarConnection& con) {
    return makeDriverError(&con, std::nullopt, "The message exchange is not available in this build");
}

}  // namespace

Result<ExchangeReply> ConnectionChannel::sendAndReceive(const Bytes&, const Context*, bool) { return fail(noExchange(con_)); }
Status ConnectionChannel::send(const Bytes&) { return fail(noExchange(con_)); }
Result<SharedBytes> ConnectionChannel::receive() { return fail(noExchange(con_)); }

}  // namespace vellamar::driver
