// The gateway's half of key set-up and message protection, for the emulator.
//
// Written on OpenSSL from the protocol alone, without the driver's security code, so that a
// misreading on one side shows up as a failure instead of being mirrored on both.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "common/bytes.hpp"
#include "common/error.hpp"

namespace vellamar::gateway {

// One quality of protection as the gateway selects it in its QOP parcel.
struct SecurityQop {
    uint8_t digest = 6;      // 4 SHA-1, 6 SHA-256, 7 SHA-512
    uint16_t keySize = 128;  // bits
    uint8_t mode = 5;        // 1 CBC, 3 ECB, 4 OFB, 5 GCM, 7 CTR, 8 AEADGCM, 9 GCM96
};

// What the gateway learns from a client's first token.
struct ClientHello {
    uint32_t capabilities = 0;
    uint8_t majorVersion = 0;
    Bytes cipherSuites;
    Bytes mechanismOid;  // DER content octets of the trailer's first element
};

// Reads header, init message, cipher suites and trailer of a client's first key-exchange token.
Result<ClientHello> readClientHello(std::span<const uint8_t> token);
// Reads the client's answer to the key token: its header (either version) and public key.
Result<Bytes> readClientKeyToken(std::span<const uint8_t> token);

class SecurityServer {
public:
    using Random = std::function<bool(std::span<uint8_t>)>;

    // `capabilities`: 0x01 sequence numbers and hash keys, 0x04 QOP parcel, 0x10 TLV messages.
    SecurityServer(uint32_t capabilities, std::vector<SecurityQop> qops, Random random = {});

    // Asks the client to confirm the key with one more round (VerifyDHKeyFlag in the init message).
    void requireKeyVerification(bool on) { m_verifyKey = on; }
    ~SecurityServer();
    SecurityServer(const SecurityServer&) = delete;
    SecurityServer& operator=(const SecurityServer&) = delete;

    // Header, init message, P, G, the gateway's public key and the QOP parcel.
    Result<Bytes> keyExchangeToken();
    // Derives every QOP's keys from the client's public key; sequence numbers start at 1.
    Status acceptClientPublicKey(std::span<const uint8_t> clientPublicKey);

    Result<Bytes> wrap(bool confidential, uint8_t qopIndex, std::span<const uint8_t> message);
    // Refuses anything that does not verify, or that carries another than the next sequence number.
    Result<Bytes> unwrap(std::span<const uint8_t> token);

    uint64_t sendSequence() const { return m_sendSeq; }
    uint64_t receiveSequence() const { return m_recvSeq; }

private:
    struct Keys;
    Result<Bytes> wrapTlv(bool confidential, uint8_t qopIndex, std::span<const uint8_t> message);
    Result<Bytes> wrapOld(bool confidential, uint8_t qopIndex, std::span<const uint8_t> message);
    Result<Bytes> unwrapTlv(std::span<const uint8_t> token);
    Result<Bytes> unwrapOld(std::span<const uint8_t> token);
    Status checkSequence(uint64_t received);

    uint32_t m_capabilities;
    std::vector<SecurityQop> m_qops;
    Random m_random;
    bool m_verifyKey = false;
    Bytes m_privateKey;
    Bytes m_publicKey;
    std::vector<Keys> m_keys;
    uint64_t m_sendSeq = 0;
    uint64_t m_recvSeq = 0;
};

}  // namespace vellamar::gateway
