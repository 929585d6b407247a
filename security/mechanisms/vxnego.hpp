// The negotiating mechanism VXNEGO: the client prepares every mechanism it may offer (KRB5, LDAP,
// VX2), sends their first tokens in one initial token, and lets the gateway feed, reject or
// select them. Once the selected mechanism is established, protection goes to it.
//
// Every decision is kept in a readable negotiation log that reaches DEBUG lines only and holds
// no token bytes.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/core/credential.hpp"
#include "security/core/mechanism.hpp"
#include "security/mechanisms/vxnego_tokens.hpp"

namespace vellamar::security {

// One record of the negotiation log.
class vxnegoLogRecord {
public:
    void writeNegLog(const negMech& element, bool policyApplied, int negState, int negStateFromPeer,
                     std::chrono::steady_clock::time_point startTime);
    const std::string& String() const { return logRecordBuffer; }

    std::string logRecordBuffer;
};

vxnegoLogRecord newVxnegoLogRecord(const negMech& element, std::string_view callName, int callNumber, int recordNumber,
                                   std::string_view text, bool policyApplied, int negState, int negStateFromPeer,
                                   std::chrono::steady_clock::time_point startTime);

class vxnegoSecContext final : public gssp, public negotiatingContext {
public:
    explicit vxnegoSecContext(VxgssLogger& logger);
    ~vxnegoSecContext() override;

    AcquireCredResult gsspAcquireCred(std::string_view mechName, int64_t credUsage, std::string_view desiredName) override;
    VxgssStatus gsspConfigure() override;
    VxgssStatus gsspDeleteContext() override;
    const mechanismInfo& gsspGetMechInfo() const override { return *m_mechInfo; }
    InitSecContextResult gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> inputToken) override;
    bool gsspIsEstablished() const override { return m_completionStatus == 4; }
    VxgssStatus gsspReleaseCred() override;
    UnwrapResult gsspUnwrap(std::span<const uint8_t> message) override;
    WrapResult gsspWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> message) override;

    // "vxNegoSecContext:0x..."
    std::string String() const;

    // Set-up and names.
    void vxnegoIntProcessNames(std::string_view desiredName);
    VxgssStatus vxnegoIntInitializeData();
    VxgssStatus initMechData();
    void rejectNonSSOmechs();

    // The context of the mechanism the gateway selected; null until then.
    const std::shared_ptr<gssp>& selectedContext() const { return m_selectedCtx; }
    const gssp* negotiatedContext() const override { return m_selectedCtx.get(); }
    const negMechHashTable& clientTable() const { return m_initMechHT; }
    const std::string& negotiationLog() const { return m_logBuffer; }
    const std::string& authId() const { return m_sAuthID; }
    const std::string& userId() const { return m_sUserID; }
    const std::string& profileId() const { return m_sProfileID; }
    bool isSSO() const { return m_bIsSSO; }
    int negState() const { return m_nNegState; }
    int negStateFromPeer() const { return m_nNegStateFromPeer; }
    uint8_t completionStatus() const { return m_completionStatus; }

private:
    struct StepResult {
        VxgssStatus status;
        Bytes output;
    };
    VxgssStatus buildInitToken(std::string_view targetName, Bytes& out);
    StepResult buildRespToken(std::string_view targetName, std::span<const uint8_t> input);
    void formRespMechHT(std::string_view targetName, const negMech& gatewayElement);
    void makeRecord(const negMech& element, std::string_view text, int negState);
    void makeRecord(const negMech& element, std::string_view text) { makeRecord(element, text, m_nNegState); }
    void debugWholeLog(std::string_view heading);
    std::string traceName(std::string_view op) const;

    const mechanismInfo* m_mechInfo;
    VxgssLogger& m_logger;
    confInteg m_cI;
    int m_nTokenNumber = 0;
    uint8_t m_completionStatus = 0;
    std::vector<std::string> m_asMechanisms;
    negTokenInit m_initToken;
    int m_nNegState = vxnego::kNegIncomplete;
    int m_nNegStateFromPeer = vxnego::kNegIncomplete;
    bool m_bIsPolicyApplied = false;
    negMechHashTable m_initMechHT;
    negMechHashTable m_respMechHT;
    std::string m_sAuthID;
    std::string m_sProfileID;
    std::string m_sUserID;
    bool m_bIsSSO = false;
    std::shared_ptr<gssp> m_selectedCtx;
    vlamCred m_vxnegoCred;
    std::chrono::steady_clock::time_point m_startTime;
    std::string m_logBuffer;
    int m_nInitCall = 1;
    int m_nRecordNumber = 0;
    vxnegoLogRecord m_logRecord;
};

std::unique_ptr<gssp> newVxnegoMech(VxgssLogger& logger);

// Makes the factory build VXNEGO contexts; part of the security layer's start-up.
void registerVxnegoMechanism();

}  // namespace vellamar::security
