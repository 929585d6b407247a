#include "driver/session/decrypt_pass.hpp"

#include <fcntl.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/format.hpp"
#include "common/hex_text.hpp"
#include "common/log.hpp"

namespace vellamar::driver {

namespace {

// A property file is a few lines; anything bigger is the wrong file (or a device that never ends).
constexpr size_t kMaxPropertiesFileSize = 1 << 20;
constexpr size_t kAesBlockSize = 16;

// ---- Unicode white space (UTF-8) --------------------------------------------------------------

// The UTF-8 forms of the white-space code points above ASCII: U+0085, U+00A0, U+1680,
// U+2000..U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
constexpr std::string_view kWideSpaces[] = {
    "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83",
    "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",
    "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80",
};

bool isAsciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Byte length of the white-space character that `text` begins (or ends) with; 0 for none.
size_t leadingSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.front())) return 1;
    for (std::string_view s : kWideSpaces)
        if (text.starts_with(s)) return s.size();
    return 0;
}

size_t trailingSpace(std::string_view text) {
    if (text.empty()) return 0;
    if (isAsciiSpace(text.back())) return 1;
    for (std::string_view s : kWideSpaces)
        if (text.ends_with(s)) return s.size();
    return 0;
}

// ---- Wiping -----------------------------------------------------------------------------------

void wipeString(std::string& s) {
    if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
    s.clear();
}

// ---- Errors and log lines ---------------------------------------------------------------------

Error driverError(const ErrorOrigin& con, std::string message, const ErrorCause& cause = std::nullopt) {
    return makeDriverError(&con, cause, std::move(message));
}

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

// ---- Files ------------------------------------------------------------------------------------

Result<SecretBytes> readWholeFile(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return fail(Error::fromText(formatText("open %v: %v", path, std::strerror(errno))));
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // The buffer is one byte larger than the file is expected to be, so the end of the file is
    // seen without a second buffer; one that grows meanwhile (or a device) gets the largest
    // accepted size, and the old buffer is wiped when it is replaced.
    struct stat st {};
    size_t expected = kMaxPropertiesFileSize;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode))
        expected = std::min(static_cast<size_t>(st.st_size), kMaxPropertiesFileSize);
    SecretBytes buffer(expected + 1);
    size_t filled = 0;
    for (;;) {
        if (filled == buffer.size()) {
            if (buffer.size() > kMaxPropertiesFileSize)
                return fail(Error::fromText(formatText("read %v: the file is larger than %v bytes", path, kMaxPropertiesFileSize)));
            SecretBytes larger(kMaxPropertiesFileSize + 1);
            std::memcpy(larger.data(), buffer.data(), filled);
            buffer = std::move(larger);
        }
        const ssize_t n = ::read(fd, buffer.data() + filled, buffer.size() - filled);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(Error::fromText(formatText("read %v: %v", path, std::strerror(errno))));
        }
        if (n == 0) break;
        filled += static_cast<size_t>(n);
    }
    buffer.truncate(filled);
    return buffer;
}

// ---- The checks of the two files --------------------------------------------------------------

std::vector<std::string_view> splitAll(std::string_view text, char separator) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    for (;;) {
        const size_t at = text.find(separator, start);
        if (at == std::string_view::npos) {
            parts.push_back(text.substr(start));
            return parts;
        }
        parts.push_back(text.substr(start, at - start));
        start = at + 1;
    }
}

struct DecodedFiles {
    std::string transformation;
    std::string algorithm;
    std::string mode;
    std::string padding;
    std::string mac;
    SecretBytes key;
    SecretBytes macKey;
    SecretBytes cipherText;
    SecretBytes params;
    std::span<const uint8_t> iv;  // inside `params`
    std::string hash;
};

// The key file's cipher settings and keys.
Status readKeyFile(const ErrorOrigin& con, const Properties& keyFile, const std::string& keyPath, DecodedFiles& d) {
    d.algorithm = keyFile.get("algorithm");
    if (d.algorithm.empty())
        return fail(driverError(con, formatText("Password encryption key file %v is missing an algorithm", keyPath)));
    if (d.algorithm != "AES")
        return fail(
            driverError(con, formatText("Password encryption key file %v contains invalid algorithm %v", keyPath, d.algorithm)));
    d.transformation = keyFile.get("transformation");
    if (d.transformation.empty())
        return fail(driverError(con, formatText("Password encryption key file %v is missing a transformation", keyPath)));
    const auto parts = splitAll(d.transformation, '/');
    if (parts.size() != 3)
        return fail(driverError(
            con, formatText("Password encryption key file %v contains invalid transformation %v", keyPath, d.transformation)));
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
    auto key = decodeHex(keyHex);
    if (!key)
        return fail(
            driverError(con, formatText("Password encryption key file %v contains an invalid key: %v", keyPath, key.error().text()),
                        key.error()));
    d.key = std::move(*key);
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
    d.params = std::move(*params);
    auto iv = readDerOctetString(d.params.bytes());
    if (!iv)
        return fail(driverError(
            con, formatText("Encrypted password file %v contains invalid ASN1-encoded params: %v", passwordPath, iv.error().text()),
            iv.error()));
    d.iv = *iv;
    d.hash = passwordFile.get("hash");
    if (d.hash.empty()) return fail(driverError(con, formatText("Encrypted password file %v is missing hash", passwordPath)));
    return {};
}

// The checks of both files in their fixed order; the first that fails decides the message.
Result<DecodedFiles> checkFiles(const ErrorOrigin& con, const Properties& keyFile, const std::string& keyPath,
                                const Properties& passwordFile, const std::string& passwordPath) {
    const std::string& keyVersion = keyFile.get("version");
    const std::string& passwordVersion = passwordFile.get("version");
    if (keyVersion.empty())
        return fail(driverError(con, formatText("Password encryption key file %v is missing a version value", keyPath)));
    if (passwordVersion.empty())
        return fail(driverError(con, formatText("Encrypted password file %v is missing a version value", passwordPath)));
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
    if (keyMatch != passwordMatch)
        return fail(driverError(
            con, formatText("Password encryption key file %v match value %v differs from encrypted password file %v match value %v",
                          keyPath, keyMatch, passwordPath, passwordMatch)));

    DecodedFiles d;
    if (Status st = readKeyFile(con, keyFile, keyPath, d); !st) return fail(st.error());
    if (Status st = readPasswordFile(con, passwordFile, passwordPath, d); !st) return fail(st.error());
    return d;
}

// HMAC over the ciphertext, the transformation text and the whole DER-encoded parameters, as
// lower-case hexadecimal.
Result<std::string> fileHash(const DecodedFiles& d) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
    if (!mac) return fail(Error::fromText(openSslErrorText()));
    EVP_MAC_CTX* ctx = EVP_MAC_CTX_new(mac);
    EVP_MAC_free(mac);
    if (!ctx) return fail(Error::fromText(openSslErrorText()));
    struct Free {
        EVP_MAC_CTX* ctx;
        ~Free() { EVP_MAC_CTX_free(ctx); }
    } freeCtx{ctx};
    std::string digest = d.mac == "HmacSHA1" ? "SHA1" : "SHA256";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, digest.data(), 0),
                                 OSSL_PARAM_construct_end()};
    unsigned char out[EVP_MAX_MD_SIZE];
    size_t outLength = 0;
    if (EVP_MAC_init(ctx, d.macKey.data(), d.macKey.size(), params) != 1 ||
        EVP_MAC_update(ctx, d.cipherText.data(), d.cipherText.size()) != 1 ||
        EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(d.transformation.data()), d.transformation.size()) != 1 ||
        EVP_MAC_update(ctx, d.params.data(), d.params.size()) != 1 || EVP_MAC_final(ctx, out, &outLength, sizeof out) != 1)
        return fail(Error::fromText(openSslErrorText()));
    return hexText({out, outLength});
}

const EVP_CIPHER* aesCipher(size_t keyLength, std::string_view mode) {
    if (mode == "CBC") return keyLength == 16 ? EVP_aes_128_cbc() : keyLength == 24 ? EVP_aes_192_cbc() : EVP_aes_256_cbc();
    if (mode == "CFB")
        return keyLength == 16 ? EVP_aes_128_cfb128() : keyLength == 24 ? EVP_aes_192_cfb128() : EVP_aes_256_cfb128();
    return keyLength == 16 ? EVP_aes_128_ofb() : keyLength == 24 ? EVP_aes_192_ofb() : EVP_aes_256_ofb();
}

// The decrypted bytes, padding left in place; the error is the cause of the caller's failure.
Result<SecretBytes> decrypt(const DecodedFiles& d) {
    const size_t keyLength = d.key.size();
    if (keyLength != 16 && keyLength != 24 && keyLength != 32)
        return fail(Error::fromText(formatText("invalid AES key size %v bytes", keyLength)));
    if (d.iv.size() != kAesBlockSize)
        return fail(Error::fromText(formatText("IV length %v must equal block size %v", d.iv.size(), kAesBlockSize)));
    if (d.mode == "CBC" && d.cipherText.size() % kAesBlockSize != 0)
        return fail(Error::fromText(
            formatText("ciphertext of %v bytes is not a multiple of the block size %v", d.cipherText.size(), kAesBlockSize)));
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    if (!ctx) return fail(Error::fromText(openSslErrorText()));
    struct Free {
        EVP_CIPHER_CTX* ctx;
        ~Free() { EVP_CIPHER_CTX_free(ctx); }
    } freeCtx{ctx};
    SecretBytes out(d.cipherText.size() + kAesBlockSize);
    int n = 0;
    int tail = 0;
    if (EVP_DecryptInit_ex(ctx, aesCipher(keyLength, d.mode), nullptr, d.key.data(), d.iv.data()) != 1 ||
        EVP_CIPHER_CTX_set_padding(ctx, 0) != 1 ||
        EVP_DecryptUpdate(ctx, out.data(), &n, d.cipherText.data(), static_cast<int>(d.cipherText.size())) != 1 ||
        EVP_DecryptFinal_ex(ctx, out.data() + n, &tail) != 1)
        return fail(Error::fromText(openSslErrorText()));
    out.truncate(static_cast<size_t>(n) + static_cast<size_t>(tail));
    return out;
}

}  // namespace

// ---- SecretBytes ------------------------------------------------------------------------------

SecretBytes::SecretBytes(size_t size) : m_data(size ? std::make_unique<uint8_t[]>(size) : nullptr), m_size(size) {}

SecretBytes::SecretBytes(std::string_view text) : SecretBytes(text.size()) {
    if (!text.empty()) std::memcpy(m_data.get(), text.data(), text.size());
}

SecretBytes::SecretBytes(SecretBytes&& other) noexcept : m_data(std::move(other.m_data)), m_size(other.m_size) { other.m_size = 0; }

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
        wipe();
        m_data = std::move(other.m_data);
        m_size = other.m_size;
        other.m_size = 0;
    }
    return *this;
}

SecretBytes::~SecretBytes() { wipe(); }

void SecretBytes::wipe() {
    if (m_data && m_size) OPENSSL_cleanse(m_data.get(), m_size);
    m_data.reset();
    m_size = 0;
}

void SecretBytes::truncate(size_t size) {
    if (size >= m_size) return;
    OPENSSL_cleanse(m_data.get() + size, m_size - size);
    m_size = size;
}

SecretBytes takeSecret(std::string&& text) {
    SecretBytes out(text);
    wipeString(text);
    return out;
}

// ---- Properties -------------------------------------------------------------------------------

Properties::~Properties() {
    for (auto& entry : m_map) wipeString(entry.second);
}

const std::string& Properties::get(std::string_view key) const {
    static const std::string kEmpty;
    auto it = m_map.find(key);
    return it == m_map.end() ? kEmpty : it->second;
}

void Properties::set(std::string_view key, std::string_view value) {
    auto it = m_map.find(key);
    if (it == m_map.end()) {
        m_map.emplace(std::string(key), std::string(value));
        return;
    }
    wipeString(it->second);
    // Assigned in place only when it fits, so the old buffer is never freed unwiped.
    if (value.size() <= it->second.capacity()) {
        it->second.assign(value);
    } else {
        std::string replacement(value);
        std::swap(it->second, replacement);
        wipeString(replacement);
    }
}

bool hasOuterUnicodeSpace(std::string_view text) { return leadingSpace(text) > 0 || trailingSpace(text) > 0; }

std::string_view trimUnicodeSpace(std::string_view text) {
    while (size_t n = leadingSpace(text)) text.remove_prefix(n);
    while (size_t n = trailingSpace(text)) text.remove_suffix(n);
    return text;
}

Properties parseProperties(std::string_view text) {
    Properties out;
    size_t start = 0;
    while (start <= text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string_view::npos) end = text.size();
        const std::string_view line = trimUnicodeSpace(text.substr(start, end - start));
        start = end + 1;
        if (line.empty() || line.front() == '#') continue;
        const size_t equals = line.find('=');
        if (equals == std::string_view::npos) {
            out.set(line, {});
        } else {
            out.set(trimUnicodeSpace(line.substr(0, equals)), trimUnicodeSpace(line.substr(equals + 1)));
        }
    }
    return out;
}

// ---- Decoders ---------------------------------------------------------------------------------

Result<SecretBytes> decodeHex(std::string_view hex) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // A digit that is wrong is named by its position only: the text may be key material.
    for (size_t i = 0; i < hex.size(); ++i)
        if (digit(hex[i]) < 0) return fail(Error::fromText(formatText("invalid hexadecimal digit at position %v", i + 1)));
    if (hex.size() % 2 != 0) return fail(Error::fromText("odd length hexadecimal text"));
    SecretBytes out(hex.size() / 2);
    for (size_t i = 0; i < out.size(); ++i)
        out.data()[i] = static_cast<uint8_t>((digit(hex[2 * i]) << 4) | digit(hex[2 * i + 1]));
    return out;
}

Result<std::span<const uint8_t>> readDerOctetString(std::span<const uint8_t> der) {
    if (der.empty()) return fail(Error::fromText("asn1: data truncated before the tag"));
    if (der[0] != 0x04)
        return fail(Error::fromText(formatText("asn1: tag 0x%02x is not a primitive OCTET STRING (0x04)", unsigned{der[0]})));
    if (der.size() < 2) return fail(Error::fromText("asn1: data truncated before the length"));
    size_t length = der[1];
    size_t head = 2;
    if (length == 0x80) return fail(Error::fromText("asn1: indefinite length is not DER"));
    if (length > 0x80) {
        const size_t count = length & 0x7F;
        // Four length bytes describe far more than any parameters; more is not a sane length.
        if (count > 4) return fail(Error::fromText(formatText("asn1: length of %v bytes is too long", count)));
        if (der.size() < head + count) return fail(Error::fromText("asn1: data truncated inside the length"));
        length = 0;
        for (size_t i = 0; i < count; ++i) length = (length << 8) | der[head + i];
        if (der[head] == 0 || length < 0x80) return fail(Error::fromText("asn1: length is not minimally encoded"));
        head += count;
    }
    if (der.size() - head < length)
        return fail(
            Error::fromText(formatText("asn1: data truncated: %v content bytes announced, %v present", length, der.size() - head)));
    return der.subspan(head, length);
}

// ---- The reference ----------------------------------------------------------------------------

Result<std::optional<EncryptedPasswordReference>> parseEncryptedPasswordReference(const ErrorOrigin& con, std::string_view input,
                                                                                  bool matchEntireString) {
    const bool debug = con.errorLogBits().debug();
    const size_t begin = input.find(kEncryptedPasswordPrefix);
    if (begin == std::string_view::npos) {
        if (debug) debugLog("DecryptPass: input string does not contain encrypted password prefix ENCRYPTED_PASSWORD(");
        return std::optional<EncryptedPasswordReference>{};
    }
    const size_t innerBegin = begin + kEncryptedPasswordPrefix.size();
    const size_t close = input.find(kEncryptedPasswordSuffix, innerBegin);
    if (close == std::string_view::npos)
        return fail(driverError(con, formatText("Encrypted password string contains prefix %v but is missing suffix %v",
                                              kEncryptedPasswordPrefix, kEncryptedPasswordSuffix)));
    const size_t end = close + kEncryptedPasswordSuffix.size();
    if (matchEntireString && (begin > 0 || end < input.size()))
        return fail(driverError(
            con, formatText("The password must consist solely of an encrypted password string, but it contains %v leading "
                          "character(s) and %v trailing character(s) outside the encrypted password string",
                          begin, input.size() - end)));
    const auto names = splitAll(input.substr(innerBegin, close - innerBegin), ',');
    if (names.size() != 2)
        return fail(driverError(
            con, formatText("The encrypted password string contains %v resource name(s), but must contain 2 resource names",
                          names.size())));
    const std::string_view keyName = names[0];
    const std::string_view passwordName = names[1];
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

Result<Properties> loadPropertiesFile(const ErrorOrigin& con, const std::string& fileName) {
    auto leave = traceEnterLeave(con.errorLogBits().trace(), "loadPropertiesFile",
                                 [&con, &fileName] { return "sFileName=" + fileName + " " + con.debugText(); });
    auto bytes = readWholeFile(fileName);
    if (!bytes) return fail(driverError(con, formatText("Unable to load properties file %v", fileName), bytes.error()));
    return parseProperties(bytes->view());
}

Result<SecretBytes> DecryptPass(const ErrorOrigin& con, std::string_view input, bool matchEntireString) {
    const LogBits log = con.errorLogBits();
    auto leave = traceEnterLeave(log.trace(), "DecryptPass", [&con] { return con.debugText(); });
    if (log.debug()) debugLog(formatText("DecryptPass: bMatchEntireString=%v len(sInput)=%v", matchEntireString, input.size()));

    auto ref = parseEncryptedPasswordReference(con, input, matchEntireString);
    if (!ref) return fail(ref.error());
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
    if (log.debug())
        debugLog(formatText(
            "DecryptPass: sPassKey_Transformation=%v sPassKey_Algorithm=%v len(abyKey)=%v sPassKey_Mac=%v len(abyMacKey)=%v "
            "len(abyCipherText)=%v len(abyIV)=%v len(sEncPass_HashHexDigits)=%v",
            d.transformation, d.algorithm, d.key.size(), d.mac, d.macKey.size(), d.cipherText.size(), d.iv.size(),
            d.hash.size()));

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
        const uint8_t pad = n ? plain->data()[n - 1] : 0;
        bool valid = pad >= 1 && pad <= kAesBlockSize && pad <= n;
        for (size_t i = 0; valid && i < pad; ++i) valid = plain->data()[n - 1 - i] == pad;
        if (!valid)
            return fail(driverError(con, formatText("Unable to decrypt password file %v", passwordPath),
                                    Error::fromText("the decrypted bytes do not end in PKCS5Padding")));
        plain->truncate(n - pad);
    }
    const auto zero = std::find(plain->data(), plain->data() + plain->size(), uint8_t{0});
    plain->truncate(static_cast<size_t>(zero - plain->data()));

    const std::string_view before = input.substr(0, (*ref)->begin);
    const std::string_view after = input.substr((*ref)->end);
    SecretBytes out(before.size() + plain->size() + after.size());
    uint8_t* p = out.data();
    if (!before.empty()) p = std::copy(before.begin(), before.end(), p);
    if (!plain->empty()) p = std::copy(plain->data(), plain->data() + plain->size(), p);
    if (!after.empty()) std::copy(after.begin(), after.end(), p);
    if (log.debug()) debugLog(formatText("DecryptPass: len(sPlaintext)=%v len(sOutput)=%v", plain->size(), out.size()));
    return out;
}

}  // namespace vellamar::driver
