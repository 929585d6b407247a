/*
 * Builds diagnostic lines and sends them to standard output. logMsg joins time, thread, tag,
 * category, source position and text into one string and hands it to writeAll; the hex dump
 * writers then send their rows as a second buffer. EnterLeave keeps a sink, a leave callable and a
 * position from entry until its destructor calls leave, which builds the closing text at that
 * moment.
 */
#include "common/log.hpp"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "common/format.hpp"

namespace vellamar {

namespace {

// Lines are written with one write(2) so that lines of concurrent threads never interleave.
void writeAll(std::string_view s) {
    const char* p = s.data();
    size_t left = s.size();
    while (left > 0) {
        ssize_t n = ::write(STDOUT_FILENO, p, left);
        // A short write moves on to the remaining bytes and an interrupted one is retried; on
        // another error the rest of the text is dropped, since logging has no way to report
        // failure to its caller.
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<size_t>(n);
    }
}

std::string_view baseName(const char* file) {
    // "/a/b/log.cpp" gives "log.cpp", a name without a slash is kept whole, and a null pointer
    // gives "?".
    std::string_view f(file ? file : "?");
    auto slash = f.rfind('/');
    return slash == std::string_view::npos ? f : f.substr(slash + 1);
}

}  // namespace

std::string formatLogTime(std::chrono::system_clock::time_point t) {
    using namespace std::chrono;
    auto secs = time_point_cast<seconds>(t);
    // The cast rounds toward zero, so a time before the epoch lands on the later second. At -0.25
    // s it gives 0; stepping back to -1 s makes the milliseconds 750 rather than negative.
    if (secs > t) secs -= seconds(1);
    auto millis = duration_cast<milliseconds>(t - secs).count();
    time_t tt = system_clock::to_time_t(secs);
    struct tm local{};
    localtime_r(&tt, &local);
    char buf[64];
    snprintf(buf, sizeof buf, "%04d-%02d-%02d.%02d:%02d:%02d.%03d", local.tm_year + 1900, local.tm_mon + 1,
             local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec, static_cast<int>(millis));
    return buf;
}

std::string threadName() {
    // Thread-local, so the system call runs once per thread and later lines reuse the string.
    thread_local const std::string name = "thread " + std::to_string(static_cast<long>(::syscall(SYS_gettid)));
    return name;
}

void logMsg(std::string_view tag, std::string_view category, std::string_view text, const std::source_location& where) {
    std::string line = formatLogTime(std::chrono::system_clock::now());
    line += " [";
    line += threadName();
    line += "] ";
    line += tag;
    line += '-';
    line += category;
    line += ' ';
    line += baseName(where.file_name());
    line += ':';
    line += std::to_string(where.line());
    line += ' ';
    line += text;
    line += '\n';
    writeAll(line);
}

void traceLog(std::string_view text, const std::source_location& where) { logMsg(kTagDriver, "TRACE", text, where); }
void debugLog(std::string_view text, const std::source_location& where) { logMsg(kTagDriver, "DEBUG", text, where); }
void timingLog(std::string_view text, const std::source_location& where) { logMsg(kTagDriver, "TIMING", text, where); }

std::string hexDump(std::span<const uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    // A row is 79 characters: 8 offset digits, 2 spaces, 16 times 3 for the bytes, 1 middle gap, 2
    // for " |", 16 printable and 2 for the closing bar and newline. The added 1 covers a partial
    // last row.
    out.reserve((bytes.size() / 16 + 1) * 79);
    for (size_t line = 0; line < bytes.size(); line += 16) {
        // Eight hex digits from the highest down, so the second row, at offset 16, starts with
        // 00000010.
        for (int shift = 28; shift >= 0; shift -= 4) out += kHex[(line >> shift) & 15];
        out += "  ";
        size_t count = std::min<size_t>(16, bytes.size() - line);
        for (size_t i = 0; i < 16; ++i) {
            if (i < count) {
                uint8_t b = bytes[line + i];
                out += kHex[b >> 4];
                out += kHex[b & 15];
                out += ' ';
            } else {
                // Blanks in place of missing bytes keep the bar of a short last row in the same
                // column.
                out += "   ";
            }
            if (i == 7) out += ' ';
        }
        out += " |";
        for (size_t i = 0; i < count; ++i) {
            uint8_t b = bytes[line + i];
            out += (b < 32 || b > 126) ? '.' : static_cast<char>(b);
        }
        out += "|\n";
    }
    return out;
}

void debugLogHexDump(std::string_view text, std::span<const uint8_t> bytes, const std::source_location& where) {
    logMsg(kTagDriver, "DEBUG", text, where);
    writeAll(hexDump(bytes));
}

void dumpLogHexDump(std::string_view text, std::span<const uint8_t> bytes, const std::source_location& where) {
    logMsg(kTagDriver, "DUMP", text, where);
    writeAll(hexDump(bytes));
}

std::string formatDuration(std::chrono::nanoseconds d) {
    double ms = static_cast<double>(d.count()) / 1e6;
    return formatText("%.f ms", ms);
}

std::string formatElapsed(std::chrono::steady_clock::time_point start) {
    return formatDuration(std::chrono::steady_clock::now() - start);
}

std::string formatTimeout(std::optional<std::chrono::steady_clock::time_point> deadline) {
    if (!deadline) return "reset";
    // Read once, so the comparison and the difference below use the same instant; a deadline equal
    // to it counts as expired.
    auto now = std::chrono::steady_clock::now();
    if (*deadline <= now) return "expired " + formatDuration(now - *deadline) + " ago";
    return formatDuration(*deadline - now);
}

void threadSleep(bool timing, std::chrono::nanoseconds d, const std::source_location& where) {
    if (timing) timingLog("Sleeping for " + formatDuration(d), where);
    std::this_thread::sleep_for(d);
    if (timing) timingLog("Finished sleeping for " + formatDuration(d), where);
}

EnterLeave::EnterLeave(TraceSink sink, std::string_view enterLine, std::function<std::string()> leaveLine,
                       const std::source_location& where) {
    // Without a sink there is nowhere to write: the object stays idle.
    if (!sink) return;
    arm(std::move(sink), std::move(leaveLine), where);
    // The sink was moved into m_armed, so the enter line has to go through the stored one.
    m_armed->sink(enterLine, m_armed->where);
}

void EnterLeave::arm(TraceSink sink, std::function<std::string()> leaveLine, const std::source_location& where) {
    // Arming again replaces the earlier state without writing its leave line.
    m_armed = std::make_unique<Armed>(Armed{std::move(sink), std::move(leaveLine), where});
}

void EnterLeave::leave() noexcept {
    try {
        // Needs an armed object, which the destructor checks first. An empty leave callable gives
        // an empty text. Exceptions stop here because one escaping this noexcept function would
        // end the process.
        m_armed->sink(m_armed->leave ? m_armed->leave() : std::string(), m_armed->where);
    } catch (...) {
        // A leave line that cannot be built is dropped; the operation's outcome stands.
    }
}

void EnterLeave::enter(std::string_view enterLine, std::function<std::string()> leaveLine,
                       const std::source_location& where) {
    arm([](std::string_view text, const std::source_location& at) { logMsg(kTagDriver, "TRACE", text, at); },
        std::move(leaveLine), where);
    m_armed->sink(enterLine, m_armed->where);
}

void EnterLeave::leaveOnly(std::function<std::string()> leaveLine, const std::source_location& where) {
    arm([](std::string_view text, const std::source_location& at) { logMsg(kTagDriver, "TRACE", text, at); },
        std::move(leaveLine), where);
}

}  // namespace vellamar
