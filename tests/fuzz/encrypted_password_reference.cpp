// The readers of an encrypted-password reference and of the files it names: the reference in a
// password or logon data, the property file text, hexadecimal values and the DER parameters. Each
// must only ever succeed or fail, never read a file, and a success must be self-consistent.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "driver/session/decrypt_pass.hpp"

using namespace vellamar;
using namespace vellamar::driver;

namespace {

struct QuietOrigin : ErrorOrigin {
    uint32_t errorSessionNumber() const override { return 0; }
    LogBits errorLogBits() const override { return LogBits{}; }
    std::string debugText() const override { return "fuzz"; }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const bool whole = data[0] & 1;
    const std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
    QuietOrigin origin;

    auto ref = parseEncryptedPasswordReference(origin, text, whole);
    if (ref && *ref) {
        const EncryptedPasswordReference& r = **ref;
        if (r.begin >= r.end || r.end > text.size()) __builtin_trap();
        if (text.substr(r.begin, kEncryptedPasswordPrefix.size()) != kEncryptedPasswordPrefix || text[r.end - 1] != ')')
            __builtin_trap();
        if (whole && (r.begin != 0 || r.end != text.size())) __builtin_trap();
        for (const std::string& path : {r.keyFilePath, r.passwordFilePath})
            if (path.find_first_of(",)") != std::string::npos) __builtin_trap();
        if (text.find(kEncryptedPasswordPrefix) != r.begin) __builtin_trap();
    }
    if (ref && !*ref && text.find(kEncryptedPasswordPrefix) != std::string_view::npos) __builtin_trap();

    Properties props = parseProperties(text);
    if (props.size() > text.size() + 1) __builtin_trap();
    if (hasOuterUnicodeSpace(props.get("key")) || props.get("key").size() > text.size()) __builtin_trap();
    if (trimUnicodeSpace(text).size() > text.size()) __builtin_trap();

    auto hex = decodeHex(text);
    if (hex && hex->size() * 2 != text.size()) __builtin_trap();

    const std::span<const uint8_t> der(data + 1, size - 1);
    auto content = readDerOctetString(der);
    if (content && (content->data() < der.data() || content->data() + content->size() > der.data() + der.size()))
        __builtin_trap();
    return 0;
}
