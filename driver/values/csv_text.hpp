// The texts of CSV fields: the dialect as the writer uses it, and the fields written at a cursor
// into room the caller has made. Both the writer of records and the decoder that writes a row's
// fields itself write through these, so a field has the same bytes either way.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "common/bytes.hpp"
#include "driver/core/vector_lanes.hpp"
#include "driver/values/csv_dialect.hpp"
#include "driver/values/digit_text.hpp"
#include "driver/values/direct_rows.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

// The longest text of a number: a 64-bit integer or the shortest exponent form of a double.
inline constexpr size_t kCsvNumberTextSize = 40;

// The text of an integer at `out`; its length. A magnitude of 32 bits, which every integer of 32
// bits or fewer has and most wider ones too, is written where the caller is, by the 32-bit writer.
// A wider one below 10^16 is its digits above the last eight, which have 32 bits and no zero in
// front, and then those eight: one division by a constant, where the 64-bit writer counts the
// digits and loops.
template <typename T>
[[gnu::always_inline]] inline size_t csvIntegerText(char* out, T v) {
    char* p = out;
    uint64_t magnitude = static_cast<uint64_t>(v);
    if (v < 0) {
        *p++ = '-';
        magnitude = 0 - magnitude;
    }
    if (sizeof(T) <= 4 || magnitude <= 0xffffffff) return static_cast<size_t>(writeDigits32(p, static_cast<uint32_t>(magnitude)) - out);
    if (magnitude < 10000000000000000) {
        p = writeDigits32(p, static_cast<uint32_t>(magnitude / 100000000));
        writeEightDigits(p, static_cast<uint32_t>(magnitude % 100000000));
        return static_cast<size_t>(p + 8 - out);
    }
    return static_cast<size_t>(writeDigits(p, magnitude) - out);
}

// The shortest text of a double that reads back to it, at most kCsvNumberTextSize bytes; its length.
size_t csvDoubleText(char* out, double d);

// The dialect as the writer uses it: which bytes can start a separator, a quote or a line end,
// and whether a number's text may hold one of them.
struct CsvStyle {
    explicit CsvStyle(CsvDialect d) : dialect(std::move(d)) {
        // An empty separator or quote is refused before a file is made; should one come, every
        // text takes the exact rules.
        exactOnly = dialect.sep.empty() || dialect.quote.empty();
        if (dialect.sep.size() <= sizeof sepWord) std::memcpy(&sepWord, dialect.sep.data(), dialect.sep.size());
        if (exactOnly) return;
        size_t k = 0;
        for (char c : {dialect.sep[0], dialect.quote[0], '\r', '\n'}) {
            special[static_cast<uint8_t>(c)] = true;
            everyByte[k++] = 0x0101010101010101ULL * static_cast<uint8_t>(c);
        }
        for (char c : std::string_view("0123456789+-.eInfNa"))
            if (special[static_cast<uint8_t>(c)]) numbersPlain = false;
    }

    // kVector false takes the way of a processor without SSE2 on any processor.
    template <bool kVector = kSse2>
    [[gnu::always_inline]] bool mayNeedQuotes(std::string_view text) const {
        if (exactOnly) return true;
        const char* p = text.data();
        size_t n = text.size();
        if constexpr (kVector) {
#if defined(__SSE2__)
            // Sixteen bytes against the four at once; the last sixteen, or two overlapping halves
            // of a shorter text, are read from within the text, so no lane holds a byte from
            // outside it.
            if (n >= 16) {
                for (; n > 16; p += 16, n -= 16)
                    if (anyOfFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)))) return true;
                return anyOfFour(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p + n - 16)));
            }
            if (n >= 8) {
                const __m128i front = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p));
                const __m128i back = _mm_loadl_epi64(reinterpret_cast<const __m128i*>(p + n - 8));
                return anyOfFour(_mm_unpacklo_epi64(front, back));
            }
#endif
        } else {
            // Eight bytes at a time: a byte equal to one of the four is a zero byte of their xor.
            for (; n >= 8; p += 8, n -= 8) {
                uint64_t word;
                std::memcpy(&word, p, 8);
                for (uint64_t b : everyByte) {
                    const uint64_t x = word ^ b;
                    if ((x - 0x0101010101010101ULL) & ~x & 0x8080808080808080ULL) return true;
                }
            }
        }
        for (; n > 0; ++p, --n)
            if (special[static_cast<uint8_t>(*p)]) return true;
        return false;
    }

#if defined(__SSE2__)
    [[gnu::always_inline]] bool anyOfFour(__m128i v) const { return _mm_movemask_epi8(lanesOfFour(v)) != 0; }
    // The lanes of `v` that hold one of the four bytes, all ones each.
    [[gnu::always_inline]] __m128i lanesOfFour(__m128i v) const {
        const auto lanes = [&](size_t k) { return _mm_cmpeq_epi8(v, _mm_set1_epi64x(static_cast<long long>(everyByte[k]))); };
        return _mm_or_si128(_mm_or_si128(lanes(0), lanes(1)), _mm_or_si128(lanes(2), lanes(3)));
    }
#endif

    // The most bytes the field of a text of `n` bytes takes: each quote in it doubled, and two around it.
    size_t mostFieldBytes(size_t n) const { return 2 * n + 2 * dialect.quote.size(); }

    CsvDialect dialect;
    std::array<bool, 256> special{};
    // The four bytes of `special`, each repeated through a word.
    std::array<uint64_t, 4> everyByte{};
    bool numbersPlain = true;
    bool exactOnly = false;
    // The separator's bytes in a word, for a writer that stores it at once; a separator longer
    // than the word has none.
    uint32_t sepWord = 0;
};

// The separator that goes before every field of a row but its first, at `p`; the end of it.
[[gnu::always_inline]] inline char* writeCsvSeparator(char* p, std::string_view sep) {
    if (sep.size() == 1) {
        *p = sep[0];
        return p + 1;
    }
    copyFewBytes(p, sep.data(), sep.size());
    return p + sep.size();
}

// Writes one field at `p`, which has room for style.mostFieldBytes(text.size()): the text as it
// is, or quoted (its quotes doubled) where a reader would otherwise take it for something else.
// The end of the field. kVector false looks at the text as a processor without SSE2 does.
template <bool kVector = kSse2>
inline char* writeCsvField(char* p, std::string_view text, const CsvStyle& style) {
    const std::string_view quote = style.dialect.quote;
    const auto put = [&p](std::string_view s) {
        copyFewBytes(p, s.data(), s.size());
        p += s.size();
    };
    if (text.empty()) {
        put(quote);
        put(quote);
    } else if (!style.mayNeedQuotes<kVector>(text)) {
        put(text);
    } else if (text.find(quote) != std::string_view::npos) {
        put(quote);
        size_t from = 0;
        for (size_t q = text.find(quote); q != std::string_view::npos; q = text.find(quote, from)) {
            put(text.substr(from, q + quote.size() - from));
            put(quote);
            from = q + quote.size();
        }
        put(text.substr(from));
        put(quote);
    } else if (text.find(style.dialect.sep) != std::string_view::npos || text.find_first_of("\r\n") != std::string_view::npos) {
        put(quote);
        put(text);
        put(quote);
    } else {
        put(text);
    }
    return p;
}

// The field of a text, as writeCsvField writes it. A text of 4 to 32 bytes is read as two parts
// that overlap, which are looked at for the bytes that can make it need quotes and, when none is
// there, written as they were read: the text is read once and the general writer's setup is
// skipped. Any other text takes writeCsvField. kVector as there.
template <bool kVector = kSse2>
[[gnu::always_inline]] inline char* writeCsvText(char* p, std::string_view text, const CsvStyle& style) {
#if defined(__SSE2__)
    if constexpr (kVector) {
        const char* const s = text.data();
        const size_t n = text.size();
        if (!style.exactOnly) {
            if (n >= 16 && n <= 32) {
                const __m128i front = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
                const __m128i back = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - 16));
                if (_mm_movemask_epi8(_mm_or_si128(style.lanesOfFour(front), style.lanesOfFour(back))) == 0) {
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(p), front);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(p + n - 16), back);
                    return p + n;
                }
            } else if (n >= 8 && n < 16) {
                uint64_t front, back;
                std::memcpy(&front, s, 8);
                std::memcpy(&back, s + n - 8, 8);
                if (!style.anyOfFour(_mm_set_epi64x(static_cast<long long>(back), static_cast<long long>(front)))) {
                    std::memcpy(p, &front, 8);
                    std::memcpy(p + n - 8, &back, 8);
                    return p + n;
                }
            } else if (n >= 4 && n < 8) {
                uint32_t front, back;
                std::memcpy(&front, s, 4);
                std::memcpy(&back, s + n - 4, 4);
                // Both parts twice over: every lane holds a byte of the text.
                if (!style.anyOfFour(_mm_set1_epi64x(static_cast<long long>(uint64_t{back} << 32 | front)))) {
                    std::memcpy(p, &front, 4);
                    std::memcpy(p + n - 4, &back, 4);
                    return p + n;
                }
            }
        }
    }
#endif
    return writeCsvField<kVector>(p, text, style);
}

// A renderer's records, offered to the decoder of a row at the start of a row that may be written
// straight into them: the decoder writes the row's first fields itself, with the functions above,
// and hands the rest (if any) to the renderer value by value. Offered only while no value of the
// rendering has failed and only in a dialect whose numbers never need quotes, so that nothing the
// decoder writes can fail or be quoted.
struct CsvRecordText : DriverDirectRows {
    explicit CsvRecordText(CsvStyle s) : DriverDirectRows(Way::CsvRecords), style(std::move(s)) {}

    const CsvStyle style;
    // The records rendered so far, the current row's fields last.
    std::string records;
    // The fields of a row, and those of the current row written so far.
    size_t width = 0;
    size_t fields = 0;
    // Whether the decoder wrote the current row whole, its line end too, which leaves the end of
    // the row nothing to write.
    bool ended = false;
};

}  // namespace vellamar::driver
