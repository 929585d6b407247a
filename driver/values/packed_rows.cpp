#include "driver/values/packed_rows.hpp"

#include <sys/mman.h>
#include <unistd.h>

#include <bit>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <utility>
#include <vector>
#include <new>

#include "common/format.hpp"
#include "driver/core/vector_lanes.hpp"
#include "driver/core/wire.hpp"

namespace vellamar::driver {

namespace {

constexpr size_t kHugePage = size_t{2} << 20;

// Mappings released by one batch and kept for the next: a host that loads batch after batch of the
// same shape gets back pages it has touched before instead of faulting in fresh ones. A kept
// mapping is marked free, so the system may take its pages back under memory pressure; then it
// faults in zero pages as a fresh one would.
struct KeptMappings {
    // Room for every array of a batch and the steps by which one grew, so that the largest is not
    // the one turned away; also when a bulk load packs the batch in a part per session.
    static constexpr size_t kMostKept = 32;
    // Enough for the arrays of a million-row batch of a few columns; a host is not left holding
    // more than that after its largest batch.
    static constexpr size_t kMostKeptBytes = size_t{256} << 20;
    std::mutex mu;
    std::vector<std::pair<void*, size_t>> kept;  // address, mapped size
    size_t keptBytes = 0;
};
// Never destroyed: a store released while the process exits still finds it.
KeptMappings& keptMappings() {
    static auto* kept = [] {
        auto* k = new KeptMappings;
        k->kept.reserve(KeptMappings::kMostKept);
        return k;
    }();
    return *kept;
}

size_t mappedSize(size_t bytes) { return (bytes + kHugePage - 1) / kHugePage * kHugePage; }

// A mapping of `size` bytes (a whole number of huge pages) that starts on a huge-page boundary, so
// that all of it can be backed by huge pages: the system places a mapping anywhere, and the 4 KiB
// pages of an unaligned head and tail cost a fault each when first written, and again after every
// MADV_FREE on some virtual machines.
void* mapHugePageAligned(size_t size) {
    const size_t span = size + kHugePage;
    void* raw = ::mmap(nullptr, span, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (raw == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<uintptr_t>(raw);
    const uintptr_t aligned = (start + kHugePage - 1) & ~(kHugePage - 1);
    if (const size_t head = aligned - start; head > 0) ::munmap(raw, head);
    if (const size_t tail = start + span - (aligned + size); tail > 0) ::munmap(reinterpret_cast<void*>(aligned + size), tail);
    void* p = reinterpret_cast<void*>(aligned);
    (void)::madvise(p, size, MADV_HUGEPAGE);
    return p;
}

}  // namespace

void* allocateLargeArray(size_t bytes) {
    if (bytes < kLargeArrayBytes) {
        void* p = std::malloc(bytes == 0 ? 1 : bytes);
        if (!p) throw std::bad_alloc();
        return p;
    }
    const size_t size = mappedSize(bytes);
    {
        KeptMappings& k = keptMappings();
        std::lock_guard lock(k.mu);
        // The latest release of the size first: its pages are the likeliest still to be there.
        for (size_t i = k.kept.size(); i-- > 0;)
            if (k.kept[i].second == size) {
                void* p = k.kept[i].first;
                k.keptBytes -= size;
                k.kept.erase(k.kept.begin() + static_cast<std::ptrdiff_t>(i));
                return p;
            }
    }
    return mapHugePageAligned(size);
}

void preferHugePages(void* p, size_t bytes) noexcept {
    const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
    const auto begin = (reinterpret_cast<uintptr_t>(p) + page - 1) & ~(page - 1);
    const auto end = (reinterpret_cast<uintptr_t>(p) + bytes) & ~(page - 1);
    if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

void deallocateLargeArray(void* p, size_t bytes) noexcept {
    if (!p) return;
    if (bytes < kLargeArrayBytes) {
        std::free(p);
        return;
    }
    const size_t size = mappedSize(bytes);
    if (size > KeptMappings::kMostKeptBytes || ::madvise(p, size, MADV_FREE) != 0) {
        ::munmap(p, size);
        return;
    }
    // The latest release is kept; the ones released longest ago make room for it. The list never
    // grows past its reserved room, so keeping one allocates nothing.
    KeptMappings& k = keptMappings();
    std::lock_guard lock(k.mu);
    while (!k.kept.empty() && (k.kept.size() >= KeptMappings::kMostKept || k.keptBytes + size > KeptMappings::kMostKeptBytes)) {
        ::munmap(k.kept.front().first, k.kept.front().second);
        k.keptBytes -= k.kept.front().second;
        k.kept.erase(k.kept.begin());
    }
    k.kept.emplace_back(p, size);
    k.keptBytes += size;
}

VellamarValue PackedStore::view(const PackedValue& p) const {
    VellamarValue v;
    v.m_uCookedDataType = p.type;
    v.m_uScale = p.scale;
    if (p.present()) {
        v.m_bPresent = true;
        v.m_abyValue = ByteView::borrowed(bytes(p));
    } else {
        v.m_uByteCount = p.size;
    }
    return v;
}

Error PackedStore::arenaFull() { return Error::fromText("The bound values of the batch take 4 GiB or more"); }

std::optional<uint32_t> PackedStore::arenaOffset(std::span<const uint8_t> b) {
    // The bytes may already lie in the arena (a value viewed and stored back): they stay put.
    if (!b.empty() && !m_arena.empty() && b.data() >= m_arena.data() && b.data() + b.size() <= m_arena.data() + m_arena.size())
        return static_cast<uint32_t>(b.data() - m_arena.data());
    if (b.size() > kMostArenaBytes - m_arena.size()) return std::nullopt;
    // Grown without clearing, then copied into at once.
    const size_t at = m_arena.size();
    m_arena.resize(at + b.size());
    if (!b.empty()) std::memcpy(m_arena.data() + at, b.data(), b.size());
    return static_cast<uint32_t>(at);
}

Status PackedStore::store(PackedValue& slot, const VellamarValue& v) {
    PackedValue p;
    p.type = v.m_uCookedDataType;
    p.scale = v.m_uScale;
    if (!v.m_bPresent) {
        p.size = static_cast<uint32_t>(std::min<uint64_t>(v.m_uByteCount, std::numeric_limits<uint32_t>::max()));
        slot = p;
        return {};
    }
    p.flags = PackedValue::kPresent;
    const auto b = v.m_abyValue.span();
    p.size = static_cast<uint32_t>(b.size());
    const bool inHost =
        !m_host.empty() && !b.empty() && b.data() >= m_host.data() && b.data() + b.size() <= m_host.data() + m_host.size();
    if (inHost) {
        p.offset = static_cast<uint32_t>(b.data() - m_host.data());
    } else {
        const auto at = arenaOffset(b);
        if (!at) return fail(arenaFull());
        p.flags |= PackedValue::kInArena;
        p.offset = *at;
    }
    slot = p;
    return {};
}

void PackedStore::appendArena(uint16_t type, uint8_t scale, std::span<const uint8_t> b) {
    const auto at = arenaOffset(b);
    if (!at) return appendFailure(arenaFull());
    m_values.push_back(PackedValue{*at, static_cast<uint32_t>(b.size()), type, scale,
                                  static_cast<uint8_t>(PackedValue::kPresent | PackedValue::kInArena)});
}

void PackedStore::append(const VellamarValue& v) {
    if (v.m_err) return appendFailure(*v.m_err);
    m_values.emplace_back();
    if (auto st = store(m_values.back(), v); !st) {
        m_values.pop_back();
        appendFailure(st.error());
    }
}

void PackedStore::appendFailure(Error err) {
    m_failures.emplace(m_values.size(), std::move(err));
    m_values.push_back(PackedValue{});
}

const Error* PackedStore::failure(size_t valueIndex) const {
    if (m_failures.empty()) return nullptr;
    auto it = m_failures.find(valueIndex);
    return it == m_failures.end() ? nullptr : &it->second;
}

RowPacker::Written RowPacker::writeRow(size_t r, const uint8_t* prefixes, size_t columns, uint8_t* nulls, uint8_t*& w,
                                      const uint8_t* end) const {
    PackedStore store = newStore(1);
    packRows(r, 1, 1, store);
    if (store.rowCount() != 1 || store.hasFailures() || store.rowLength(0) != columns) return Written::Failed;
    for (size_t i = 0; i < columns; ++i) {
        const PackedValue& v = store.at(0, i);
        const auto b = store.bytes(v);
        const bool fits = v.present() ? putWireValue(w, end, prefixes[i], b.data(), b.size())
                                      : putWireNull(w, end, prefixes[i], v.size, nulls, i);
        if (!fits) return Written::NoRoom;
    }
    return Written::Row;
}

RowPacker::Written RowPacker::writeParcels(const ParcelRun& run, const uint8_t* base, uint8_t*& w, const uint8_t* end,
                                          std::vector<uint32_t>& ends) const {
    return writeParcelRun(
        run, base, w, end, ends,
        [&](size_t r, uint8_t* start, uint8_t*& at, const uint8_t* stop) {
            return writeRow(r, run.prefixes.data(), run.prefixes.size(), start + 4, at, stop);
        },
        [&](size_t r) { prefetchRow(r); });
}

size_t putLongDataHeader(uint8_t* const start, const uint8_t* w, const uint8_t* const end, size_t length, uint16_t flavor) {
    if (end - w < 4) return 0;
    std::memmove(start + 8, start + 4, length - 4);
    length += 4;
    const uint16_t longFlavor = flavor | kLongHeaderBit;
    start[0] = static_cast<uint8_t>(longFlavor >> 8);
    start[1] = static_cast<uint8_t>(longFlavor);
    start[2] = 0;
    start[3] = 0;
    for (size_t i = 0; i < 4; ++i) start[4 + i] = static_cast<uint8_t>(length >> (8 * (3 - i)));
    return length;
}

std::string PackedRows::text() const {
    return formatText("%v rows of bound values", m_packer ? m_packer->rowCount() : m_store.rowCount());
}

PackedStore PackedRows::packAll() const {
    PackedStore out = m_packer->newStore(m_packer->rowCount());
    m_packer->packRows(0, 1, m_packer->rowCount(), out);
    return out;
}

PackedStore PackedRows::take() const {
    if (!m_packer) return std::exchange(m_store, PackedStore{});
    PackedStore out = packAll();
    m_packer.reset();
    return out;
}

PackedStore PackedRows::copy() const { return m_packer ? packAll() : m_store; }

namespace {

// The reading of appendSmallNumber for a text of at most 18 digits, which cannot overflow: every
// digit into the value, the trailing zeros taken out of it after. False for a text that is not a
// sign, digits and at most one point.
bool readShortNumber(const char* p, const char* end, int64_t& unscaled, int& scale) {
    uint64_t value = 0;
    int digits = 0, point = -1;
    unsigned notDigit = 0;
    for (; p != end; ++p) {
        if (*p == '.') {
            if (point >= 0) return false;
            point = digits;
            continue;
        }
        const auto d = static_cast<unsigned>(*p - '0');
        notDigit |= d > 9 ? 1u : 0u;
        value = value * 10 + d;
        ++digits;
    }
    if (notDigit || digits == 0) return false;
    scale = point < 0 ? 0 : digits - point;
    if (value != 0)
        while (value % 10 == 0) {
            value /= 10;
            --scale;
        }
    unscaled = static_cast<int64_t>(value);
    return true;
}

// The bytes of a small number: its sign, its value of at most 18 digits and its scale.
std::optional<size_t> putSmallNumber(uint8_t* out, bool negative, int64_t unscaled, int scale) {
    if (negative) unscaled = -unscaled;
    if (scale < std::numeric_limits<int16_t>::min() || scale > std::numeric_limits<int16_t>::max()) return std::nullopt;
    // The scale, then the shortest two's complement, big-endian: as many bytes as the value takes
    // past its redundant sign bits, one at the least.
    const auto u = static_cast<uint16_t>(static_cast<int16_t>(scale));
    out[0] = static_cast<uint8_t>(u >> 8);
    out[1] = static_cast<uint8_t>(u);
    const size_t n = 8 - static_cast<size_t>(__builtin_clrsbll(unscaled)) / 8;
    // All eight bytes written, the value's last byte at the n-th: the room holds them.
    uint64_t bigEndian = static_cast<uint64_t>(unscaled) << (8 * (8 - n));
    if constexpr (std::endian::native == std::endian::little) bigEndian = std::byteswap(bigEndian);
    std::memcpy(out + 2, &bigEndian, 8);
    return 2 + n;
}

// The number that eight digits make, each a byte of 0 to 9 with the first in the lowest byte:
// pairs, then fours, then the eight, each step one multiplication.
uint64_t eightDigits(uint64_t v) {
    v = (v * 10 + (v >> 8)) & 0x00FF00FF00FF00FF;
    v = (v * 100 + (v >> 16)) & 0x0000FFFF0000FFFF;
    return (v * 10000 + (v >> 32)) & 0xFFFFFFFF;
}

// The bytes of a number of at most 16 digits read without its point, whose last digit is
// `lastDigit`: trailing zeros go into the scale, and zero travels without bytes.
std::optional<size_t> putShortNumber(uint8_t* out, bool negative, uint64_t unscaled, int scale, uint64_t lastDigit) {
    if (unscaled == 0) return 0;
    if (lastDigit == 0)
        while (unscaled % 10 == 0) {
            unscaled /= 10;
            --scale;
        }
    return putSmallNumber(out, negative, static_cast<int64_t>(unscaled), scale);
}

size_t sizeOrNot(std::optional<size_t> n) { return n ? *n : kNotSmallNumber; }

}  // namespace

bool appendSmallNumber(Bytes& out, std::string_view text) {
    uint8_t bytes[kMostSmallNumberBytes];
    const auto n = writeSmallNumber(bytes, text);
    if (!n) return false;
    out.insert(out.end(), bytes, bytes + *n);
    return true;
}

std::optional<size_t> writeSmallNumber(uint8_t* out, std::string_view text) {
    // The same reading as the general parser: an optional sign, digits with at most one point;
    // trailing zeros go into a smaller (even negative) scale. One pass over the text, and the
    // bytes written at once: a batch reads a million of these.
    const char* p = text.data();
    const char* const end = p + text.size();
    bool negative = false;
    if (p != end && (*p == '+' || *p == '-')) {
        negative = *p == '-';
        ++p;
    }
    int64_t unscaled = 0;
    int scale = 0;
    constexpr std::ptrdiff_t kShortText = 18;  // digits and a point
    if (end - p <= kShortText) {
        if (!readShortNumber(p, end, unscaled, scale)) return std::nullopt;
        if (unscaled == 0) return 0;  // zero travels without bytes
    } else {
        int digits = 0, fraction = 0;
        bool point = false, sawDigit = false;
        int zeros = 0;  // trailing zeros not yet taken into the value
        for (; p != end; ++p) {
            const char c = *p;
            if (c == '.') {
                if (point) return std::nullopt;
                point = true;
                continue;
            }
            const auto d = static_cast<unsigned>(c - '0');
            if (d > 9) return std::nullopt;
            sawDigit = true;
            fraction += point ? 1 : 0;
            if (d == 0) {
                if (digits > 0) ++zeros;  // leading zeros count for nothing
                continue;
            }
            if (digits + zeros + 1 > 18) return std::nullopt;
            for (; zeros > 0; --zeros) {
                unscaled *= 10;
                ++digits;
            }
            unscaled = unscaled * 10 + d;
            ++digits;
        }
        // A text of no digit at all is for the general parser to refuse, and so are longer
        // fractions, with its own text.
        if (!sawDigit || fraction > 255) return std::nullopt;
        // The general parser keeps the last digit of the text even when it is a zero ("0", "10"
        // as "1" at scale -1, "0.0" as "0" at scale 0).
        scale = fraction - zeros;
        if (unscaled == 0) return 0;  // zero travels without bytes
    }
    return putSmallNumber(out, negative, unscaled, scale);
}

namespace {

template <bool kVector>
[[gnu::always_inline]] inline size_t smallNumberBytesWith(uint8_t* out, std::string_view text, size_t before) {
    if constexpr (std::endian::native == std::endian::little) {
        // The text is read in words that end where it ends, so that its last digit lies in the
        // highest byte and needs no moving; the bytes in front of it count as zeros.
        const size_t size = text.size();
        const char* const end = text.data() + size;
        const bool negative = size > 0 && text[0] == '-';
        const size_t body = size - (negative || (size > 0 && text[0] == '+') ? 1 : 0);
        constexpr uint64_t kZeros = 0x3030303030303030;
        if (body - 1 < 8 && before + size >= 8) {
            uint64_t w;
            std::memcpy(&w, end - 8, 8);
            const uint64_t t = (w ^ kZeros) & (~uint64_t{0} << (8 * (8 - body)));
            uint64_t point;
            // One point at most, and a digit besides.
            if (!digitsOrPoints(t, point) || (point & (point - 1)) != 0 || body == (point != 0 ? 1u : 0u)) return kNotSmallNumber;
            // The digits in front of the point move up over it.
            const uint64_t front = (point << 1) - (point != 0 ? 1 : 0);
            const uint64_t digits = (t & ~front) | ((t << 8) & front);
            return sizeOrNot(putShortNumber(out, negative, eightDigits(digits), std::countl_zero(point) / 8 % 8, digits >> 56));
        }
        if constexpr (kVector) {
#if defined(__SSE2__)
            // Nine to 16 characters past the sign checked at once, with the point's place found in the
            // same few instructions; the two words then give the digits.
            if (body - 9 < 8 && before + size >= 16) {
                const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(end - 16));
                // A byte past ASCII compares as negative, below '0'.
                const __m128i digit = _mm_and_si128(_mm_cmpgt_epi8(c, _mm_set1_epi8('0' - 1)), _mm_cmplt_epi8(c, _mm_set1_epi8('9' + 1)));
                const __m128i dot = _mm_cmpeq_epi8(c, _mm_set1_epi8('.'));
                const auto inText = static_cast<unsigned>(0xFFFF0000u >> body) & 0xFFFFu;
                const unsigned points = static_cast<unsigned>(_mm_movemask_epi8(dot)) & inText;
                const unsigned read = static_cast<unsigned>(_mm_movemask_epi8(_mm_or_si128(digit, dot))) & inText;
                // One point at most; there are eight digits besides at the least.
                if (read != inText || (points & (points - 1)) != 0) return kNotSmallNumber;
                uint64_t lo, hi;
                std::memcpy(&lo, end - 16, 8);
                std::memcpy(&hi, end - 8, 8);
                uint64_t tLo = (lo ^ kZeros) & (~uint64_t{0} << (8 * (16 - body))), tHi = hi ^ kZeros;
                int scale = 0;
                if (points != 0) {
                    // The digits in front of the point move up over it, the last of the first word's
                    // into the second word's first byte.
                    const auto at = static_cast<unsigned>(__builtin_ctz(points));
                    scale = 15 - static_cast<int>(at);
                    const uint64_t front = ~uint64_t{0} >> (56 - 8 * (at % 8));
                    if (at >= 8) {
                        tHi = (tHi & ~front) | (((tHi << 8) | (tLo >> 56)) & front);
                        tLo <<= 8;
                    } else {
                        tLo = (tLo & ~front) | ((tLo << 8) & front);
                    }
                }
                return sizeOrNot(putShortNumber(out, negative, eightDigits(tLo) * 100000000 + eightDigits(tHi), scale, tHi >> 56));
            }
#endif
        } else if (body - 9 < 8 && before + size >= 16) {
            uint64_t lo, hi;
            std::memcpy(&lo, end - 16, 8);
            std::memcpy(&hi, end - 8, 8);
            const uint64_t tLo = (lo ^ kZeros) & (~uint64_t{0} << (8 * (16 - body))), tHi = hi ^ kZeros;
            uint64_t pLo, pHi;
            // One point at most; there are eight digits besides at the least.
            if (!digitsOrPoints(tLo, pLo) || !digitsOrPoints(tHi, pHi) || ((pLo & (pLo - 1)) | (pHi & (pHi - 1))) != 0 ||
                (pLo != 0 && pHi != 0))
                return kNotSmallNumber;
            using Word = unsigned __int128;
            const Word t = Word{tHi} << 64 | tLo, point = Word{pHi} << 64 | pLo;
            const Word front = (point << 1) - (point != 0 ? 1 : 0);
            const Word digits = (t & ~front) | ((t << 8) & front);
            const int scale = pHi != 0 ? std::countl_zero(pHi) / 8 : pLo != 0 ? 8 + std::countl_zero(pLo) / 8 : 0;
            return sizeOrNot(putShortNumber(
                out, negative, eightDigits(static_cast<uint64_t>(digits)) * 100000000 + eightDigits(static_cast<uint64_t>(digits >> 64)),
                scale, static_cast<uint64_t>(digits >> 120)));
        }
    }
    return sizeOrNot(writeSmallNumber(out, text));
}

}  // namespace

size_t smallNumberBytes(uint8_t* out, std::string_view text, size_t before) { return smallNumberBytesWith<kSse2>(out, text, before); }

size_t smallNumberBytesPortable(uint8_t* out, std::string_view text, size_t before) {
    return smallNumberBytesWith<false>(out, text, before);
}

}  // namespace vellamar::driver
