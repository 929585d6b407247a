// Shared helpers of the security unit tests: a logger that records its lines, hex conversion, the
// parcels of a message, and a reader of the NIST/RFC known-answer files that the system's vector
// package installs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/bytes.hpp"
#include "common/hex_text.hpp"
#include "security/core/logger.hpp"
#include "testing/gateway/messages.hpp"

namespace vellamar::security::testing {

// Captures what the code under test logs and turns hex strings, vector files and messages into
// values that tests can compare. The logger appends each debug or trace call to a growing list,
// which tests search once the calls are done. The vector reader works line by line on two maps:
// bracketed parameters that last until overwritten, and the current case, which starts as a copy
// of them and is stored when a separator or the end of the file is reached.
class RecordingLogger final : public VxgssLogger {
public:
    // The flags only set what HasDebugLog and HasTraceLog answer. A line that arrives is recorded
    // whatever they say, so a test also notices callers that log without asking first.
    explicit RecordingLogger(bool trace = true, bool debug = true) : m_trace(trace), m_debug(debug) {}
    void DebugLog(std::string_view text, const std::source_location& where) override {
        lines.push_back("DEBUG " + std::string(text));
        files.emplace_back(where.file_name());
    }
    bool HasDebugLog() const override { return m_debug; }
    bool HasTraceLog() const override { return m_trace; }
    void TraceLog(std::string_view text, const std::source_location& where) override {
        lines.push_back("TRACE " + std::string(text));
        files.emplace_back(where.file_name());
    }
    // Searches line by line, so a needle cannot span two entries, but it may include the DEBUG or
    // TRACE prefix.
    bool contains(std::string_view needle) const {
        for (const auto& l : lines)
            if (l.find(needle) != std::string::npos) return true;
        return false;
    }
    std::string all() const {
        std::string out;
        for (const auto& l : lines) out += l + "\n";
        return out;
    }
    std::vector<std::string> lines;
    // Runs parallel to lines: files[i] is the source file that logged lines[i].
    std::vector<std::string> files;

private:
    bool m_trace;
    bool m_debug;
};

// Characters that are not hex digits are skipped, so "61 62" equals "6162"; a digit left without a
// partner at the end is dropped.
inline Bytes hex(std::string_view h) {
    Bytes out;
    auto nib = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    // Holds the first digit of a pair, or -1 when none is waiting: '6' then '1' gives 6 x 16 + 1 =
    // 0x61.
    int hi = -1;
    for (char c : h) {
        int v = nib(c);
        if (v < 0) continue;
        if (hi < 0) hi = v;
        else {
            out.push_back(static_cast<uint8_t>(hi * 16 + v));
            hi = -1;
        }
    }
    return out;
}

// Returns nullopt when the package is not installed, so the caller can tell missing vectors from
// failing ones.
inline std::optional<std::filesystem::path> vectorDir() {
    std::filesystem::path p = "/usr/lib/python3/dist-packages/cryptography_vectors";
    if (std::filesystem::is_directory(p)) return p;
    return std::nullopt;
}

// One test case of a vector file: its fields (names upper-cased) plus "SECTION" (the last
// bracketed line without '=', such as ENCRYPT) and the bracketed parameters ("IVLEN", ...).
using VectorRecord = std::map<std::string, std::string>;

// A file that cannot be opened gives an empty list and no error, so callers should check that they
// got records.
inline std::vector<VectorRecord> readVectorFile(const std::filesystem::path& file) {
    std::vector<VectorRecord> out;
    std::ifstream in(file);
    std::map<std::string, std::string> params;
    VectorRecord current;
    auto upper = [](std::string s) {
        for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
        return s;
    };
    auto trim = [](std::string s) {
        while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
        size_t i = 0;
        while (i < s.size() && std::isspace(static_cast<unsigned char>(s[i]))) ++i;
        return s.substr(i);
    };
    // Stores the case only if it has a field beyond the inherited parameters; blank lines in a row
    // or after a bracketed line therefore make no empty records.
    auto flush = [&] {
        bool hasData = false;
        for (const auto& [k, v] : current)
            if (!params.contains(k)) hasData = true;
        if (hasData) out.push_back(current);
        current = VectorRecord(params);
    };
    std::string line;
    while (std::getline(in, line)) {
        line = trim(line);
        if (line.empty()) {
            flush();
            continue;
        }
        if (line[0] == '#') continue;
        if (line.front() == '[' && line.back() == ']') {
            // Must come before params changes, so that the finished case keeps the parameters it
            // was read under.
            flush();
            // "[IVlen = 96]" sets IVLEN to "96", while "[ENCRYPT]" has no '=' and becomes SECTION.
            std::string inner = line.substr(1, line.size() - 2);
            auto eq = inner.find('=');
            if (eq == std::string::npos) params["SECTION"] = upper(trim(inner));
            else params[upper(trim(inner.substr(0, eq)))] = trim(inner.substr(eq + 1));
            current = VectorRecord(params);
            continue;
        }
        auto eq = line.find('=');
        // A bare word such as FAIL becomes a field with an empty value, to be tested with
        // contains.
        if (eq == std::string::npos) {
            current[upper(line)] = "";
            continue;
        }
        std::string key = upper(trim(line.substr(0, eq)));
        // A second COUNT starts a new case even where no blank line separates the two.
        if (key == "COUNT" && current.contains("COUNT")) flush();
        current[key] = trim(line.substr(eq + 1));
    }
    // Stores the last case when the file does not end in a blank line.
    flush();
    return out;
}

// The parcels of a whole message; one that runs past the message fails the test.
inline std::vector<gateway::ParcelView> parcelsOf(const Bytes& message) {
    auto parcels = gateway::parcelsOf(message);
    EXPECT_TRUE(parcels.has_value());
    return parcels.value_or(std::vector<gateway::ParcelView>{});
}

}  // namespace vellamar::security::testing
