// What a message handler of the emulator sees of one client connection, and what it answers.
//
// The gateway reads each message whole, unprotects it when its class byte says it is protected
// and the session has an unwrap hook, and hands it to the handler registered for its kind.
// Handlers live in files of their own (config, logon, requests) and keep whatever else they need
// in `state`.
#pragma once

#include <any>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "testing/gateway/messages.hpp"

namespace vellamar::gateway {

struct Session {
    int connection = 0;  // 1 for the first connection the gateway accepted
    bool tls = false;
    uint32_t sessionNumber = 0;  // set by the logon handlers once a session is assigned
    std::vector<uint32_t> requestNumbers;  // of every message received, in order
    bool loggedOn = false;
    bool inTransaction = false;  // sent as bit 0 of header byte 5
    // Protection hooks, set once keys exist: the token of bytes 24 onward, both ways.
    std::function<Result<Bytes>(std::span<const uint8_t> token)> unwrap;
    std::function<Result<Bytes>(bool confidential, std::span<const uint8_t> plain)> wrap;
    // State that handlers keep between messages, by a name of their choosing.
    std::map<std::string, std::any> state;
};

// One reply message as pieces sent back to back. A piece that the handler keeps for many replies
// (a framed block of an export) is shared, not copied, and goes out from where it lies.
struct Reply {
    Reply() = default;
    Reply(Bytes whole) { pieces.push_back(std::make_shared<const Bytes>(std::move(whole))); }
    std::vector<std::shared_ptr<const Bytes>> pieces;

    size_t size() const {
        size_t n = 0;
        for (const auto& p : pieces) n += p->size();
        return n;
    }
    // The message in one buffer, for whoever needs it whole.
    Bytes joined() const {
        Bytes out;
        out.reserve(size());
        for (const auto& p : pieces) out.insert(out.end(), p->begin(), p->end());
        return out;
    }
};

// What the gateway does after a message.
struct Action {
    std::vector<Reply> replies;  // whole messages, sent in order (each framed on TLS)
    std::chrono::milliseconds delay{0};  // before the first reply
    bool close = false;  // end the connection after the replies
    bool reset = false;  // end it with a reset instead (replies are not sent)
};

using Handler = std::function<Action(Session& session, const Bytes& message)>;

// Protects bytes 24 onward of a reply with the session's wrap hook (bit 7 of byte 1 set, lengths
// fixed); the reply unchanged when the session has no hook.
Result<Bytes> protectReply(const Session& session, Bytes message, bool confidential);

}  // namespace vellamar::gateway
