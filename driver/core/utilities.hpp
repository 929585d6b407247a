// Small utilities shared by the driver: the connect monitor, command lines, operating-system
// names, fixed-width fields, decimal parsers, case-insensitive whole-text pattern matching and
// the escaping of control characters in outside texts.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <openssl/bn.h>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "common/log.hpp"

namespace vellamar::driver {

// A mutex `L` that callers take and release themselves, and a wake signal.
//
// Threading contract: Wait and Signal are called with `L` held. Wait releases `L` and starts to
// wait in one step, so a Signal given by a thread that takes `L` after the waiter released it
// always reaches the waiter; a Signal given while nobody waits is not remembered. Wait says
// nothing about why it returned: callers re-check their own condition under `L`.
class Monitor {
public:
    std::mutex L;

    // Waits for a Signal or until `timeout` has passed; zero waits for a Signal only.
    void Wait(std::chrono::nanoseconds timeout);
    void Signal();

private:
    std::condition_variable_any cv_;
    // Counts signals, so that Wait without time-out returns only for a signal given while it
    // waited and never for a spurious wake-up of the condition variable.
    uint64_t signals_ = 0;
};

// A program and its arguments, ready to start.
struct CommandLine {
    std::string program;
    std::vector<std::string> args;
};

// Words of a command line: only blanks separate words, double quotes protect blanks and stay in
// the words. Bytes that are not valid UTF-8 become U+FFFD.
std::vector<std::string> splitCommandLine(std::string_view text);
// The first word, stripped of the double quotes at its ends, is the program; the other words are
// its arguments unchanged.
Result<CommandLine> parseCommandLine(std::string_view text);
// The same rule for words already split (and perhaps substituted one by one).
Result<CommandLine> commandLineFromWords(std::vector<std::string> words);
// Starts the program with standard input, output and error on the null device and the process's
// environment, and returns at once with its process id. The child is reaped in the background
// once it ends; the host's signal handlers are left alone. A program name without "/" is looked
// up in the search path; a match in a relative directory of the path is refused.
Result<pid_t> startCommand(const CommandLine& command);
Status execCommandLine(std::string_view text);

// Path of the running executable; "-" when it cannot be found (a DEBUG line says why).
std::string getOSProgramName(LogBits log);
// Base name of getOSProgramName ("-" stays "-").
std::string getOSProgramBaseName(LogBits log);
// Login name of the current user; empty when it cannot be found.
std::string getOSUserName();

// Opens the file for writing, creating it empty (0666 less the umask) when it does not exist and
// leaving its content alone when it does, and closes it.
Status ensureWritableFile(const std::string& fileName);

// The bytes, followed by pad bytes up to `minimum` when shorter.
Bytes padByteSlice(std::span<const uint8_t> bytes, size_t minimum, uint8_t pad);
// The longest prefix of whole UTF-8 characters no longer than `maxBytes` (an invalid byte counts
// as a one-byte character).
std::string_view limitWidthUTF8(std::string_view text, size_t maxBytes);
// Exactly `width` bytes: the text cut by limitWidthUTF8, then padded.
Bytes fixedWidthBytes(std::string_view text, size_t width, uint8_t pad);

// Decimal digits of the absolute value; 0 has one digit.
size_t bigIntDigitCount(const BIGNUM* n);

// A parsed number and its error: 0 with a syntax error, the type's maximum with a range error.
template <typename T>
struct ParsedUint {
    T value = 0;
    std::optional<Error> err;
};
ParsedUint<uint8_t> parse10Uint8(std::string_view text);
ParsedUint<uint16_t> parse10Uint16(std::string_view text);
ParsedUint<uint32_t> parse10Uint32(std::string_view text);
ParsedUint<uint64_t> parse10Uint64(std::string_view text);
// Every maximal run of digits, each as parse10Uint32 gives it (too large gives 4294967295).
std::vector<uint32_t> parseAllUint32(std::string_view text);
// The first `count` numbers of the text, each given `digits` decimal places: 17.20.03.09 with
// digits 2 and count 3 gives 172003. Unsigned 32-bit arithmetic that wraps around.
uint32_t composeParseAllUint32(std::string_view text, uint32_t digits, uint32_t count);

// The hex dump as one text: the dump's final line break removed and every other line break
// followed by `prefix`. Absent bytes give `noneText`.
std::string formatByteSliceAsHexDump(std::optional<std::span<const uint8_t>> bytes, std::string_view prefix,
                                     std::string_view noneText);

// True when the whole text matches the pattern, without regard to case; an invalid pattern gives
// false.
bool matchesPatternIgnoreCase(std::string_view text, std::string_view pattern);

// Decodes one UTF-8 character at the front of `s`: the code point and its byte count. An invalid
// or truncated sequence gives U+FFFD, a count of 1 and not valid; an empty text gives a count of 0.
struct DecodedRune {
    char32_t rune = 0;
    size_t size = 0;
    bool valid = false;
};
DecodedRune decodeRuneUTF8(std::string_view s);

// Unicode white space: the ASCII spaces, NEL, NO-BREAK SPACE and the space separators.
bool isUnicodeSpace(char32_t r);

// A text from a server we do not control (an identity provider's codes, URLs, reason phrases and
// error descriptions) as it may stand in a log line, an error text or on the user's terminal:
// each byte of a control character (C0, DEL, and a C1 control written in UTF-8) goes out as
// "%XX", so the text can neither start a line of its own nor drive the terminal that shows it.
std::string escapeControlCharacters(std::string_view text);

}  // namespace vellamar::driver
