// Runs a request whose responses are arbitrary bytes: the Start response and every Continue and
// Cancel reply come from the input, each as a 2-byte length and that many bytes. Response
// processing, the row cursor and result-set stepping may fail, but never crash, over-read or loop.
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <vector>

#include "driver/requests/request_channel.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/connection.hpp"

using namespace vellamar;
using namespace vellamar::driver;

namespace {

class FuzzChannel : public RequestChannel {
public:
    std::deque<Bytes> replies;
    Result<ExchangeReply> sendAndReceive(const Bytes&, const Context*, bool) override {
        if (replies.empty()) return fail(Error::fromText("no more replies"));
        auto m = std::make_shared<const Bytes>(std::move(replies.front()));
        replies.pop_front();
        return ExchangeReply{m, false};
    }
    Status send(std::span<const uint8_t>) override { return {}; }
    Result<SharedBytes> receive() override { return fail(Error::fromText("no receive")); }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static vellamarConnection* con = [] {
        ConParams p;
        p.M_sHostName = "fuzz";
        p.M_bFakeResultSets = false;
        auto* c = new vellamarConnection(p);
        c->m_config.M_uMaxResponseSizeInBytes = 65000;
        return c;
    }();
    FuzzChannel channel;
    ByteReader r(std::span<const uint8_t>(data, size));
    while (!r.atEnd()) {
        auto n = r.u16();
        if (!n) break;
        auto b = r.bytes(std::min<size_t>(*n, r.remaining()));
        channel.replies.emplace_back(b->begin(), b->end());
    }
    auto stmt = newVellamarStatement(*con, channel, Context::background(), "SELECT 1");
    auto out = newVellamarRows(stmt, Context::background(), {}, true);
    if (!out.rows || out.err) return 0;
    std::vector<sqlaccess::Value> slots(64);
    // Every step consumes a parcel or a reply, so the input bounds the loop; the count is a guard.
    for (int steps = 0; steps < 100000; ++steps) {
        auto cols = out.rows->columns();
        auto row = out.rows->readRow(std::span(slots).first(std::min(cols.size(), slots.size())));
        if (row && *row) continue;
        auto more = out.rows->advanceResultSet();
        if (!more || !*more) break;
    }
    (void)out.rows->close();
    return 0;
}
