// Packed rows taken from the host's buffer to the wire: a buffer changed after its walk, parcels
// written into whatever room a message has left, and values past the arena's limit.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "capi/bind_batch.hpp"
#include "capi/row_values.hpp"
#include "capi/tagged_values.hpp"
#include "driver/values/batch_rows.hpp"
#include "driver/values/codecs.hpp"
#include "driver/values/packed_rows.hpp"
#include "packed_batch_fixture.hpp"

namespace vellamar::driver {
namespace {

using namespace packed_batch_testing;

// The rows are packed, or written as a load sends them, from the host's buffer after the walk has
// read it: a host that changes it in between gets a failure in the row it changed, never a read
// past that row, nor a row written that would misframe what follows it.
TEST(PackedBatch, ABufferChangedAfterItsWalkPacksAsFailures) {
    // Rows of 17 bytes: "S", a length of 8 bytes, two letters, "I" and four bytes, "Z".
    const Bytes original = buffer({{text("ab"), i32(1)}, {text("cd"), i32(2)}, {text("ef"), i32(3)}}, ByteOrder::BigEndian);
    constexpr size_t kRowBytes = 17;
    // As the load types the rows: a VARCHAR behind two bytes of length, an INTEGER of its own size.
    const uint8_t prefixes[] = {2, 0};
    struct Case {
        const char* name;
        size_t row;
        std::function<void(uint8_t*)> change;  // of the row's first byte on
        size_t failsAt;                         // the value that packs as a failure; SIZE_MAX for none
    } cases[] = {
        {"unchanged", SIZE_MAX, {}, SIZE_MAX},
        {"a length past the buffer", 0, [](uint8_t* r) { std::fill(r + 1, r + 9, 0xFF); }, 0},
        {"a length into the next row", 0, [](uint8_t* r) { r[8] = 20; }, 0},
        {"a length past the last row", 2, [](uint8_t* r) { r[8] = 20; }, 0},
        {"an unknown tag", 1, [](uint8_t* r) { r[11] = '?'; }, 1},
        // A longer text and a NULL in the integer's place, ending where the row ended: it packs,
        // but no NULL of the integer's size can be written where the walk found none.
        {"a NULL in a column of fixed size", 1, [](uint8_t* r) { r[8] = 6, r[15] = 'N'; }, SIZE_MAX},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes host = original;
        auto borrowed = std::make_shared<capi::BorrowedBuffer>(std::span<const uint8_t>(host));
        auto got = capi::packBindBatch(borrowed, ByteOrder::BigEndian);
        ASSERT_TRUE(got) << got.error().text();
        if (c.change) c.change(host.data() + c.row * kRowBytes);
        const auto& batch = *std::get<std::shared_ptr<const sqlaccess::Batch>>(got->argument);
        const RowPacker* packer = dynamic_cast<const PackedRows&>(*batch.packed).packer();
        ASSERT_NE(packer, nullptr);
        PackedStore store = packer->newStore(3);
        packer->packRows(0, 1, 3, store);
        ASSERT_EQ(store.rowCount(), 3u);
        for (size_t r = 0; r < 3; ++r) {
            SCOPED_TRACE(::testing::Message() << "row " << r);
            uint8_t out[64], nulls = 0;
            uint8_t* w = out;
            const auto written = packer->writeRow(r, prefixes, 2, &nulls, w, out + sizeof out);
            if (r == c.row) {
                EXPECT_EQ(written, RowPacker::Written::Failed);
            } else {
                ASSERT_EQ(written, RowPacker::Written::Row);
                const char letter = static_cast<char>('a' + 2 * r);
                const Bytes want = {0, 2, uint8_t(letter), uint8_t(letter + 1), 0, 0, 0, uint8_t(r + 1)};
                EXPECT_EQ(Bytes(out, w), want);
                EXPECT_EQ(nulls, 0);
            }
            if (r != c.row || c.failsAt == SIZE_MAX) {
                EXPECT_EQ(store.failure(store.valueIndex(r, 0)), nullptr);
                EXPECT_EQ(store.rowLength(r), 2u);
                continue;
            }
            // The failure stands where the changed value would have.
            ASSERT_NE(store.failure(store.valueIndex(r, c.failsAt)), nullptr);
            EXPECT_EQ(store.failure(store.valueIndex(r, c.failsAt))->text(), "The bind values changed while the request read them");
        }
    }
}

// A load writes the rows of settled columns into the room its message has left, skipping the
// room check of each value where the whole row fits: whatever the room, the parcels are the bytes
// the row-by-row write gives, as many of them as fit, and nothing is written at or past the end.
TEST(PackedBatch, ParcelsWrittenIntoAnyRoomAreTheRowByRowParcels) {
    const std::string twentyDigits = "0000000000000000012.5";
    const std::vector<std::vector<Writer>> sixKinds = {
        {i32(1), i64(-7), f64(0.5), text("a"), date("2024-01-10"), number("12.50")},
        {i32(-2), i64(1LL << 40), f64(-1e300), text(std::string(40, 'b')), date("2024-02-29"), number(twentyDigits)},
        {i32(3), i64(0), f64(0), text(""), date("1900-01-01"), number("-123456789.01")},
    };
    // Values that each take more room behind a prefix of four bytes than in the host's buffer.
    const std::vector<std::vector<Writer>> widened = {
        {i32(1), i32(2), i64(3), f64(4)}, {i32(-1), i32(-2), i64(-3), f64(-4)}, {i32(7), i32(8), i64(9), f64(10)}};
    // Values of fixed sizes side by side with no prefix, which are moved as one, in runs of three,
    // two and seven: before a text, and at the row's end, where no byte but its end lies past them.
    const std::vector<std::vector<Writer>> runs = {
        {i32(1), i64(-7), f64(0.5), text("ab"), i32(3), i32(4), text("d"), i64(5), i32(6), f64(7), i32(8), i32(9), i64(10), f64(1)},
        {i32(-5), i64(1LL << 40), f64(-1e300), text(""), i32(7), i32(-8), text(""), i64(-9), i32(10), f64(11), i32(12), i32(13),
         i64(14), f64(2)},
        {i32(9), i64(0), f64(0), text(std::string(30, 'c')), i32(11), i32(12), text("e"), i64(0), i32(0), f64(0), i32(0), i32(0),
         i64(0), f64(3)}};
    // Each prefix a load gives: none, one byte (a NUMBER), two (a VARCHAR) and four.
    const std::vector<uint8_t> sixPrefixes = {0, 4, 0, 2, 2, 1}, widePrefixes = {4, 4, 4, 4}, runPrefixes = {0, 0, 0, 2, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0};
    struct Case {
        const char* name;
        const std::vector<std::vector<Writer>>& rows;
        const std::vector<uint8_t>& prefixes;
        ByteOrder order;
        size_t first, step, count;
    } cases[] = {
        {"six kinds", sixKinds, sixPrefixes, ByteOrder::BigEndian, 0, 1, 3},
        {"six kinds, little-endian", sixKinds, sixPrefixes, ByteOrder::LittleEndian, 0, 1, 3},
        {"six kinds, every other row", sixKinds, sixPrefixes, ByteOrder::BigEndian, 0, 2, 2},
        {"six kinds from the second row, little-endian", sixKinds, sixPrefixes, ByteOrder::LittleEndian, 1, 1, 2},
        {"widened", widened, widePrefixes, ByteOrder::BigEndian, 0, 1, 3},
        {"widened, little-endian", widened, widePrefixes, ByteOrder::LittleEndian, 0, 1, 3},
        {"runs of fixed sizes", runs, runPrefixes, ByteOrder::BigEndian, 0, 1, 3},
        {"runs of fixed sizes, every other row", runs, runPrefixes, ByteOrder::BigEndian, 0, 2, 2},
        {"runs of fixed sizes, little-endian", runs, runPrefixes, ByteOrder::LittleEndian, 0, 1, 3},
    };
    constexpr uint8_t kGuard = 0xEE;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = capi::packBindBatch(std::make_shared<const Bytes>(buffer(c.rows, c.order)), c.order);
        ASSERT_TRUE(got) << got.error().text();
        const auto& batch = *std::get<std::shared_ptr<const sqlaccess::Batch>>(got->argument);
        const RowPacker* packer = dynamic_cast<const PackedRows&>(*batch.packed).packer();
        ASSERT_NE(packer, nullptr);
        const RowPacker::ParcelRun run{c.first, c.step, c.count, c.prefixes, 7, 68};
        // The parcels as the packer's rows give them one by one.
        Bytes want(4096);
        std::vector<uint32_t> wantEnds;
        uint8_t* w = want.data();
        ASSERT_EQ(packer->RowPacker::writeParcels(run, want.data(), w, want.data() + want.size(), wantEnds), RowPacker::Written::Row);
        want.resize(size_t(w - want.data()));
        ASSERT_EQ(wantEnds.size(), c.count);
        for (size_t room = 0; room <= want.size() + 8; ++room) {
            SCOPED_TRACE(::testing::Message() << "room " << room);
            Bytes out(room + 16, kGuard);
            std::vector<uint32_t> ends;
            w = out.data();
            const auto written = packer->writeParcels(run, out.data(), w, out.data() + room, ends);
            const size_t fitting = size_t(std::upper_bound(wantEnds.begin(), wantEnds.end(), room) - wantEnds.begin());
            EXPECT_EQ(written, fitting == c.count ? RowPacker::Written::Row : RowPacker::Written::NoRoom);
            ASSERT_EQ(ends, std::vector<uint32_t>(wantEnds.begin(), wantEnds.begin() + ptrdiff_t(fitting)));
            const size_t used = fitting == 0 ? 0 : wantEnds[fitting - 1];
            EXPECT_EQ(size_t(w - out.data()), used);
            EXPECT_EQ(Bytes(out.begin(), out.begin() + ptrdiff_t(used)), Bytes(want.begin(), want.begin() + ptrdiff_t(used)));
            EXPECT_TRUE(std::all_of(out.begin() + ptrdiff_t(room), out.end(), [](uint8_t b) { return b == kGuard; }));
        }
    }
}

// Values of fixed sizes side by side are checked and moved as one where a load writes rows into
// room it knows: a host that changed one of them after the walk, or the bytes in front of them,
// gets the parcels and the failure the value-by-value write gives, at whichever value it changed.
TEST(PackedBatch, ARunOfFixedSizesChangedAfterItsWalkWritesAsValueByValue) {
    // The run of an INTEGER, a BIGINT, a FLOAT and an INTEGER takes 28 bytes in the host's buffer,
    // its tags at 0, 5, 14 and 23 from its first; a text of two letters takes 11.
    constexpr size_t kRunTags[] = {0, 5, 14, 23};
    constexpr size_t kRunBytes = 28, kTextBytes = 11;
    auto rowOf = [](bool runFirst, int32_t n) {
        std::vector<Writer> run = {i32(n), i64(-n), f64(n / 4.0), i32(n + 1)};
        if (runFirst) run.push_back(text("xy"));
        else run.insert(run.begin(), text("xy"));
        return run;
    };
    struct Change {
        const char* name;
        // The changed row's run and text, and whether the row is the last, which the list's end
        // follows within the bytes the row may be read in.
        std::function<void(uint8_t* run, uint8_t* text, bool last)> apply;
    };
    std::vector<Change> changes = {{"unchanged", {}}};
    const char* const kTagNames[] = {"the first", "the second", "the third", "the last"};
    for (size_t v = 0; v < std::size(kRunTags); ++v) {
        const size_t at = kRunTags[v];
        changes.push_back({kTagNames[v], [at](uint8_t* run, uint8_t*, bool) { run[at] = 'N'; }});
        changes.push_back({kTagNames[v], [at](uint8_t* run, uint8_t*, bool) { run[at] = '?'; }});
        // An INTEGER where a value of eight bytes was, or the reverse: a tag the format knows.
        changes.push_back({kTagNames[v], [at](uint8_t* run, uint8_t*, bool) { run[at] = run[at] == 'I' ? 'D' : 'I'; }});
    }
    // A text that takes in the run that follows it, and a longer one, with the run's tags as much
    // further on, which leaves the run no byte before the row's end: in the last row the buffer
    // ends there, and a read past the run would be a read past it.
    changes.push_back({"a longer text", [](uint8_t*, uint8_t* text, bool) { text[8] = 2 + kRunBytes; }});
    changes.push_back({"a run moved to the row's end", [=](uint8_t* run, uint8_t* text, bool last) {
                           const size_t moved = last ? 2 : 1;
                           text[8] = static_cast<uint8_t>(2 + moved);
                           for (size_t v = 0; v < std::size(kRunTags); ++v) run[kRunTags[v] + moved] = "ILDI"[v];
                       }});
    const std::vector<uint8_t> prefixes = {0, 0, 0, 0, 2};
    const std::vector<uint8_t> prefixesAfterText = {2, 0, 0, 0, 0};
    for (const bool runFirst : {true, false}) {
        for (size_t changed = 0; changed < 3; ++changed) {
            for (const Change& change : changes) {
                SCOPED_TRACE(::testing::Message() << (runFirst ? "run first, " : "text first, ") << "row " << changed << ", "
                                                  << change.name << " tag");
                // Held in an array of its own size, so that a read past its end is caught.
                const Bytes written = buffer({rowOf(runFirst, 1), rowOf(runFirst, 2), rowOf(runFirst, 3)}, ByteOrder::BigEndian);
                const std::unique_ptr<uint8_t[]> host(new uint8_t[written.size()]);
                std::copy(written.begin(), written.end(), host.get());
                const std::span<const uint8_t> bytes(host.get(), written.size());
                auto got = capi::packBindBatch(std::make_shared<capi::BorrowedBuffer>(bytes), ByteOrder::BigEndian);
                ASSERT_TRUE(got) << got.error().text();
                if (change.apply) {
                    uint8_t* const row = host.get() + changed * (kRunBytes + kTextBytes + 1);
                    change.apply(runFirst ? row : row + kTextBytes, runFirst ? row + kRunBytes : row, changed == 2);
                }
                const auto& batch = *std::get<std::shared_ptr<const sqlaccess::Batch>>(got->argument);
                const RowPacker* packer = dynamic_cast<const PackedRows&>(*batch.packed).packer();
                ASSERT_NE(packer, nullptr);
                const RowPacker::ParcelRun run{0, 1, 3, runFirst ? prefixes : prefixesAfterText, 1, 68};
                Bytes want(1024), out(1024);
                std::vector<uint32_t> wantEnds, ends;
                uint8_t* w = want.data();
                const auto wanted = packer->RowPacker::writeParcels(run, want.data(), w, want.data() + want.size(), wantEnds);
                want.resize(size_t(w - want.data()));
                w = out.data();
                EXPECT_EQ(packer->writeParcels(run, out.data(), w, out.data() + out.size(), ends), wanted);
                EXPECT_EQ(ends, wantEnds);
                EXPECT_EQ(Bytes(out.data(), w), want);
                EXPECT_EQ(wanted, change.apply ? RowPacker::Written::Failed : RowPacker::Written::Row);
            }
        }
    }
}

// Bytes the arena cannot take past 4 GiB: a value that would take it there becomes a failure that
// the typing reports, whichever way it came in; the store goes on taking what fits. The bytes are
// a reserved mapping that is never read, so the test needs no 4 GiB of memory.
TEST(PackedBatch, ValuesPastTheArenasLimitFailAsTheTypingReports) {
    const size_t huge = size_t{PackedStore::kMostArenaBytes} + 1;
    void* mapped = ::mmap(nullptr, huge, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(mapped, MAP_FAILED);
    const std::span<const uint8_t> tooMany(static_cast<const uint8_t*>(mapped), huge);
    const uint8_t small[] = {'o', 'k'};
    constexpr std::string_view kFull = "The bound values of the batch take 4 GiB or more";
    VellamarValue hugeText;
    hugeText.m_uCookedDataType = TYPE_VARCHAR;
    hugeText.m_bPresent = true;
    hugeText.m_abyValue = ByteView::borrowed(tooMany);
    struct Case {
        const char* name;
        std::function<void(PackedStore&)> add;  // the row's first value, the one that does not fit
    } cases[] = {
        {"appendArena", [&](PackedStore& s) { s.appendArena(TYPE_VARBYTE, 0, tooMany); }},
        {"append", [&](PackedStore& s) { s.append(hugeText); }},
        {"appendArenaBytes", [&](PackedStore& s) {
             ASSERT_FALSE(s.appendArenaBytes(tooMany).has_value());
             s.appendFailure(PackedStore::arenaFull());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PackedStore store;
        store.beginRow();
        c.add(store);
        store.appendArena(TYPE_VARBYTE, 0, small);
        store.endRow();
        ASSERT_EQ(store.rowLength(0), 2u);
        const Error* failure = store.failure(store.valueIndex(0, 0));
        ASSERT_NE(failure, nullptr);
        EXPECT_EQ(failure->text(), kFull);
        // What fits still goes in after it.
        EXPECT_EQ(store.failure(store.valueIndex(0, 1)), nullptr);
        EXPECT_EQ(store.view(store.at(0, 1)).m_abyValue.copy(), Bytes(small, small + 2));

        FakeRequest request;
        auto typed = validateBatchValues(request, sqlaccess::Batch{{}, std::make_shared<PackedRows>(std::move(store))});
        ASSERT_FALSE(typed);
        EXPECT_NE(typed.error().text().find("Parameter 1 is an invalid value"), std::string::npos) << typed.error().text();
        EXPECT_NE(typed.error().text().find(kFull), std::string::npos) << typed.error().text();
    }

    // A value stored over a slot: the slot stays as it was.
    PackedStore store;
    store.beginRow();
    store.appendArena(TYPE_VARBYTE, 0, small);
    store.endRow();
    const PackedValue before = store.at(0, 0);
    auto stored = store.store(store.at(0, 0), hugeText);
    ASSERT_FALSE(stored);
    EXPECT_EQ(stored.error().text(), kFull);
    EXPECT_EQ(std::tie(store.at(0, 0).offset, store.at(0, 0).size, store.at(0, 0).type), std::tie(before.offset, before.size, before.type));
    ::munmap(mapped, huge);
}

}  // namespace
}  // namespace vellamar::driver
