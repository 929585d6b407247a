// The logging interface that a connection hands to its security session.
//
// The security layer does no I/O of its own: every TRACE and DEBUG line goes through the
// connection, which knows the `log` bits and writes the line with the security layer's tag.
// Each writer takes the source position of the security code that asked for the line.
#pragma once

#include <functional>
#include <source_location>
#include <string>
#include <string_view>

#include "common/format.hpp"
#include "common/log.hpp"

namespace vellamar::security {

class VxgssLogger {
public:
    virtual ~VxgssLogger() = default;
    virtual void DebugLog(std::string_view text, const std::source_location& where = std::source_location::current()) = 0;
    virtual bool HasDebugLog() const = 0;
    // Timing belongs to the interface but no connection implements it and nothing calls it.
    virtual bool HasTimingLog() const { return false; }
    virtual bool HasTraceLog() const = 0;
    virtual void TimingLog(std::string_view, const std::source_location& = std::source_location::current()) {}
    virtual void TraceLog(std::string_view text, const std::source_location& where = std::source_location::current()) = 0;
};

// A logger that writes nothing, for contexts made before a connection exists.
class NullVxgssLogger final : public VxgssLogger {
public:
    void DebugLog(std::string_view, const std::source_location&) override {}
    bool HasDebugLog() const override { return false; }
    bool HasTraceLog() const override { return false; }
    void TraceLog(std::string_view, const std::source_location&) override {}
};

// A format text together with the position of the code that wrote it, so that a helper taking
// arguments after the format still reports its caller's line.
struct LogFormat {
    std::string_view text;
    std::source_location where;
    template <typename S>
        requires std::convertible_to<const S&, std::string_view>
    consteval LogFormat(const S& s, std::source_location w = std::source_location::current()) : text(s), where(w) {}
};

// DEBUG line, built only when DEBUG is on.
template <typename... Args>
void vxDebug(VxgssLogger& logger, LogFormat format, Args&&... args) {
    if (!logger.HasDebugLog()) return;
    logger.DebugLog(formatText(format.text, std::forward<Args>(args)...), format.where);
}

// "> enter <name>" now and "< leave <name>" on every way out of the caller's scope, through the
// connection's logger, at the caller's position; nothing when the logger wants no TRACE lines.
[[nodiscard]] inline EnterLeave vxgssTrace(VxgssLogger& logger, std::string_view name,
                                           const std::source_location& where = std::source_location::current()) {
    if (!logger.HasTraceLog()) return EnterLeave();
    return traceEnterLeaveThrough([&logger](std::string_view text, const std::source_location& at) { logger.TraceLog(text, at); },
                                  name, kNameOnly, kNameOnly, where);
}

}  // namespace vellamar::security
