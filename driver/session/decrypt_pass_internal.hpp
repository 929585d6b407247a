// What the files of DecryptPass share beyond its public header: the driver error that every
// check of the reference and of the two files makes, the split of a text at every separator, and
// what the checks of the two files hand to the decryption.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "driver/session/decrypt_pass.hpp"

namespace vellamar::driver::decryptpass {

inline Error driverError(const ErrorOrigin& con, std::string message, const ErrorCause& cause = std::nullopt) {
    return makeDriverError(&con, cause, std::move(message));
}

// The parts of `text` between separators, empty ones included.
inline std::vector<std::string_view> splitAll(std::string_view text, char separator) {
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

// The settings, keys and values of the two files once checked and decoded.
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

// The checks of both files in their fixed order; the first that fails decides the message.
Result<DecodedFiles> checkFiles(const ErrorOrigin& con, const Properties& keyFile, const std::string& keyPath,
                                const Properties& passwordFile, const std::string& passwordPath);

}  // namespace vellamar::driver::decryptpass
