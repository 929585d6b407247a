// A scripted message exchange in place of the socket, and builders of response messages.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "driver/requests/request_channel.hpp"
#include "driver/requests/rows.hpp"
#include "driver/requests/rows_registry.hpp"
#include "driver/requests/statement.hpp"
#include "driver/session/connection.hpp"
#include "driver/core/wire.hpp"
#include "unit/wire/wire_fixtures.hpp"

namespace vellamar::driver::testing {

// Replies in order; each reply may look at the message it answers. Everything sent is kept.
class ScriptedChannel : public RequestChannel {
public:
    using Reply = std::function<Result<ExchangeReply>(const Bytes& sent)>;

    // A scripted response answers a Continue as a Continue reply, as the gateway does.
    void reply(Bytes message) {
        // The closure owns the message and changes only a copy of it, so the scripted bytes stay
        // as given.
        replies.push_back([m = std::move(message)](const Bytes& sent) -> Result<ExchangeReply> {
            Bytes answer = m;
            // Byte 2 holds the message kind. Only a Start is changed, and only in answer to a
            // Continue; the length checks leave short messages alone, including the empty one
            // passed by receive().
            if (sent.size() > 2 && sent[2] == msgkind::Continue && answer.size() > 2 && answer[2] == msgkind::Start)
                answer[2] = msgkind::Continue;
            return ExchangeReply{std::make_shared<const Bytes>(std::move(answer)), false};
        });
    }
    // The function's reply is passed on as it is, without the adjustment made by reply().
    void replyWith(Reply r) { replies.push_back(std::move(r)); }

    Result<ExchangeReply> sendAndReceive(const Bytes& message, const Context*, bool abortable) override {
        // Recorded before looking for a reply, so tests also see messages that had no answer
        // scripted.
        sent.push_back(message);
        abortables.push_back(abortable);
        if (replies.empty()) return fail(Error::fromText("no reply scripted"));
        // The reply leaves the queue before it runs, so a callback may add further replies itself.
        auto r = std::move(replies.front());
        replies.pop_front();
        return r(message);
    }
    // Only records the message. No scripted reply is used up, so the next receive() still finds
    // it.
    Status send(std::span<const uint8_t> message) override {
        sent.emplace_back(message.begin(), message.end());
        return {};
    }
    Result<SharedBytes> receive() override {
        if (replies.empty()) return fail(Error::fromText("no reply scripted"));
        auto r = std::move(replies.front());
        replies.pop_front();
        // Takes from the same queue as sendAndReceive, so replies are used in the order they were
        // scripted. There is no message to answer, so the callback gets an empty one.
        auto x = r({});
        if (!x) return fail(x.error());
        return x->message;
    }

    // Aborts are answered by `abortReply` (a failure parcel when none is set) and counted.
    Result<SharedBytes> abort(bool duringUpload) override {
        aborts.push_back(duringUpload);
        // The reply is copied and stays set, so each further abort gets the same one. The queue of
        // replies is not touched.
        if (abortReply) return std::make_shared<const Bytes>(*abortReply);
        return fail(Error::fromText("no abort reply scripted"));
    }

    // The request text of a Start message (its PCLINDICREQ parcel), empty when none.
    static std::string requestText(const Bytes& message) {
        auto parcels = getMessageParcels(message);
        if (!parcels) return {};
        for (auto p : *parcels) {
            auto h = readParcelHeader(p);
            if (h && h->cookedFlavor == 69) return std::string(asText(*parcelBody(p)));
        }
        return {};
    }
    static uint8_t kind(const Bytes& message) { return message.size() > 2 ? message[2] : 0; }
    static uint16_t firstFlavor(const Bytes& message) {
        // The first parcel starts at byte 52, high byte first. The mask drops the top bit, which
        // marks a long header, so 0x8045 and 0x0045 both give 69. Shorter messages give 0.
        return message.size() >= 54 ? uint16_t((message[52] << 8 | message[53]) & 0x7FFF) : 0;
    }

    std::deque<Reply> replies;
    std::vector<Bytes> sent;
    std::vector<bool> abortables;
    std::vector<bool> aborts;
    std::optional<Bytes> abortReply;
};

// A response message of the request numbered `req`.
inline Bytes response(uint32_t req, std::initializer_list<Bytes> parcels) {
    // The session number is the same 0x1234 that RequestRig puts on its connection.
    Bytes m = reply(2, 5, 0x1234, parcels);
    auto r = be32(req);
    // The request number fills bytes 32 to 35 of the header.
    std::copy(r.begin(), r.end(), m.begin() + 32);
    return m;
}

inline Bytes success(uint16_t stmt, uint32_t count, uint16_t activity, uint16_t warning = 0, std::string_view msg = "") {
    // The activity and the warning swap places between the two argument lists. Both are plain
    // numbers, so a mix-up would still compile.
    return parcel(8, successBody(stmt, count, warning, activity, msg));
}
inline Bytes failure(uint16_t stmt, uint16_t code, std::string_view msg) { return parcel(9, failureBody(stmt, code, msg)); }
inline Bytes endStatement() { return parcel(11, {}); }
inline Bytes endRequest() { return parcel(12, {}); }
// DataInfo of INTEGER NOT NULL columns.
inline Bytes intColumns(uint16_t n) {
    // The count comes first, then a type and a length for each column: two columns give 2, 496, 4,
    // 496, 4. No column names are included.
    Bytes body = be16(n);
    for (uint16_t i = 0; i < n; ++i) body = cat({body, be16(496), be16(4)});
    return parcel(71, body);
}
// A single zero indicator byte says that the value is not NULL, so this fits a result set of one
// column. The cast keeps the bit pattern of negative values: -7 becomes 0xFFFFFFF9.
inline Bytes intRecord(int32_t v) { return parcel(10, cat({Bytes{0}, be32(uint32_t(v))})); }

struct RequestRig {
    explicit RequestRig(ConParams p = {}) : con(newConnection(std::move(p))) {
        con->m_uSessionNumber = 0x1234;
        // These limits are set by hand because no logon takes place that could supply them. Tests
        // that need smaller messages change them afterwards.
        con->m_config.M_uMaxRequestSizeInBytes = 1000000;
        con->m_config.M_uMaxResponseSizeInBytes = 1000000;
        con->m_config.M_uMaxAvailableBytesInResponseRow = 64768;
        con->m_config.M_sDefaultTransactionSemantics = "T";
    }

    NewRowsResult query(std::string_view sql, const Context& ctx = Context::background()) {
        return newVellamarRows(newVellamarStatement(*con, channel, ctx, sql), ctx, {}, true);
    }
    // Like query, but with values for the parameters of the request.
    NewRowsResult bound(std::string_view sql, std::span<const sqlaccess::Value> values,
                        const Context& ctx = Context::background()) {
        return newVellamarRows(newVellamarStatement(*con, channel, ctx, sql), ctx, values, true);
    }
    Status exec(std::string_view sql) { return executeSessionCommand(*con, channel, Context::background(), sql); }

    std::vector<std::string> sentTexts() const {
        std::vector<std::string> out;
        // A message of kind 5 is listed by its SQL text, the others by kind and first parcel, such
        // as "kind6/4", so one comparison covers the whole exchange.
        for (const auto& m : channel.sent)
            out.push_back(ScriptedChannel::kind(m) == 5 ? ScriptedChannel::requestText(m)
                                                        : "kind" + std::to_string(ScriptedChannel::kind(m)) + "/" +
                                                              std::to_string(ScriptedChannel::firstFlavor(m)));
        return out;
    }

    std::unique_ptr<vellamarConnection> con;
    ScriptedChannel channel;
};

}  // namespace vellamar::driver::testing
