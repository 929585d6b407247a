// Encrypted password references: "ENCRYPTED_PASSWORD(file:<key file>,file:<password file>)" in a
// password or in logon data names a pair of property files written by an outside tool; the key
// file holds the AES and HMAC keys and the algorithm settings, the password file the ciphertext,
// the IV and an HMAC over them. DecryptPass checks both files, verifies the HMAC, decrypts and puts
// the plaintext where the reference stood.
//
// Secrets stay out of sight: no log line or error text carries the input, a key, the ciphertext,
// the hash or the plaintext, and every buffer that held one is wiped before it is released.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"
#include "driver/core/errors.hpp"

namespace vellamar::driver {

inline constexpr std::string_view kEncryptedPasswordPrefix = "ENCRYPTED_PASSWORD(";
inline constexpr std::string_view kEncryptedPasswordSuffix = ")";

// Bytes that may hold a secret. One heap block of a fixed size that never moves while the value
// lives (moves hand the block over), wiped when the value goes.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(size_t size);
    explicit SecretBytes(std::string_view text);
    SecretBytes(SecretBytes&& other) noexcept;
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    uint8_t* data() { return m_data.get(); }
    const uint8_t* data() const { return m_data.get(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    std::span<const uint8_t> bytes() const { return {m_data.get(), m_size}; }
    std::string_view view() const { return {reinterpret_cast<const char*>(m_data.get()), m_size}; }
    // Shortens the value; the bytes given up are wiped at once.
    void truncate(size_t size);

private:
    void wipe();
    std::unique_ptr<uint8_t[]> m_data;
    size_t m_size = 0;
};

// Moves a text that holds a secret into SecretBytes and wipes the text.
SecretBytes takeSecret(std::string&& text);

// A property file: key to value. Values are wiped when the map goes, and a value that
// a later line replaces is wiped before it is dropped.
class Properties {
public:
    Properties() = default;
    Properties(Properties&&) = default;
    Properties& operator=(Properties&&) = default;
    ~Properties();

    // The value of `key`; an absent key reads as the empty text.
    const std::string& get(std::string_view key) const;
    void set(std::string_view key, std::string_view value);
    size_t size() const { return m_map.size(); }

private:
    std::map<std::string, std::string, std::less<>> m_map;
};

// Splits at every line feed, trims each line of Unicode white space, skips empty lines and lines
// that begin with "#", and takes key and value at the first "=" (both trimmed). Nothing else is
// recognised: no "!" comments, ":" separators, escapes, continuation lines or byte-order mark.
Properties parseProperties(std::string_view text);

// Leading or trailing white space as Unicode defines it, of UTF-8 text.
bool hasOuterUnicodeSpace(std::string_view text);
std::string_view trimUnicodeSpace(std::string_view text);

// The reference found in a text: where it stands and the two paths it names ("file:" removed).
struct EncryptedPasswordReference {
    size_t begin = 0;  // offset of the prefix
    size_t end = 0;    // one past the closing ")"
    std::string keyFilePath;
    std::string passwordFilePath;
};

// Finds and checks the reference (the grammar and its resource names). No reference: an empty
// optional. With `matchEntireString` the reference must be the whole text.
Result<std::optional<EncryptedPasswordReference>> parseEncryptedPasswordReference(const ErrorOrigin& con, std::string_view input,
                                                                                  bool matchEntireString);

// Reads and parses one property file; a read failure names the file, the OS error as cause.
Result<Properties> loadPropertiesFile(const ErrorOrigin& con, const std::string& fileName);

// Hexadecimal digits of either case to bytes; the error texts never repeat a digit.
Result<SecretBytes> decodeHex(std::string_view hex);

// The content of the DER OCTET STRING that `der` begins with; bytes after it are not looked at.
Result<std::span<const uint8_t>> readDerOctetString(std::span<const uint8_t> der);

// The input with its first reference replaced by the password decrypted from the files it names;
// the input itself, without reading any file, when it holds no reference.
Result<SecretBytes> DecryptPass(const ErrorOrigin& con, std::string_view input, bool matchEntireString);

}  // namespace vellamar::driver
