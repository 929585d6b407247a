// Decoding 10,000 result rows of (INTEGER, BIGINT, FLOAT, VARCHAR(20), DATE, DECIMAL(12,2)) from
// one received buffer, as typed values and as plain values; and rendering the rows a bulk export
// receives as CSV records, which times the renderer apart from the export's reads and writes.
#include <benchmark/benchmark.h>

#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/bench_size.hpp"
#include "common/bytes.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/values/data_files.hpp"

using namespace vellamar;
using namespace vellamar::driver;

namespace {

// Set once before main and shared by both row loops and every item count, so the reported rates
// follow the row count actually built.
const size_t kRows = benchRows(10000);

// Two encodings of the same six columns, one for each benchmark. Rows are kept as offsets and
// lengths, not pointers, because the byte vectors may reallocate while rows are still being
// appended.
struct Fixture {
    ResultMetadata md;
    // Rows as the export benchmark's emulator sends them: no NULLs, doubles of a few digits.
    Bytes exportRows;
    std::vector<std::pair<size_t, size_t>> exportSpans;
    SharedBytes buffer;
    std::vector<std::pair<size_t, size_t>> rows;  // offset and length of each row in the buffer
};

// Built on the first call and then shared read-only. Both benchmarks call it ahead of their timed
// loops, so the set-up is not charged to the rows.
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture f;
        // The columns as the database describes them in a DataInfo parcel.
        Bytes parcel = {0x00, 0x47, 0x00, 0x1E, 0x00, 0x06};
        // Six columns of four bytes follow the six header bytes, 30 in all, which is the header's
        // 0x1E. A column added here changes that length and the count of 6 as well.
        for (auto [raw, len] : {std::pair<uint16_t, uint16_t>{497, 4}, {601, 8}, {481, 8}, {449, 20}, {753, 4},
                                {485, 0x0C02}}) {
            ByteWriter w(parcel);
            w.u16(raw);
            w.u16(len);
        }
        if (!parseDataInfoParcel(PCLDATAINFO, parcel, f.md, {})) std::abort();

        Bytes message;
        ByteWriter w(message);
        for (size_t i = 0; i < kRows; ++i) {
            std::string name = "customer-" + std::to_string(100000000 + i);
            // Lengths run from 0 to 20. The full text has 18 characters, so i = 4 leaves "cust", i
            // = 21 leaves an empty text, and i = 20 appends two zero bytes.
            name.resize(i % 21);
            const size_t start = message.size();
            w.u8(i % 7 == 0 ? 0x04 : 0x00);  // every seventh row has a NULL date
            w.u32(static_cast<uint32_t>(i));
            w.u64(static_cast<uint64_t>(i) * 1000003);
            // Adding i to the bit pattern of 1.5 steps to the i-th double above it, so these
            // values need many more decimal digits than the export rows' quarters.
            w.u64(0x3FF8000000000000ull + i);
            w.u16(static_cast<uint16_t>(name.size()));
            w.text(name);
            // Years count from 1900: i = 0 gives 900615, which is 1990-06-15, and i = 29 gives
            // 1190615, which is 2019-06-15.
            w.u32(static_cast<uint32_t>((90 + i % 30) * 10000 + 615));
            // The decimal is stored as its unscaled integer: with two decimal places, i = 1 writes
            // 3701 for 37.01.
            w.u64(i * 3701);
            f.rows.emplace_back(start, message.size() - start);
        }
        // The writer above still refers to the moved-from vector, so every row must be appended
        // before this point.
        f.buffer = std::make_shared<const Bytes>(std::move(message));

        ByteWriter e(f.exportRows);
        for (size_t i = 0; i < kRows; ++i) {
            const size_t start = f.exportRows.size();
            e.u8(0);
            e.u32(static_cast<uint32_t>(i));
            e.u64(static_cast<uint64_t>(i) * 1000003);
            const double real = 0.25 * static_cast<double>(i);
            uint64_t bits;
            std::memcpy(&bits, &real, 8);
            e.u64(bits);
            const std::string name = "customer-" + std::to_string(100000000 + i);
            e.u16(static_cast<uint16_t>(name.size()));
            e.text(name);
            e.u32(static_cast<uint32_t>((90 + i % 30) * 10000 + 615));
            // The remainder keeps the amount at or below 999999.99, within DECIMAL(12,2); i = 1
            // gives 0.37.
            e.u64(i * 37 % 100000000);
            f.exportSpans.emplace_back(start, f.exportRows.size() - start);
        }
        return f;
    }();
    return f;
}

void BM_DecodeRows(benchmark::State& state) {
    const Fixture& f = fixture();
    RowDecodeOptions opts;
    opts.m_bVellamarValues = state.range(0) != 0;
    // One slot per column, allocated outside the timed loop and overwritten by each row in turn.
    std::vector<sqlaccess::Value> slots(f.md.m_aColumnMetadata.size());
    for (auto _ : state) {
        for (auto [offset, length] : f.rows) {
            Status st = decodeRow(f.buffer, offset, length, f.md.m_aColumnMetadata, slots, opts);
            if (!st) state.SkipWithError("decode failed");
            benchmark::DoNotOptimize(slots.data());
        }
    }
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.buffer->size()));
}
BENCHMARK(BM_DecodeRows)->Arg(0)->Arg(1)->ArgName("typed")->Unit(benchmark::kMillisecond);

// The exporter is opened only to obtain its renderer: the loop collects the records in a string
// and passes none of them to the file.
void BM_RenderCsvRecords(benchmark::State& state) {
    const Fixture& f = fixture();
    const std::string path =
        (std::filesystem::temp_directory_path() / ("vellamar-bench-render-" + std::to_string(::getpid()) + ".csv")).string();
    auto exporter = newFileExporter(path, kFileTypeCSV, ",", "\"");
    if (!exporter) {
        state.SkipWithError("no exporter");
        return;
    }
    auto renderer = (*exporter)->newRecordRenderer();
    const auto& columns = f.md.m_aColumnMetadata;
    RowDecodePlan plan;
    std::string scratch;
    std::string records;
    // The plan depends on the columns alone, so it is prepared once and its cost stays out of the
    // timing.
    plan.prepare(columns);
    for (auto _ : state) {
        // Each iteration renders one whole batch: the column count first, an endRow after each
        // row's values, then the finished text taken in one piece.
        renderer->startRows(columns.size());
        for (auto [offset, length] : f.exportSpans) {
            const std::span<const uint8_t> row(f.exportRows.data() + offset, length);
            if (!decodePlannedRowInto(row, columns, plan, *renderer, false, scratch, nullptr)) state.SkipWithError("decode failed");
            renderer->endRow();
        }
        renderer->takeRendered(records);
        benchmark::DoNotOptimize(records.data());
    }
    (void)(*exporter)->close();
    std::filesystem::remove(path);
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}
BENCHMARK(BM_RenderCsvRecords)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
