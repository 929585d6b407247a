// Error values shared by every layer of the driver.
//
// An error is an immutable, shared value that holds its complete text: message, stack lines,
// causes, and, when it makes the connection unusable, the bad-connection mark. The code of an
// error is not a field: it is read back from the text (`getErrorCode`), so that wrapping keeps the
// outermost code visible first.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/format.hpp"

namespace vellamar {

// The SQL-access layer's marker text; a connection whose failure carries it is discarded.
inline constexpr std::string_view kBadConnectionText = "driver: bad connection";

// What an error means to code that reacts to it, independent of its text: the end of a result's
// rows, a peer that closed or reset the connection, a cancelled context, a passed deadline.
enum class ErrorKind { Other, EndOfData, PeerGone, Canceled, DeadlineExceeded };

class Error {
public:
    // A text error, optionally paired with the bad-connection marker (the pair's text ends with a
    // line break and the marker's text).
    static Error fromText(std::string text, bool badConnection = false);
    // An error whose text is complete as given and that carries the mark without adding a line:
    // joins and lists of errors, whose marked members already show the marker in their texts.
    static Error carrying(std::string text, bool badConnection);
    // An error of a kind other code tests for; the text is only what it shows.
    static Error ofKind(ErrorKind kind, std::string text);

    // The complete text; for a marked error it ends with "\n" and the marker's text.
    const std::string& text() const { return m_rep->text; }
    bool isBadConnection() const { return m_rep->badConnection; }
    ErrorKind kind() const { return m_rep->kind; }
    bool is(ErrorKind k) const { return m_rep->kind == k; }
    // The same error paired with the marker (itself when already marked); the kind stays.
    Error withBadConnectionMark() const;
    // The same text, kind and all, without the mark's effect: the connection it names is not to be
    // discarded although the text shows how the failure was met.
    Error withoutBadConnectionEffect() const;

    std::string displayText() const { return m_rep->text; }

private:
    struct Rep {
        std::string text;
        bool badConnection = false;
        ErrorKind kind = ErrorKind::Other;
    };
    explicit Error(std::shared_ptr<const Rep> rep) : m_rep(std::move(rep)) {}
    std::shared_ptr<const Rep> m_rep;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error e) { return std::unexpected<Error>(std::move(e)); }

// A held error, if any, as the outcome of an operation: success when none was held.
inline Status statusOf(const std::optional<Error>& held) { return held ? Status(fail(*held)) : Status(); }

// The optional cause handed to the error builders: nothing, an error, the failure of a Status (a
// success is no cause) or an error held in an optional.
class ErrorCause {
public:
    ErrorCause() = default;
    ErrorCause(std::nullopt_t) {}
    ErrorCause(const Error& e) : m_e(e) {}
    ErrorCause(const Status& s) {
        if (!s) m_e = s.error();
    }
    ErrorCause(const std::optional<Error>& e) : m_e(e) {}

    explicit operator bool() const { return m_e.has_value(); }
    const Error& operator*() const { return *m_e; }
    const Error* operator->() const { return &*m_e; }
    const std::optional<Error>& error() const { return m_e; }

private:
    std::optional<Error> m_e;
};

// One "\n at <function> <file>:<line>" line per frame of the calling thread, innermost first,
// starting `skip` frames above the caller of this function, at most 64 frames.
std::string stackLines(int skip = 0);

// Reads what naming stack lines needs (the symbol tables and the address ranges of the debug
// information of the loaded modules) ahead of the first error, which would otherwise pay for it.
// The library's start-up thread calls it once the exports no longer wait for that thread. The
// line and function tables of each unit of the debug information are still read on the first
// look-up in that unit: reading them all ahead would take seconds and hundreds of megabytes.
void prepareStackLines();

// Component names of the current call stack, outermost first, joined by `separator`.
std::string simpleStack(std::string_view separator);

// A plain error: the message, the stack lines and the cause. The message is used as it is;
// placeholders have been rendered by the caller (see the template overloads).
Error formatError(const ErrorCause& cause, std::string message);

template <typename... Args>
Error formatError(const ErrorCause& cause, std::string_view format, Args&&... args) {
    return formatError(cause, formatText(format, std::forward<Args>(args)...));
}

// The text of an error: message, stack lines, "\nCaused by " and the cause text when not empty.
std::string formatStackTrace(std::string_view causeText, std::string message);

// The two joined by a line break and the transition; either alone when the other is absent.
std::optional<Error> concatErrors(const ErrorCause& first, std::string_view transition, const ErrorCause& second);
Error enumerateErrors(const std::vector<Error>& errors);

// The number in the first "[Error N]" group of the text; 0 when there is none.
int64_t getErrorCode(std::string_view text);
inline int64_t getErrorCode(const Error& e) { return getErrorCode(e.text()); }
inline int64_t getErrorCode(const ErrorCause& e) { return e ? getErrorCode(e->text()) : 0; }

}  // namespace vellamar
