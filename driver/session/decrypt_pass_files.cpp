// The checks of the key file and of the encrypted password file, and the decoders of their values.
// Apart from the decryption because they are one long list of texts in a fixed order, the first
// failing check deciding the message; the decryption reads only what they hand over.
#include <string>

#include "common/format.hpp"
#include "driver/session/decrypt_pass_internal.hpp"

namespace vellamar::driver {

namespace decryptpass {

namespace {

// The key file's cipher settings and keys.
Status readKeyFile(const ErrorOrigin& con, const Properties& keyFile, const std::string& keyPath, DecodedFiles& d) {
    // get() gives the empty text for an absent key, so one empty test covers both a file without
    // the line and a line such as "algorithm=" with nothing after it. The same holds for the other
    // values read from either file.
    d.algorithm = keyFile.get("algorithm");
    if (d.algorithm.empty())
        return fail(driverError(con, formatText("Password encryption key file %v is missing an algorithm", keyPath)));
    if (d.algorithm != "AES")
        return fail(
            driverError(con, formatText("Password encryption key file %v contains invalid algorithm %v", keyPath, d.algorithm)));
    d.transformation = keyFile.get("transformation");
    if (d.transformation.empty())
        return fail(driverError(con, formatText("Password encryption key file %v is missing a transformation", keyPath)));
    // splitAll keeps empty parts, so "AES/CBC" gives two parts and fails here, while
    // "AES//NoPadding" gives three and fails at the mode check with an empty mode.
    const auto parts = splitAll(d.transformation, '/');
    if (parts.size() != 3)
        return fail(driverError(
            con, formatText("Password encryption key file %v contains invalid transformation %v", keyPath, d.transformation)));
    // The algorithm is named twice in the file and both must agree letter for letter: with
    // algorithm "AES", a transformation of "aes/CBC/NoPadding" ends here.
    if (parts[0] != d.algorithm)
        return fail(
            driverError(con, formatText("Password encryption key file %v algorithm %v differs from transformation algorithm %v",
                                      keyPath, d.algorithm, parts[0])));
    d.mode = std::string(parts[1]);
    d.padding = std::string(parts[2]);
    if (d.mode != "CBC" && d.mode != "CFB" && d.mode != "OFB")
        return fail(driverError(con, formatText("Password encryption key file %v contains invalid mode %v", keyPath, d.mode)));
    if (d.padding != "NoPadding" && d.padding != "PKCS5Padding")
        return fail(
            driverError(con, formatText("Password encryption key file %v contains invalid padding %v", keyPath, d.padding)));

    const std::string& keyHex = keyFile.get("key");
    if (keyHex.empty()) return fail(driverError(con, formatText("Password encryption key file %v is missing a key", keyPath)));
    // An error text of decodeHex gives a position or the odd length, never a digit, so it can be
    // repeated in the message and passed on as the cause without showing key material.
    auto key = decodeHex(keyHex);
    if (!key)
        return fail(
            driverError(con, formatText("Password encryption key file %v contains an invalid key: %v", keyPath, key.error().text()),
                        key.error()));
    d.key = std::move(*key);
    // No empty test comes before this decoding: a missing mackey decodes to zero bytes without an
    // error, and the macKey->empty() test below turns it down.
    auto macKey = decodeHex(keyFile.get("mackey"));
    if (!macKey)
        return fail(driverError(
            con, formatText("Password encryption key file %v contains an invalid mackey: %v", keyPath, macKey.error().text()),
            macKey.error()));
    // An HMAC under an empty key proves nothing about who wrote the file.
    if (macKey->empty()) return fail(driverError(con, formatText("Password encryption key file %v is missing a mackey", keyPath)));
    d.macKey = std::move(*macKey);
    d.mac = keyFile.get("mac");
    if (d.mac.empty()) return fail(driverError(con, formatText("Password encryption key file %v is missing a mac", keyPath)));
    if (d.mac != "HmacSHA1" && d.mac != "HmacSHA256")
        return fail(driverError(con, formatText("Password encryption key file %v contains invalid mac %v", keyPath, d.mac)));
    return {};
}

// The password file's ciphertext, IV and hash.
Status readPasswordFile(const ErrorOrigin& con, const Properties& passwordFile, const std::string& passwordPath,
                        DecodedFiles& d) {
    const std::string& passwordHex = passwordFile.get("password");
    if (passwordHex.empty())
        return fail(driverError(con, formatText("Encrypted password file %v is missing a password", passwordPath)));
    auto cipherText = decodeHex(passwordHex);
    if (!cipherText)
        return fail(driverError(
            con, formatText("Encrypted password file %v contains an invalid password: %v", passwordPath, cipherText.error().text()),
            cipherText.error()));
    d.cipherText = std::move(*cipherText);
    const std::string& paramsHex = passwordFile.get("params");
    if (paramsHex.empty()) return fail(driverError(con, formatText("Encrypted password file %v is missing params", passwordPath)));
    auto params = decodeHex(paramsHex);
    if (!params)
        return fail(driverError(
            con,
            formatText("Encrypted password file %v contains invalid hex-encoded params: %v", passwordPath, params.error().text()),
            params.error()));
    // The bytes must be in d before the IV is read, because readDerOctetString returns a view into
    // the bytes it is given and d.iv has to point into the block that d owns. For params "0410"
    // followed by 32 digits the block has 18 bytes, and d.iv is the 16 of them from offset 2.
    d.params = std::move(*params);
    auto iv = readDerOctetString(d.params.bytes());
    if (!iv)
        return fail(driverError(
            con, formatText("Encrypted password file %v contains invalid ASN1-encoded params: %v", passwordPath, iv.error().text()),
            iv.error()));
    d.iv = *iv;
    // The hash is handed over as the text in the file; only its presence is checked here.
    d.hash = passwordFile.get("hash");
    if (d.hash.empty()) return fail(driverError(con, formatText("Encrypted password file %v is missing hash", passwordPath)));
    return {};
}

}  // namespace

// Versions and match values of both files are settled before any key is decoded, and the key file
// is finished before the ciphertext is read. A key file with a bad mode beside a password file
// without a hash is therefore reported for its mode; moving a check changes which message the user
// sees.
Result<DecodedFiles> checkFiles(const ErrorOrigin& con, const Properties& keyFile, const std::string& keyPath,
                                const Properties& passwordFile, const std::string& passwordPath) {
    const std::string& keyVersion = keyFile.get("version");
    const std::string& passwordVersion = passwordFile.get("version");
    if (keyVersion.empty())
        return fail(driverError(con, formatText("Password encryption key file %v is missing a version value", keyPath)));
    if (passwordVersion.empty())
        return fail(driverError(con, formatText("Encrypted password file %v is missing a version value", passwordPath)));
    // Versions are compared as text, so "01" and "1.0" are as unexpected as "2".
    if (keyVersion != "1")
        return fail(
            driverError(con, formatText("Password encryption key file %v contains unexpected version %v", keyPath, keyVersion)));
    if (passwordVersion != "1")
        return fail(driverError(
            con, formatText("Encrypted password file %v contains unexpected version %v", passwordPath, passwordVersion)));

    const std::string& keyMatch = keyFile.get("match");
    const std::string& passwordMatch = passwordFile.get("match");
    if (keyMatch.empty())
        return fail(driverError(con, formatText("Password encryption key file %v is missing a match value", keyPath)));
    if (passwordMatch.empty())
        return fail(driverError(con, formatText("Encrypted password file %v is missing a match value", passwordPath)));
    // Equal match values are what pairs the two files. Both are known to be non-empty by now, so
    // two files that lack the value cannot pass as a pair.
    if (keyMatch != passwordMatch)
        return fail(driverError(
            con, formatText("Password encryption key file %v match value %v differs from encrypted password file %v match value %v",
                          keyPath, keyMatch, passwordPath, passwordMatch)));

    DecodedFiles d;
    // If either step fails, d is destroyed with whatever was decoded so far, and the SecretBytes
    // in it wipe their blocks.
    if (Status st = readKeyFile(con, keyFile, keyPath, d); !st) return fail(st.error());
    if (Status st = readPasswordFile(con, passwordFile, passwordPath, d); !st) return fail(st.error());
    // d.iv survives the move to the caller, since moving SecretBytes hands over the heap block and
    // leaves the bytes where they are.
    return d;
}

}  // namespace decryptpass

// ---- Decoders ---------------------------------------------------------------------------------

Result<SecretBytes> decodeHex(std::string_view hex) {
    // Gives 0 to 15, or -1 for any other character. The -1 must not reach the shift further down,
    // so the whole text is tested before a byte is built.
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // A digit that is wrong is named by its position only: the text may be key material.
    for (size_t i = 0; i < hex.size(); ++i)
        if (digit(hex[i]) < 0) return fail(Error::fromText(formatText("invalid hexadecimal digit at position %v", i + 1)));
    // Digits are tested before the length: "abg" is reported for position 3, "abc" for its odd
    // length. An empty text passes both tests and gives zero bytes, so a caller that needs content
    // must test for it.
    if (hex.size() % 2 != 0) return fail(Error::fromText("odd length hexadecimal text"));
    SecretBytes out(hex.size() / 2);
    // The first digit of a pair is the high half: "4f" gives (4 << 4) | 15 = 79, which is 0x4F.
    for (size_t i = 0; i < out.size(); ++i)
        out.data()[i] = static_cast<uint8_t>((digit(hex[2 * i]) << 4) | digit(hex[2 * i + 1]));
    return out;
}

// The span returned borrows from `der`, so those bytes must outlive it. A length of zero is
// accepted and gives an empty span.
Result<std::span<const uint8_t>> readDerOctetString(std::span<const uint8_t> der) {
    if (der.empty()) return fail(Error::fromText("asn1: data truncated before the tag"));
    if (der[0] != 0x04)
        return fail(Error::fromText(formatText("asn1: tag 0x%02x is not a primitive OCTET STRING (0x04)", unsigned{der[0]})));
    if (der.size() < 2) return fail(Error::fromText("asn1: data truncated before the length"));
    // A value below 0x80 is the length itself: 0x10 means 16 content bytes starting at offset 2.
    // Above 0x80, the low seven bits tell how many length bytes follow.
    size_t length = der[1];
    size_t head = 2;
    if (length == 0x80) return fail(Error::fromText("asn1: indefinite length is not DER"));
    if (length > 0x80) {
        const size_t count = length & 0x7F;
        // Four length bytes describe far more than any parameters; more is not a sane length.
        if (count > 4) return fail(Error::fromText(formatText("asn1: length of %v bytes is too long", count)));
        if (der.size() < head + count) return fail(Error::fromText("asn1: data truncated inside the length"));
        length = 0;
        // The length bytes are big-endian: after 0x82, the bytes 0x01 0x00 give (1 << 8) | 0 =
        // 256.
        for (size_t i = 0; i < count; ++i) length = (length << 8) | der[head + i];
        // DER allows one encoding per length. 0x82 0x00 0x90 fails for its leading zero byte, and
        // 0x81 0x10 fails because 16 fits the short form. At least one length byte is present
        // here, so der[head] can be read.
        if (der[head] == 0 || length < 0x80) return fail(Error::fromText("asn1: length is not minimally encoded"));
        head += count;
    }
    // The tests above keep head within der.size(), so this subtraction cannot wrap; adding head to
    // a length taken from the file could, where size_t has 32 bits.
    if (der.size() - head < length)
        return fail(
            Error::fromText(formatText("asn1: data truncated: %v content bytes announced, %v present", length, der.size() - head)));
    return der.subspan(head, length);
}

}  // namespace vellamar::driver
