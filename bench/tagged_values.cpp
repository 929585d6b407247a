// Encoding result rows and decoding bind buffers of 10,000 mixed rows: integers, doubles,
// 20-byte texts, dates and decimals.
#include <benchmark/benchmark.h>

#include "bench/bench_size.hpp"
#include "capi/tagged_values.hpp"
#include "driver/values/codecs.hpp"

using namespace vellamar;
using namespace vellamar::capi;

namespace {

const size_t kRows = benchRows(10000);

// Argument 0 selects big-endian and 1 little-endian, which is what the "little_endian" label on
// the registrations reports.
ByteOrder orderOf(const benchmark::State& state) {
    return state.range(0) ? ByteOrder::LittleEndian : ByteOrder::BigEndian;
}

// Rows as the result side hands them over: plain integers, doubles and texts, typed dates and
// decimals.
std::vector<std::vector<TaggedValue>> resultRows() {
    std::vector<std::vector<TaggedValue>> rows;
    rows.reserve(kRows);
    for (size_t i = 0; i < kRows; ++i) {
        std::string name = "customer-" + std::to_string(100000000 + i);
        // Pads the 18 characters with two dots, so every text is exactly 20 bytes.
        name.resize(20, '.');
        int year = 1990 + static_cast<int>(i % 30);
        auto date = driver::ParseVellamarValueDateInteger(std::to_string(year) + "-06-15");
        // The fraction starts at 10 so that it has two digits without padding: i = 5 gives 185.15,
        // and i = 90 starts again at .10.
        auto amount = driver::ParseVellamarValueDecimal(std::to_string(i * 37 % 1000000) + "." + std::to_string(10 + i % 90));
        // The casts choose which type each value holds. Widening i before the multiplication
        // matters too: row 9999 gives 9999029997, beyond 32 bits.
        rows.push_back({static_cast<int32_t>(i), static_cast<int64_t>(i) * 1000003, 0.25 * static_cast<double>(i), name,
                        date, amount});
    }
    return rows;
}

// Holds the same values as resultRows, but dates and decimals go to their serializers as text.
// Each row ends with a terminator.
Bytes bindBuffer(ByteOrder order) {
    Bytes out;
    for (size_t i = 0; i < kRows; ++i) {
        std::string name = "customer-" + std::to_string(100000000 + i);
        name.resize(20, '.');
        serializeInt(out, static_cast<int32_t>(i), order);
        serializeLong(out, static_cast<int64_t>(i) * 1000003, order);
        serializeDouble(out, 0.25 * static_cast<double>(i), order);
        serializeString(out, name, order);
        serializeDate(out, std::to_string(1990 + i % 30) + "-06-15", order);
        serializeNumber(out, std::to_string(i * 37 % 1000000) + "." + std::to_string(10 + i % 90), order);
        serializeTerminator(out);
    }
    // A second terminator where another row would start ends the list of rows.
    serializeTerminator(out);
    return out;
}

void BM_EncodeRows(benchmark::State& state) {
    const ByteOrder order = orderOf(state);
    const auto rows = resultRows();
    size_t bytes = 0;
    for (auto _ : state) {
        // A fresh buffer each iteration, so the growth of the output is part of the measured cost.
        Bytes out;
        for (const auto& row : rows) serializeRow(out, row.size(), row, false, order);
        serializeTerminator(out);
        // Every iteration encodes the same rows, so the last size stands for all of them in the
        // byte rate.
        bytes = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

void BM_DecodeBindBuffer(benchmark::State& state) {
    const ByteOrder order = orderOf(state);
    const auto buf = std::make_shared<const Bytes>(bindBuffer(order));
    for (auto _ : state) {
        auto rows = deserializeBindValues(buf, order);
        // Comparing the count as well catches a decode that succeeds but returns too few or too
        // many rows.
        if (!rows || rows->size() != kRows) state.SkipWithError("decoding failed");
        benchmark::DoNotOptimize(rows);
    }
    // Bytes are those of the encoded input, terminators included, while items are rows rather than
    // single values.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * buf->size()));
    state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * kRows));
}

}  // namespace

BENCHMARK(BM_EncodeRows)->Arg(0)->Arg(1)->ArgName("little_endian")->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DecodeBindBuffer)->Arg(0)->Arg(1)->ArgName("little_endian")->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
