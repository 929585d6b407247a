// The fields of one CSV record as windows of its text, and the scans that find them.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

namespace vellamar::driver {

// One field of the record being parsed: a window of the record's text, or of the bytes the
// record's quoted fields with doubled quotes inside were written out to.
struct FieldSpan {
    bool null = false;
    bool unescaped = false;
    size_t offset = 0;
    size_t length = 0;
};

// The first `sep` in `line` from `from` on (npos when there is none), and whether a `quote` comes
// before it there.
size_t findSeparator(std::string_view line, size_t from, char sep, char quote, bool& quoted);

// Appends the fields of `body` (a record's one line without its line end), split at every `sep`,
// when no `quote` is in it; an empty field is NULL. With a quote anywhere it appends nothing and
// is false: quoting is for the general parser, which also reports a quote out of place.
// `sep` and `quote` are neither a line feed nor a carriage return.
bool splitUnquotedLine(std::string_view body, char sep, char quote, std::vector<FieldSpan>& fields);
// The same without vector instructions, as a processor without SSE2 runs it.
bool splitUnquotedLinePortable(std::string_view body, char sep, char quote, std::vector<FieldSpan>& fields);

}  // namespace vellamar::driver
