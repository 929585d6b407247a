// Runs a request with a deferred LOB and a file named in its text, whose every reply is made from
// the input: each a 2-byte length and that many bytes of parcels behind a message header. The
// first byte chooses the server's limits and whether the request is cancelled after the first
// exchange. Uploads of LOBs and files may fail, but never crash, over-read, loop or send a file
// the request did not name.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <deque>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "driver/requests/request_channel.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"

using namespace vellamar;
using namespace vellamar::driver;

namespace {

constexpr const char* kFileName = "elicit_fuzz_input.txt";

class FuzzChannel : public RequestChannel {
public:
    std::deque<Bytes> replies;
    std::function<void()> onExchange;
    Result<ExchangeReply> sendAndReceive(const Bytes&, const Context*, bool) override {
        if (onExchange) onExchange();
        auto m = next();
        if (!m) return fail(m.error());
        return ExchangeReply{*m, false};
    }
    Status send(std::span<const uint8_t>) override { return {}; }
    Result<SharedBytes> receive() override { return next(); }
    Result<SharedBytes> abort(bool) override { return next(); }

private:
    Result<SharedBytes> next() {
        if (replies.empty()) return fail(Error::fromText("no more replies"));
        std::vector<Bytes> body{std::move(replies.front())};
        replies.pop_front();
        return std::make_shared<const Bytes>(makeMessage(2, 5, 1, 0, 1, 191, body));
    }
};

uint32_t limitOf(unsigned choice) {
    static constexpr uint32_t kLimits[] = {0, 100, 101, 65100};
    return kLimits[choice & 3];
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const bool fileMade = [] {
        if (FILE* f = std::fopen(kFileName, "wb")) {
            for (int i = 0; i < 300; ++i) std::fputc('a' + i % 26, f);
            std::fclose(f);
        }
        return true;
    }();
    (void)fileMade;
    if (size == 0) return 0;
    const uint8_t flags = data[0];
    ByteReader r(std::span<const uint8_t>(data + 1, size - 1));

    ConParams p;
    p.M_sHostName = "fuzz";
    p.M_bFakeResultSets = false;
    vellamarConnection con(p);
    con.m_config.M_uMultipartParcelAndLOBSupport = flags & 1;
    con.m_config.M_uSIPRequestSupport = (flags >> 1) & 1;
    con.m_config.M_uMaxUsingDataSizeInBytes = limitOf(flags >> 2);
    con.m_config.M_uMaxRequestSizeInBytes = limitOf(flags >> 4) == 0 ? 1000000 : limitOf(flags >> 4);
    con.m_config.M_uMaxResponseSizeInBytes = 65000;

    FuzzChannel channel;
    while (!r.atEnd()) {
        auto n = r.u16();
        if (!n) break;
        auto b = r.bytes(std::min<size_t>(*n, r.remaining()));
        channel.replies.emplace_back(b->begin(), b->end());
    }
    auto [ctx, cancel] = Context::withCancel(Context::background());
    if (flags & 0x40) channel.onExchange = cancel;
    std::vector<sqlaccess::Value> row{int32_t{1}, std::string(40000, 'x')};
    auto stmt = newVellamarStatement(con, channel, ctx, std::string("INSERT INTO t VALUES (?, ?) /*elicit file=") + kFileName + "*/");
    auto out = newVellamarRows(stmt, ctx, row, true);
    if (out.rows) (void)out.rows->close();
    cancel();
    return 0;
}
