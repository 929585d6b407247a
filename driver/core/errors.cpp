#include "driver/core/errors.hpp"

#include <atomic>
#include <memory>
#include <mutex>

#include "common/bytes.hpp"
#include "common/context.hpp"

namespace vellamar::driver {

namespace {

// The driver version text: read by every driver error, from any thread, and replaced by every
// connection creation. Each thread keeps a copy and looks only at the generation, which a
// replacement advances, so that errors raised side by side never contend for a shared counter.
struct VersionText {
    std::mutex mu;
    std::string text{"20.0.13"};  // guarded by mu
    std::atomic<uint64_t> generation{1};
};

// Built on first use: an error made by the start-up thread, while the library's other files are
// still being initialised, must not find it unconstructed. Never destroyed: host threads may
// still fail while the process exits.
VersionText& versionText() {
    static auto* version = new VersionText;
    return *version;
}
std::atomic<FlavorNameFn> g_flavorName{nullptr};

uint32_t sessionOf(const ErrorOrigin* o) { return o ? o->errorSessionNumber() : 0; }
LogBits logOf(const ErrorOrigin* o) { return o ? o->errorLogBits() : LogBits{}; }

std::string driverPrefix(const ErrorOrigin* origin) {
    return formatText("[Version %v] [Session %v] [Vellamar SQL Driver] ", versionNumber(), sessionOf(origin));
}

}  // namespace

std::string versionNumber() {
    auto& version = versionText();
    thread_local uint64_t seen = 0;
    thread_local std::string copy;
    if (version.generation.load(std::memory_order_acquire) != seen) {
        std::lock_guard g(version.mu);
        copy = version.text;
        seen = version.generation.load(std::memory_order_relaxed);
    }
    return copy;
}

void setVersionNumber(std::string version) {
    auto& slot = versionText();
    std::lock_guard g(slot.mu);
    slot.text = std::move(version);
    slot.generation.fetch_add(1, std::memory_order_release);
}

void setFlavorNameLookup(FlavorNameFn fn) { g_flavorName.store(fn); }

[[gnu::noinline]] Error makeDriverError(const ErrorOrigin* origin, const ErrorCause& cause, std::string message) {
    LogBits log = logOf(origin);
    auto leave = traceEnterLeave(log.trace(), "makeDriverError", [origin] { return origin->debugText(); });
    Error e = formatError(cause, driverPrefix(origin) + message);
    if (log.debug()) debugLog(formatText("makeDriverError: %v %v", origin->debugText(), e.text()));
    return e;
}

[[gnu::noinline]] Error makeDriverErrorCode(const ErrorOrigin* origin, const ErrorCause& cause, int64_t code,
                                            std::string message) {
    LogBits log = logOf(origin);
    auto leave = traceEnterLeave(log.trace(), "makeDriverErrorCode",
                                 [origin, code] { return formatText("nErrorCode=%v %v", code, origin->debugText()); });
    Error e = formatError(cause, formatText("%v[Error %v] ", driverPrefix(origin), code) + message);
    if (log.debug()) debugLog(formatText("makeDriverErrorCode: %v %v", origin->debugText(), e.text()));
    return e;
}

[[gnu::noinline]] Error makeBadConnectionError(const ErrorOrigin* origin, const ErrorCause& cause, int64_t code,
                                               std::string message) {
    LogBits log = logOf(origin);
    auto leave = traceEnterLeave(log.trace(), "makeBadConnectionError",
                                 [origin, code] { return formatText("nErrorCode=%v %v", code, origin->debugText()); });
    Error e = makeDriverErrorCode(origin, cause, code, std::move(message)).withBadConnectionMark();
    if (log.debug()) debugLog(formatText("makeBadConnectionError: %v %v", origin->debugText(), e.text()));
    return e;
}

[[gnu::noinline]] Error makeChainedDatabaseError(const ErrorOrigin* origin, const ErrorCause& cause,
                                                 std::span<const uint8_t> parcel) {
    LogBits log = logOf(origin);
    auto leave = traceEnterLeave(log.trace(), "makeChainedDatabaseError", [origin] { return origin->debugText(); });
    ByteReader r(parcel);
    uint16_t flavor = r.u16().value_or(0);
    std::span<const uint8_t> body;
    if (flavor & 0x8000) {
        r.skip(2);
        uint32_t total = r.u32().value_or(0);
        if (total >= 8 && total <= parcel.size()) body = parcel.subspan(8, total - 8);
    } else {
        uint16_t total = r.u16().value_or(0);
        if (total >= 4 && total <= parcel.size()) body = parcel.subspan(4, total - 4);
    }
    // A parcel too short for its fixed fields, or whose message runs past its end, is reported
    // with what can be read; nothing beyond the parcel is touched.
    ByteReader b(body);
    b.skip(4);
    uint16_t code = b.u16().value_or(0);
    uint16_t length = b.u16().value_or(0);
    std::string message(b.text(std::min<size_t>(length, b.remaining())).value_or(""));
    Error e = formatError(cause, formatText("[Version %v] [Session %v] [Vellamar Database] [Error %v] ", versionNumber(),
                                          sessionOf(origin), code) +
                                     message);
    if (log.debug()) {
        FlavorNameFn fn = g_flavorName.load();
        std::string name = fn ? fn(flavor & 0x7fff) : "unknown";
        debugLog(formatText("makeChainedDatabaseError: %v %v %v", origin->debugText(), name, e.text()));
    }
    return e;
}

[[gnu::noinline]] std::optional<Error> makeInterruptError(const ErrorOrigin* origin, const ErrorCause& contextError,
                                                bool abortSent) {
    if (!contextError) return std::nullopt;
    if (isDeadlineExceeded(*contextError))
        return makeDriverErrorCode(origin, contextError, 531, std::string(abortSent ? msg::k531Abort : msg::k531));
    if (isContextCanceled(*contextError))
        return makeDriverErrorCode(origin, contextError, 530, std::string(msg::k530));
    return std::nullopt;
}

[[gnu::noinline]] std::string makeDriverWarning(const ErrorOrigin* origin, int64_t code, std::string message) {
    return formatStackTrace("", formatText("%v[Warning %v] ", driverPrefix(origin), code) + message);
}

[[gnu::noinline]] Error formatErrorDebug(const ErrorCause& cause, bool debug, std::string message,
                                         const std::source_location& where) {
    if (debug) debugLog(formatText("%v err=%v", message, cause ? cause->text() : std::string()), where);
    return formatError(cause, std::move(message));
}

}  // namespace vellamar::driver
