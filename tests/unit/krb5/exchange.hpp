// Drives a client KRB5 context against the emulator's acceptor until both sides are done.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "security/core/mechanism.hpp"
#include "security/mechanisms/krb5.hpp"
#include "testing/gateway/krb5_server.hpp"
#include "unit/security/support.hpp"

namespace vellamar::security::testing {

struct ExchangeOutcome {
    VxgssStatus status;         // the client's last status
    std::string serverError;    // set when the acceptor refused a token
    int clientCalls = 0;
    Bytes firstToken;
    Bytes lastToken;            // the client's last non-empty output
};

inline std::unique_ptr<gssp> newKrb5(VxgssLogger& logger) {
    registerKrb5Mechanism();
    NewSecContextResult made = newSecContext(logger, "KRB5");
    return std::move(made.context);
}

inline ExchangeOutcome runExchange(gssp& client, gateway::Krb5Server& server, std::string_view target) {
    ExchangeOutcome out;
    Bytes input;
    for (int round = 0; round < 8; ++round) {
        InitSecContextResult r = client.gsspInitSecContext(target, input);
        ++out.clientCalls;
        out.status = r.status;
        if (round == 0) out.firstToken = r.output;
        if (!r.output.empty()) out.lastToken = r.output;
        if (r.status.Major != major::kComplete && r.status.Major != major::kContinueNeeded) return out;
        if (r.output.empty()) return out;
        auto reply = server.accept(r.output);
        if (!reply) {
            out.serverError = reply.error().text();
            return out;
        }
        if (r.status.Major == major::kComplete || reply->empty()) return out;
        input = *reply;
    }
    ADD_FAILURE() << "exchange did not settle";
    return out;
}

}  // namespace vellamar::security::testing
