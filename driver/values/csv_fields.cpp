#include "driver/values/csv_fields.hpp"

#include <bit>
#include <cstdint>
#include <cstring>

#include "driver/core/vector_lanes.hpp"

namespace vellamar::driver {

size_t findSeparator(std::string_view line, size_t from, char sep, char quote, bool& quoted) {
    quoted = false;
    size_t p = from;
    // Fields are short: eight bytes at a time up to the first separator or quote, and from there
    // on byte by byte.
    if constexpr (std::endian::native == std::endian::little) {
        constexpr uint64_t kOnes = 0x0101010101010101ULL, kHighs = 0x8080808080808080ULL;
        const uint64_t seps = kOnes * static_cast<uint8_t>(sep), quotes = kOnes * static_cast<uint8_t>(quote);
        auto zeroBytes = [](uint64_t v) { return (v - kOnes) & ~v & kHighs; };
        for (; p <= line.size() && line.size() - p >= 8; p += 8) {
            uint64_t x;
            std::memcpy(&x, line.data() + p, 8);
            // The lowest byte marked is the first match; a mark above it may be false.
            if (const uint64_t hit = zeroBytes(x ^ seps) | zeroBytes(x ^ quotes)) {
                p += static_cast<size_t>(std::countr_zero(hit)) / 8;
                break;
            }
        }
    }
    for (; p < line.size() && line[p] != sep; ++p) quoted |= line[p] == quote;
    return p < line.size() ? p : std::string_view::npos;
}

namespace {

template <bool kVector>
[[gnu::always_inline]] inline bool splitUnquotedLineWith(std::string_view body, char sep, char quote, std::vector<FieldSpan>& fields) {
    const size_t before = fields.size();
    const char* const text = body.data();
    const size_t size = body.size();
    size_t start = 0;
    auto fieldTo = [&](size_t end) {
        fields.push_back(FieldSpan{end == start, false, start, end - start});
        start = end + 1;
    };
    size_t p = 0;
#if defined(__SSE2__)
    if constexpr (kVector) {
        // Most records are a few dozen bytes: one look at sixteen of them finds every separator
        // and any quote among them.
        const __m128i seps = _mm_set1_epi8(sep), quotes = _mm_set1_epi8(quote);
        for (; size - p >= 16; p += 16) {
            const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(text + p));
            if (_mm_movemask_epi8(_mm_cmpeq_epi8(x, quotes)) != 0) {
                fields.resize(before);
                return false;
            }
            for (auto marks = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, seps))); marks != 0; marks &= marks - 1)
                fieldTo(p + static_cast<size_t>(std::countr_zero(marks)));
        }
    }
#endif
    for (; p < size; ++p) {
        if (text[p] == quote) {
            fields.resize(before);
            return false;
        }
        if (text[p] == sep) fieldTo(p);
    }
    fieldTo(size);
    return true;
}

}  // namespace

bool splitUnquotedLine(std::string_view body, char sep, char quote, std::vector<FieldSpan>& fields) {
    return splitUnquotedLineWith<kSse2>(body, sep, quote, fields);
}

bool splitUnquotedLinePortable(std::string_view body, char sep, char quote, std::vector<FieldSpan>& fields) {
    return splitUnquotedLineWith<false>(body, sep, quote, fields);
}

}  // namespace vellamar::driver
