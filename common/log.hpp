// Diagnostic lines on standard output.
//
// Line form: "<local time> [<thread name>] <tag>-<category> <file>:<line> <text>\n", one write per
// line. The position is the caller's: every writer takes a std::source_location defaulted at the
// call site. Callers test the category bit before building any text, so a disabled category costs
// one bit test.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

namespace vellamar {

inline constexpr std::string_view kTagDriver = "DRVSQL";
inline constexpr std::string_view kTagSecurity = "VELLGSS";
inline constexpr std::string_view kTagBindSide = "BINDSIDE";

// Bits of the `log` connection parameter.
struct LogBits {
    uint64_t bits = 0;
    bool trace() const { return bits & 1; }
    bool debug() const { return bits & 2; }
    bool dump() const { return bits & 4; }
    bool timing() const { return bits & 8; }
};

// Replaces secret values in texts that reach a log.
inline constexpr std::string_view kSecretMask = "********";

void logMsg(std::string_view tag, std::string_view category, std::string_view text,
            const std::source_location& where = std::source_location::current());

void traceLog(std::string_view text, const std::source_location& where = std::source_location::current());
void debugLog(std::string_view text, const std::source_location& where = std::source_location::current());
void timingLog(std::string_view text, const std::source_location& where = std::source_location::current());

void debugLogHexDump(std::string_view text, std::span<const uint8_t> bytes,
                     const std::source_location& where = std::source_location::current());
void dumpLogHexDump(std::string_view text, std::span<const uint8_t> bytes,
                    const std::source_location& where = std::source_location::current());

// The hex dump lines (offset, 16 bytes, printable characters between bars), each ending "\n".
std::string hexDump(std::span<const uint8_t> bytes);

// "thread <id>": stable for the calling thread's life.
std::string threadName();

// Local time as "2006-01-02.15:04:05.000".
std::string formatLogTime(std::chrono::system_clock::time_point t);

std::string formatDuration(std::chrono::nanoseconds d);
std::string formatElapsed(std::chrono::steady_clock::time_point start);
// "reset" for no deadline, "expired <elapsed> ago" for a past one, else the time left.
std::string formatTimeout(std::optional<std::chrono::steady_clock::time_point> deadline);

void threadSleep(bool timing, std::chrono::nanoseconds d,
                 const std::source_location& where = std::source_location::current());

// Writes "< leave ..." when the traced operation ends, whichever way it ends. Made only when
// TRACE is on, so the text is built lazily at exit.
class TraceLeave {
public:
    TraceLeave() = default;
    TraceLeave(std::string_view tag, std::function<std::string()> text,
               const std::source_location& where = std::source_location::current())
        : tag_(tag), text_(std::move(text)), where_(where), active_(true) {}
    TraceLeave(TraceLeave&& o) noexcept : tag_(o.tag_), text_(std::move(o.text_)), where_(o.where_), active_(o.active_) {
        o.active_ = false;
    }
    TraceLeave& operator=(TraceLeave&&) = delete;
    ~TraceLeave() {
        if (active_) logMsg(tag_, "TRACE", text_(), where_);
    }

private:
    std::string_view tag_;
    std::function<std::string()> text_;
    std::source_location where_;
    bool active_ = false;
};

}  // namespace vellamar
