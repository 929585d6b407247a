// Driver error builders: the fixed text forms of driver and database errors.
//
// The builders read only the session number and the log bits of the connection that raises the
// error; they take it as an ErrorOrigin so that layers below the connection (transport, HTTP
// client) can raise errors too. A null origin stands for "no session yet": session 0, no logs.
#pragma once

#include <cstdint>
#include <source_location>
#include <span>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/log.hpp"

namespace vellamar::driver {

// What the builders need of a connection.
class ErrorOrigin {
public:
    virtual ~ErrorOrigin() = default;
    virtual uint32_t errorSessionNumber() const = 0;
    virtual LogBits errorLogBits() const = 0;
    // "<version> con=<identity> sess=<session>", the connection's text form in log lines.
    virtual std::string debugText() const = 0;
};

// The driver version text of every error text and the client attributes; "20.0.13" until a
// connection creation of the exported interface replaces it.
std::string versionNumber();
void setVersionNumber(std::string version);

// Message texts of the driver's error and warning codes.
namespace msg {
inline constexpr std::string_view k500 = "Empty batch contains no rows";
inline constexpr std::string_view k501 = "Batch row 1 bound parameter count %v differs from batch row %v bound parameter count %v";
inline constexpr std::string_view k502 = "Batch row %v bound parameter %v type %v (%v) differs from batch row 1 type %v (%v)";
inline constexpr std::string_view k503 = "Lost connection to the Vellamar Database";
inline constexpr std::string_view k512 = "No bound parameter values specified";
inline constexpr std::string_view k513 = "Batched row %v actual bound parameter count %v differs from expected bound parameter count %v";
inline constexpr std::string_view k514 = "Actual bound parameter count %v differs from expected bound parameter count %v";
inline constexpr std::string_view k515 = "Bound parameter %v type %v (%v) differs from expected type %v (%v)";
inline constexpr std::string_view k530 = "The context associated with this SQL request has been canceled by another thread.";
inline constexpr std::string_view k531 = "The context timeout expired while the SQL request was being executed.";
inline constexpr std::string_view k531Abort =
    "The context timeout expired while the SQL request was being executed, so an Abort Request was sent to the Vellamar Database.";
inline constexpr std::string_view k540 = "Bound parameter values cannot be specified when using escape function VELLAMAR_READ_CSV";
inline constexpr std::string_view k541 = "Read error: %v";
inline constexpr std::string_view k542 = "Escape function VELLAMAR_READ_CSV specifies an inaccessible file %v";
inline constexpr std::string_view k544 = "VX2 logon mechanism requires username and password";
inline constexpr std::string_view k545 = "LDAP logon mechanism requires username and password, or logdata";
inline constexpr std::string_view k546 =
    "Cannot export result set to file %v because a data type of %v (%v) in column %v of the selected table %v.%v is "
    "not supported for CSV exports.";
inline constexpr std::string_view k548 = "Escape function %v specifies an inaccessible file %v";
inline constexpr std::string_view k548WriteCsv = "Escape function VELLAMAR_WRITE_CSV specifies an inaccessible file %v";
inline constexpr std::string_view k549 = "The Vellamar Database reported non-successful status code %v for statement %v";
inline constexpr std::string_view k550 =
    "Different values must be specified for the field quote and field separator characters, but the same value %v was used";
inline constexpr std::string_view k552 = "Do not specify user with logmech %v";
inline constexpr std::string_view k553 = "Do not specify password with logmech %v";
inline constexpr std::string_view k554Logdata = "Do not specify logdata with logmech %v";
inline constexpr std::string_view k554ClientId = "Do not specify oidc_clientid with logmech %v";
inline constexpr std::string_view k554Scope = "Do not specify oidc_scope with logmech %v";
inline constexpr std::string_view k555 = "Browser Authentication Mechanism requires browser to be specified for %v";
inline constexpr std::string_view k556 = "This database does not support logmech %v";
inline constexpr std::string_view k558 = "Received error response code %v from URL %v";
inline constexpr std::string_view k570 = "Connection is closed";
}  // namespace msg

// "[Version v] [Session s] [Vellamar SQL Driver] message" with stack lines and cause.
Error makeDriverError(const ErrorOrigin* origin, const ErrorCause& cause, std::string message);
// "... [Vellamar SQL Driver] [Error code] message".
Error makeDriverErrorCode(const ErrorOrigin* origin, const ErrorCause& cause, int64_t code, std::string message);
// As makeDriverErrorCode, carrying the bad-connection mark (codes 503 and 570).
Error makeBadConnectionError(const ErrorOrigin* origin, const ErrorCause& cause, int64_t code, std::string message);
// "... [Vellamar Database] [Error code] message" from a Failure or Error parcel (header included).
Error makeChainedDatabaseError(const ErrorOrigin* origin, const ErrorCause& cause, std::span<const uint8_t> parcel);
// Error 530 or 531 for an ended request context; none for anything else.
std::optional<Error> makeInterruptError(const ErrorOrigin* origin, const ErrorCause& contextError, bool abortSent);
// "[Version v] [Session s] [Vellamar SQL Driver] [Warning code] message" with stack lines.
std::string makeDriverWarning(const ErrorOrigin* origin, int64_t code, std::string message);
// As formatError, first writing "<message> err=<cause>" as a DEBUG line when `debug` is set.
Error formatErrorDebug(const ErrorCause& cause, bool debug, std::string message,
                       const std::source_location& where = std::source_location::current());

// Flavor names for the database-error DEBUG line; set by the wire tables once they exist.
using FlavorNameFn = std::string (*)(uint16_t flavor);
void setFlavorNameLookup(FlavorNameFn fn);

}  // namespace vellamar::driver
