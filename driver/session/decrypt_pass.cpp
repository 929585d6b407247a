// The reference and the decryption: where the reference stands and the files it names, the HMAC
// that proves the files belong together, the cipher, and the plaintext put in the reference's place.
// What the two files must hold is checked apart (decrypt_pass_files.cpp), and the secret containers
// and property files that carry the values know nothing of either (secret_properties.cpp).
#include "driver/session/decrypt_pass.hpp"

#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>

#include <algorithm>

#include "common/format.hpp"
#include "common/hex_text.hpp"
#include "common/log.hpp"
#include "driver/session/decrypt_pass_internal.hpp"

namespace vellamar::driver {

using decryptpass::checkFiles;
using decryptpass::DecodedFiles;
using decryptpass::driverError;
using decryptpass::splitAll;

namespace {

// The AES block size in bytes, the same for all three key lengths. It is also the required IV
// length, the unit that CBC ciphertext must fill and the largest PKCS5Padding value.
constexpr size_t kAesBlockSize = 16;

// Turns the calling thread's queued OpenSSL errors into one text, oldest first, joined by "; ".
// Reading an error removes it from the queue, so a later failure does not report these again. The
// fixed text covers a call that failed without queuing anything, so the cause is never empty.
std::string openSslErrorText() {
    std::string text;
    while (unsigned long code = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(code, buf, sizeof buf);
        if (!text.empty()) text += "; ";
        text += buf;
    }
    return text.empty() ? std::string("the cipher reported a failure") : text;
}

// HMAC over the ciphertext, the transformation text and the whole DER-encoded parameters, as
// lower-case hexadecimal.
Result<std::string> fileHash(const DecodedFiles& d) {
    // The empty library context and property query select OpenSSL's default provider setup. The
    // fetched object has to be freed on each path, which the next lines do before checking the
    // context.
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return fail(Error::fromText(openSslErrorText()));
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    // The context keeps its own reference to the algorithm, so the local one can go at once, even
    // when creating the context failed.
    EVP_MAC_free(mac);
    if (!ctx) return fail(Error::fromText(openSslErrorText()));
    // Frees the context on every return below, the error returns included.
    struct Free {
        EVP_MAC_CTX* ctx;
        ~Free() { EVP_MAC_CTX_free(ctx); }
    } freeCtx{ctx};
    // Any value other than HmacSHA1 selects SHA256, so the names must have been checked before.
    // The string is not const because the OSSL_PARAM constructor takes a mutable pointer, and it
    // must outlive the EVP_MAC_init call that reads it. Length 0 makes OpenSSL measure the text
    // itself.
    std::string digest = d.mac == "HmacSHA1" ? "SHA1" : "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                                 OSSL_PARAM_construct_end()};
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outLength = 0;
    // The three parts are fed without separators, and their order is part of the file format:
    // another order gives another HMAC and every existing pair of files would be rejected. The
    // chain stops at the first call that fails.
    if (EVP_MAC_init(ctx, d.macKey.data(), d.macKey.size(), params) != 1 ||
        EVP_MAC_update(ctx, d.cipherText.data(), d.cipherText.size()) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(d.transformation.data()), d.transformation.size()) != 1 ||
        EVP_MAC_update(ctx, d.params.data(), d.params.size()) != 1 || EVP_MAC_final(ctx, out, &outLength, sizeof out) != 1)
        return fail(Error::fromText(openSslErrorText()));
    // Two digits per byte: 40 characters for SHA1, 64 for SHA256. DecryptPass compares them as
    // text, so the hash read from the file must be in lower case as well.
    return hexText({out, outLength});
}

// Picks the cipher by elimination: a length other than 16 or 24 means AES-256, and a mode other
// than CBC or CFB means OFB. The caller must therefore have ruled out other values; decrypt checks
// the length itself but takes the mode as it finds it. The returned objects are owned by OpenSSL
// and are not freed.
const EVP_CIPHER* aesCipher(size_t keyLength, std::string_view mode) {
    if (mode == "CBC") return keyLength == 16 ? EVP_aes_128_cbc() : keyLength == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    if (mode == "CFB")
        return keyLength == 16 ? EVP_aes_128_cfb128() : keyLength == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
    return keyLength == 16 ? EVP_aes_128_ofb() : keyLength == 24 ? EVP_aes_192_ofb() : EVP_aes_256_ofb();
}

// The decrypted bytes, padding left in place; the error is the cause of the caller's failure.
Result<SecretBytes> decrypt(const DecodedFiles& d) {
    const size_t keyLength = d.key.size();
    // Checked here because aesCipher would treat any other length as 256 bits and OpenSSL would
    // then read 32 bytes from a shorter key.
    if (keyLength != 16 && keyLength != 24 && keyLength != 32)
        return fail(Error::fromText(formatText("invalid AES key size %v bytes", keyLength)));
    // OpenSSL takes the IV as a bare pointer and reads a full block from it, so a shorter one
    // would be read past its end.
    if (d.iv.size() != kAesBlockSize)
        return fail(Error::fromText(formatText("IV length %v must equal block size %v", d.iv.size(), kAesBlockSize)));
    // Only CBC works on whole blocks; CFB and OFB act as stream ciphers and take any length. A CBC
    // text of 40 bytes fails here, since 40 % 16 is 8.
    if (d.mode == "CBC" && d.cipherText.size() % kAesBlockSize != 0)
        return fail(Error::fromText(
            formatText("ciphertext of %v bytes is not a multiple of the block size %v", d.cipherText.size(), kAesBlockSize)));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return fail(Error::fromText(openSslErrorText()));
    struct Free {
        EVP_CIPHER_CTX* ctx;
        ~Free() { EVP_CIPHER_CTX_free(ctx); }
    } freeCtx{ctx};
    // One block more than the ciphertext, the room OpenSSL asks for when decrypting. With 32 bytes
    // of ciphertext the buffer has 48 and is cut back to the 32 written.
    SecretBytes out(d.cipherText.size() + kAesBlockSize);
    int n = 0;
    int tail = 0;
    // Padding is switched off after the cipher is set and before any data is processed, so OpenSSL
    // neither checks nor strips it. DecryptPass does that, because the transformation may name no
    // PKCS5Padding at all.
    if (EVP_DecryptInit_ex(ctx, aesCipher(keyLength, d.mode), nullptr, d.key.data(), d.iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_DecryptUpdate(ctx, out.data(), &n, d.cipherText.data(), static_cast<int>(d.cipherText.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) != 1)
        return fail(Error::fromText(openSslErrorText()));
    out.truncate(static_cast<size_t>(n) + static_cast<size_t>(tail));
    return out;
}

}  // namespace

// ---- The reference ----------------------------------------------------------------------------

Result<std::optional<EncryptedPasswordReference>> parseEncryptedPasswordReference(const ErrorOrigin& con, std::string_view input,
                                                                                  bool matchEntireString) {
    // Three outcomes must be kept apart by the caller: an error for a malformed reference, a
    // success holding an empty optional when the prefix is absent, and a success holding the
    // parsed reference. An ordinary password therefore passes through without any of the checks
    // below.
    const bool debug = con.errorLogBits().debug();
    const size_t begin = input.find(kEncryptedPasswordPrefix);
    if (begin == std::string_view::npos) {
        if (debug) debugLog("DecryptPass: input string does not contain encrypted password prefix ENCRYPTED_PASSWORD(");
        return std::optional<EncryptedPasswordReference>{};
    }
    const size_t innerBegin = begin + kEncryptedPasswordPrefix.size();
    // The first suffix after the prefix closes the reference, so a file name cannot contain the
    // suffix. Only the first reference in the input is looked at; a second one stays as plain
    // text.
    const size_t close = input.find(kEncryptedPasswordSuffix, innerBegin);
    if (close == std::string_view::npos)
        return fail(driverError(con, formatText("Encrypted password string contains prefix %v but is missing suffix %v",
                                              kEncryptedPasswordPrefix, kEncryptedPasswordSuffix)));
    const size_t end = close + kEncryptedPasswordSuffix.size();
    // begin counts the leading characters and input.size() - end the trailing ones: with "abc"
    // before the reference and "de" after it, the message reports 3 and 2.
    if (matchEntireString && (begin > 0 || end < input.size()))
        return fail(driverError(
            con, formatText("The password must consist solely of an encrypted password string, but it contains %v leading "
                          "character(s) and %v trailing character(s) outside the encrypted password string",
                          begin, input.size() - end)));
    // A comma always separates, so a path containing one yields more than two names and is
    // refused.
    const auto names = splitAll(input.substr(innerBegin, close - innerBegin), ',');
    if (names.size() != 2)
        return fail(driverError(
            con, formatText("The encrypted password string contains %v resource name(s), but must contain 2 resource names",
                          names.size())));
    const std::string_view keyName = names[0];
    const std::string_view passwordName = names[1];
    // The order of the checks decides which message a bad name gets: whitespace, then missing,
    // then the file: prefix, each time the key name before the password name.
    if (hasOuterUnicodeSpace(keyName))
        return fail(driverError(
            con,
            "The first argument of the encrypted password string (the password encryption key resource name) contains "
            "non-permitted whitespace"));
    if (hasOuterUnicodeSpace(passwordName))
        return fail(
            driverError(con,
                        "The second argument of the encrypted password string (the encrypted password resource name) contains "
                        "non-permitted whitespace"));
    if (keyName.empty())
        return fail(driverError(
            con, "The first argument of the encrypted password string (the password encryption key resource name) is missing"));
    if (passwordName.empty())
        return fail(driverError(
            con, "The second argument of the encrypted password string (the encrypted password resource name) is missing"));
    if (debug)
        debugLog(std::string("DecryptPass: sPasswordEncryptionKeyResourceName=")
                     .append(keyName)
                     .append(" sEncryptedPasswordResourceName=")
                     .append(passwordName));
    constexpr std::string_view kFileScheme = "file:";
    if (!keyName.starts_with(kFileScheme))
        return fail(driverError(
            con,
            "The first argument of the encrypted password string (the password encryption key resource name) does not "
            "start with the required prefix file:"));
    if (!passwordName.starts_with(kFileScheme))
        return fail(driverError(
            con,
            "The second argument of the encrypted password string (the encrypted password resource name) does not start "
            "with the required prefix file:"));
    // begin and end are offsets into the input, with end one past the suffix, so that DecryptPass
    // can cut the reference out. The paths are copies without the scheme: "file:a" becomes "a".
    EncryptedPasswordReference ref;
    ref.begin = begin;
    ref.end = end;
    ref.keyFilePath = std::string(keyName.substr(kFileScheme.size()));
    ref.passwordFilePath = std::string(passwordName.substr(kFileScheme.size()));
    if (debug)
        debugLog("DecryptPass: sPasswordEncryptionKeyFileName=" + ref.keyFilePath +
                 " sEncryptedPasswordFileName=" + ref.passwordFilePath);
    return std::optional<EncryptedPasswordReference>{std::move(ref)};
}
Result<SecretBytes> DecryptPass(const ErrorOrigin& con, std::string_view input, bool matchEntireString) {
    const LogBits log = con.errorLogBits();
    auto leave = traceEnterLeave(log.trace(), "DecryptPass", [&con] { return con.debugText(); });
    if (log.debug()) debugLog(formatText("DecryptPass: bMatchEntireString=%v len(sInput)=%v", matchEntireString, input.size()));

    auto ref = parseEncryptedPasswordReference(con, input, matchEntireString);
    if (!ref) return fail(ref.error());
    // Without a reference the input itself is the result, and no file is opened.
    if (!*ref) return SecretBytes(input);
    const std::string& keyPath = (*ref)->keyFilePath;
    const std::string& passwordPath = (*ref)->passwordFilePath;

    auto keyFile = loadPropertiesFile(con, keyPath);
    if (!keyFile) return fail(keyFile.error());
    auto passwordFile = loadPropertiesFile(con, passwordPath);
    if (!passwordFile) return fail(passwordFile.error());
    auto files = checkFiles(con, *keyFile, keyPath, *passwordFile, passwordPath);
    if (!files) return fail(files.error());
    const DecodedFiles& d = *files;
    // Key, IV, ciphertext and hash appear in the log by length only.
    if (log.debug())
        debugLog(formatText(
            "DecryptPass: sPassKey_Transformation=%v sPassKey_Algorithm=%v len(abyKey)=%v sPassKey_Mac=%v len(abyMacKey)=%v "
            "len(abyCipherText)=%v len(abyIV)=%v len(sEncPass_HashHexDigits)=%v",
            d.transformation, d.algorithm, d.key.size(), d.mac, d.macKey.size(), d.cipherText.size(), d.iv.size(),
            d.hash.size()));

    // The hash is checked before anything is decrypted, so files that do not belong together end
    // in the mismatch message and not in a misleading cipher or padding error.
    auto hash = fileHash(d);
    if (!hash) return fail(driverError(con, formatText("Unable to decrypt password file %v", passwordPath), hash.error()));
    // Compared in constant time; only the length, which is no secret, may end the comparison early.
    const bool hashMatches = hash->size() == d.hash.size() && CRYPTO_memcmp(hash->data(), d.hash.data(), d.hash.size()) == 0;
    if (!hashMatches)
        return fail(
            driverError(con, "Hash mismatch indicates possible tampering with file " + keyPath + " and/or file " + passwordPath));

    auto plain = decrypt(d);
    if (!plain) return fail(driverError(con, formatText("Unable to decrypt password file %v", passwordPath), plain.error()));
    if (d.padding == "PKCS5Padding") {
        // The padding goes as the transformation says, so that a password without a terminating
        // zero byte does not keep the padding bytes.
        const size_t n = plain->size();
        // The last byte gives the number of padding bytes, each holding that same number. Six
        // password bytes in one block are followed by ten bytes of value 10, so n = 16, pad = 10
        // and 6 bytes remain. Empty plaintext gives pad 0, which is refused.
        const uint8_t pad = n ? plain->data()[n - 1] : 0;
        // The pad <= n test comes before the loop because it keeps the index n - 1 - i from
        // wrapping below zero.
        bool valid = pad >= 1 && pad <= kAesBlockSize && pad <= n;
        for (size_t i = 0; valid && i < pad; ++i) valid = plain->data()[n - 1 - i] == pad;
        if (!valid)
            return fail(driverError(con, formatText("Unable to decrypt password file %v", passwordPath),
                                    Error::fromText("the decrypted bytes do not end in PKCS5Padding")));
        plain->truncate(n - pad);
    }
    // The password ends at the first zero byte, or at the end of the plaintext if there is none.
    // This must follow the padding check, which needs the untouched tail. A password can therefore
    // not contain a zero byte itself.
    const auto zero = std::find(plain->data(), plain->data() + plain->size(), uint8_t{0});
    plain->truncate(static_cast<size_t>(zero - plain->data()));

    // Both views point into the input. With matchEntireString both are empty; otherwise "abc", the
    // reference and "de" become "abc", the password and "de".
    const std::string_view before = input.substr(0, (*ref)->begin);
    const std::string_view after = input.substr((*ref)->end);
    // Sized exactly for the three parts up front, so the copies below fill it completely and the
    // secret is never moved by a growing buffer.
    SecretBytes out(before.size() + plain->size() + after.size());
    uint8_t* p = out.data();
    if (!before.empty()) p = std::copy(before.begin(), before.end(), p);
    if (!plain->empty()) p = std::copy(plain->data(), plain->data() + plain->size(), p);
    if (!after.empty()) std::copy(after.begin(), after.end(), p);
    if (log.debug()) debugLog(formatText("DecryptPass: len(sPlaintext)=%v len(sOutput)=%v", plain->size(), out.size()));
    return out;
}

}  // namespace vellamar::driver
