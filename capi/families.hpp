// The by-reference and JavaScript families around the by-value operations.
//
// A by-reference export reads its inputs through their pointers, writes its own enter line, runs
// the by-value operation with a local error slot, hands that slot back as byte count and address,
// and writes its own leave line. A JavaScript export encloses the by-value operation, which gets
// the host's own slot, in its bare enter and leave lines.
#pragma once

#include <cstdint>
#include <source_location>
#include <string>
#include <string_view>
#include <utility>

#include "capi/bindside_log.hpp"
#include "capi/guard.hpp"
#include "capi/host_memory.hpp"

namespace vellamar::capi {

// The arguments of a family's own enter and leave lines.
struct TraceArgs {
    std::string enter;
    std::string leave;
};

inline TraceArgs noTraceArgs() { return {}; }

// `args` is called only with TRACE on. `op` receives the local error slot.
template <typename Args, typename Op>
void byReference(uint64_t logLevel, std::string_view name, Args&& args, int32_t* pnErrorByteCount, uint64_t* puErrorPtr,
                 Op&& op, const std::source_location& where = std::source_location::current()) noexcept {
    char* error = nullptr;
    guarded(&error, [&] {
        TraceArgs lines = LogBits{logLevel}.trace() ? args() : TraceArgs{};
        auto trace = traceExport(logLevel, name, lines.enter, std::move(lines.leave), where);
        op(&error);
    });
    marshalOutputString(error, pnErrorByteCount, puErrorPtr);
}

// Trace lines around an operation that has no error slot of its own.
template <typename Args, typename Op>
void traced(uint64_t logLevel, std::string_view name, Args&& args, Op&& op,
            const std::source_location& where = std::source_location::current()) noexcept {
    try {
        TraceArgs lines = LogBits{logLevel}.trace() ? args() : TraceArgs{};
        auto trace = traceExport(logLevel, name, lines.enter, std::move(lines.leave), where);
        op();
        return;
    } catch (...) {
        // Only the trace lines can fail; the operation itself never throws. Run it untraced.
    }
    op();
}

// The JavaScript family: bare enter and leave lines around the by-value operation.
template <typename Op>
void jsCall(uint64_t logLevel, std::string_view name, Op&& op,
            const std::source_location& where = std::source_location::current()) noexcept {
    traced(logLevel, name, noTraceArgs, std::forward<Op>(op), where);
}

}  // namespace vellamar::capi
