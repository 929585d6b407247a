// The KRB5 mechanism: Kerberos V5 through the operating system's GSS-API library, loaded once
// per process at run time.
//
// Around the library's own tokens the mechanism adds a 16-byte header in both directions, derives
// the credential from the logon data, and, when the server offers it, sends the logon-data
// properties after the exchange inside a confidential wrapped token.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"
#include "security/core/mechanism.hpp"
#include "security/mechanisms/gss_binding.hpp"

namespace vellamar::security {

// Kerberos V5 mechanism 1.2.840.113554.1.2.2 and the principal-name type 1.2.840.113554.1.2.2.1,
// DER content bytes only.
inline constexpr std::array<uint8_t, 9> krb5Oid = {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x12, 0x01, 0x02, 0x02};
inline constexpr std::array<uint8_t, 10> principalNameOid = {0x2A, 0x86, 0x48, 0x86, 0xF7,
                                                                0x12, 0x01, 0x02, 0x02, 0x01};

inline constexpr size_t kGssV2HeaderSize = 16;

namespace krb5 {
inline constexpr uint8_t kMsgContext = 1;
inline constexpr uint8_t kMsgWrapped = 3;
inline constexpr uint8_t kFirstContextToken = 1;
inline constexpr uint8_t kLaterContextToken = 2;
inline constexpr uint8_t kServerComplete = 4;
inline constexpr uint8_t kLogonDataToken = 5;
inline constexpr uint8_t kWrappedMessage = 255;
inline constexpr uint32_t kCapLogonData = 2;

inline constexpr uint32_t kMinorSuccess = 0x230002BC;
inline constexpr uint32_t kMinorBadHandle = 0xE30002BF;
inline constexpr uint32_t kMinorBadToken = 0xE30002C0;
inline constexpr uint32_t kMinorBadBuffer = 0xE30002C1;
inline constexpr uint32_t kMinorBadParameter = 0xE30002C2;
inline constexpr uint32_t kMinorCredential = 0xE30002CA;
inline constexpr uint32_t kMinorOldVersion = 0xE30002DC;
inline constexpr uint32_t kMinorNoLogonDataCapability = 0xE30002F9;
inline constexpr uint32_t kMinorForbiddenLogonData = 16;
}  // namespace krb5

struct gssV2TokenHeader {
    uint8_t Version = 2;
    uint8_t MsgType = 0;
    uint8_t ByteVar = 0;
    uint8_t ClientOrServer = 0;
    uint32_t MsgLength = 0;
    uint8_t Flags = 0x03;
    uint32_t Capabilities = 0;
    uint32_t ResForExp = 0;  // 24 bits on the wire
};

Bytes gssIntBuildTokenHdr(VxgssLogger& logger, uint8_t msgType, uint8_t byteVar, uint32_t tokenLength,
                          uint32_t capabilities);

struct gssHeaderResult {
    VxgssStatus status;
    gssV2TokenHeader header;
};
gssHeaderResult gssIntRetrieveHeader(VxgssLogger& logger, std::span<const uint8_t> token);

class gssSecContext final : public gssp {
public:
    explicit gssSecContext(const secContextInit& init);
    ~gssSecContext() override;

    AcquireCredResult gsspAcquireCred(std::string_view mechName, int64_t credUsage, std::string_view desiredName) override;
    VxgssStatus gsspConfigure() override;
    VxgssStatus gsspDeleteContext() override;
    const mechanismInfo& gsspGetMechInfo() const override;
    InitSecContextResult gsspInitSecContext(std::string_view targetName, std::span<const uint8_t> inputToken) override;
    bool gsspIsEstablished() const override { return completionStatus == 4; }
    VxgssStatus gsspReleaseCred() override;
    UnwrapResult gsspUnwrap(std::span<const uint8_t> message) override;
    WrapResult gsspWrap(int confReqFlag, uint32_t qopReq, std::span<const uint8_t> message) override;

    // "gssSecContext: 0x..."
    std::string String() const;

    const std::string& pendingLogonData() const { return extraLogdata; }
    uint8_t state() const { return completionStatus; }

private:
    std::string traceName(std::string_view op) const;
    // A later leg's server token: its header and the bytes after it for the library, or the
    // call's whole answer when the token is refused or says that the server has completed.
    std::optional<InitSecContextResult> takeServerToken(std::span<const uint8_t> in,
                                                        std::optional<gssV2TokenHeader>& serverHeader,
                                                        std::span<const uint8_t>& libraryInput);
    // The leg the server opens for the logon data: the pending logon data, protected, is the
    // whole output, and the context is established.
    void sendLogonData(bool libraryTokenEmpty, uint32_t libraryMinor, InitSecContextResult& out);

    const mechanismInfo* mechInfo;
    VxgssLogger* logger;
    confInteg cI;
    uint8_t completionStatus = 0;
    std::string extraLogdata;
    std::optional<vxgssCredId> gssCred;
    std::optional<vxgssCtxId> gssCtx;
};

std::unique_ptr<gssp> newKrb5SecContext(const secContextInit& init);

// Makes the factory build KRB5 contexts; part of the security layer's start-up.
void registerKrb5Mechanism();

}  // namespace vellamar::security
