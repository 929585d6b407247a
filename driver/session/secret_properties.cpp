// The containers that keep the values of the encrypted password files secret, and the reading and
// grammar of a property file. Apart from the checks and the decryption because nothing here knows
// what a value means: it only keeps bytes out of sight and wipes them when they go.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "common/format.hpp"
#include "common/log.hpp"
#include "driver/session/decrypt_pass_internal.hpp"

namespace vellamar::driver {

using decryptpass::driverError;

namespace {

// A property file is a few lines; anything bigger is the wrong file (or a device that never ends).
constexpr size_t kMaxPropertiesFileSize = 1 << 20;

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

Result<Properties> loadPropertiesFile(const ErrorOrigin& con, const std::string& fileName) {
    auto leave = traceEnterLeave(con.errorLogBits().trace(), "loadPropertiesFile",
                                 [&con, &fileName] { return "sFileName=" + fileName + " " + con.debugText(); });
    auto bytes = readWholeFile(fileName);
    if (!bytes) return fail(driverError(con, formatText("Unable to load properties file %v", fileName), bytes.error()));
    return parseProperties(bytes->view());
}

}  // namespace vellamar::driver
