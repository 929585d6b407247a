// Diagnostic lines on standard output.
//
// Line form: "<local time> [<thread name>] <tag>-<category> <file>:<line> <text>\n", one write per
// line. The position is the caller's: every writer takes a std::source_location defaulted at the
// call site. Callers test the category bit before building any text, so a disabled category costs
// one bit test.
#pragma once

#include <chrono>
#include <concepts>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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

// Where an enter or leave line goes: the driver's TRACE writer, the exported layer's, or the
// security layer's logger.
using TraceSink = std::function<void(std::string_view text, const std::source_location& where)>;

// One traced operation: "> enter ..." when it starts and "< leave ..." on every way out of it,
// both naming the position of the code that entered it. Until `enter` it is idle and writes
// nothing, so an operation whose TRACE bit is off builds no text. The leave text is built when the
// scope ends, so it can show what the operation produced; declare the object after the locals its
// leave text reads. Operations are entered through traceEnterLeave below, which takes their name
// once; the members that take whole lines are for lines of another form.
class EnterLeave {
public:
    EnterLeave() = default;
    // Writes `enterLine` through `sink` now and arms `leaveLine`.
    EnterLeave(TraceSink sink, std::string_view enterLine, std::function<std::string()> leaveLine,
               const std::source_location& where = std::source_location::current());
    EnterLeave(const EnterLeave&) = delete;
    EnterLeave& operator=(const EnterLeave&) = delete;
    // Inline, so that an idle operation, as every one is while its bit is off, costs one test.
    ~EnterLeave() {
        if (m_armed) leave();
    }

    // Driver TRACE lines (tag DRVSQL): writes `enterLine` now, `leaveLine()` on the way out.
    void enter(std::string_view enterLine, std::function<std::string()> leaveLine,
               const std::source_location& where = std::source_location::current());
    // Only the leave line, for an operation whose enter line was written before it was known.
    void leaveOnly(std::function<std::string()> leaveLine,
                   const std::source_location& where = std::source_location::current());
    // Replaces the leave text of an armed operation.
    void setLeave(std::function<std::string()> leaveLine) {
        if (m_armed) m_armed->leave = std::move(leaveLine);
    }
    bool active() const { return m_armed != nullptr; }

private:
    // What an entered operation writes on its way out. Held apart so that an idle object is one
    // empty pointer to make and to drop.
    struct Armed {
        TraceSink sink;
        std::function<std::string()> leave;
        std::source_location where;
    };
    void arm(TraceSink sink, std::function<std::string()> leaveLine, const std::source_location& where);
    void leave() noexcept;

    std::unique_ptr<Armed> m_armed;
};

// An enter or leave line that carries the operation's name and nothing after it.
struct NameOnly {};
inline constexpr NameOnly kNameOnly{};

// What follows the name on an enter or leave line: kNameOnly, or a callable returning the fields,
// which are written after the name and one space.
template <class F>
concept TraceFields = std::same_as<std::remove_cvref_t<F>, NameOnly> || std::is_invocable_r_v<std::string, F&>;

namespace trace_detail {

template <class F>
std::string traceLine(std::string_view mark, std::string_view name, F& fields) {
    std::string line(mark);
    line += name;
    if constexpr (!std::same_as<std::remove_cvref_t<F>, NameOnly>) {
        line += ' ';
        line += fields();
    }
    return line;
}

}  // namespace trace_detail

// An operation named once: "> enter <name> <enterFields()>" through `sink` now and
// "< leave <name> <leaveFields()>" on every way out of the caller's scope, both at the caller's
// position. The leave fields are read when the scope ends, so they show what the operation
// produced; declare the result after the locals they read.
template <TraceFields EnterFields, TraceFields LeaveFields>
[[nodiscard]] EnterLeave traceEnterLeaveThrough(TraceSink sink, std::string_view name, EnterFields&& enterFields,
                                                LeaveFields&& leaveFields,
                                                const std::source_location& where = std::source_location::current()) {
    // The enter line is built before the leave fields are taken: they may be the same callable.
    std::string enterLine = trace_detail::traceLine("> enter ", name, enterFields);
    return EnterLeave(
        std::move(sink), enterLine,
        [name = std::string(name), fields = std::forward<LeaveFields>(leaveFields)]() mutable {
            return trace_detail::traceLine("< leave ", name, fields);
        },
        where);
}

// Driver TRACE lines (tag DRVSQL) for an operation named once, written only when `on`: when it is
// off no text is built and no callable copied, so the operation pays one bit test.
template <TraceFields EnterFields, TraceFields LeaveFields>
[[nodiscard]] EnterLeave traceEnterLeave(bool on, std::string_view name, EnterFields&& enterFields,
                                         LeaveFields&& leaveFields,
                                         const std::source_location& where = std::source_location::current()) {
    if (!on) return EnterLeave();
    return traceEnterLeaveThrough(&traceLog, name, enterFields, std::forward<LeaveFields>(leaveFields), where);
}

// The same fields on both lines, read at entry and again on the way out.
template <TraceFields Fields>
[[nodiscard]] EnterLeave traceEnterLeave(bool on, std::string_view name, Fields&& fields,
                                         const std::source_location& where = std::source_location::current()) {
    if (!on) return EnterLeave();
    return traceEnterLeaveThrough(&traceLog, name, fields, std::forward<Fields>(fields), where);
}

}  // namespace vellamar
