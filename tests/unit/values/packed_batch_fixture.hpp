// The bind buffers of the packed-batch tests, written from rows of value writers, and the batch
// as each of the two readers takes it.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bind_fixtures.hpp"
#include "capi/bind_batch.hpp"
#include "capi/row_values.hpp"
#include "capi/tagged_values.hpp"
#include "driver/values/batch_rows.hpp"

namespace vellamar::driver::packed_batch_testing {

using capi::ByteOrder;
using testing_bind::FakeRequest;

// One bind buffer in either byte order from rows of writers.
using Writer = std::function<void(Bytes&, ByteOrder)>;
// The byte order is an argument of the call and not part of the capture, so one table of rows can
// be written in both orders.
inline Writer i32(int32_t v) { return [v](Bytes& b, ByteOrder o) { capi::serializeInt(b, v, o); }; }
inline Writer i64(int64_t v) { return [v](Bytes& b, ByteOrder o) { capi::serializeLong(b, v, o); }; }
inline Writer f64(double v) { return [v](Bytes& b, ByteOrder o) { capi::serializeDouble(b, v, o); }; }
// The string is captured by copy, so a writer kept in a table of cases does not depend on the
// lifetime of its argument.
inline Writer text(std::string s) { return [s](Bytes& b, ByteOrder o) { capi::serializeString(b, s, o); }; }
inline Writer number(std::string s) { return [s](Bytes& b, ByteOrder o) { capi::serializeNumber(b, s, o); }; }
inline Writer date(std::string s) { return [s](Bytes& b, ByteOrder o) { capi::serializeDate(b, s, o); }; }
inline Writer time(std::string s) { return [s](Bytes& b, ByteOrder o) { capi::serializeTime(b, s, o); }; }
inline Writer bytes(Bytes v) { return [v](Bytes& b, ByteOrder o) { capi::serializeBytes(b, v, o); }; }
inline Writer null() { return [](Bytes& b, ByteOrder) { capi::serializeNull(b); }; }

// A terminator closes each row and one more closes the list: a single row ends in two of them, and
// an empty list is one terminator alone. Tests that continue a list therefore take the last byte
// off first.
inline Bytes buffer(const std::vector<std::vector<Writer>>& rows, ByteOrder order) {
    Bytes b;
    for (const auto& row : rows) {
        for (const auto& w : row) w(b, order);
        capi::serializeTerminator(b);
    }
    capi::serializeTerminator(b);
    return b;
}

// The batch as the single-row decoder reads it, value by value.
inline Result<BoundBatch> decodedOneByOne(FakeRequest& r, const Bytes& buf, ByteOrder order) {
    auto rows = capi::deserializeBindValues(std::make_shared<const Bytes>(buf), order);
    if (!rows) return fail(rows.error());
    auto args = capi::bindArguments(std::move(*rows));
    // std::get throws when the first argument holds anything but a shared batch, so this path is
    // for buffers of several rows.
    return validateBatchValues(r, *std::get<std::shared_ptr<const sqlaccess::Batch>>(args.at(0)));
}

// Ends in the same validateBatchValues as decodedOneByOne, so a difference between the two results
// comes from how the buffer was read. A buffer the reader refuses returns its error before any
// validation.
inline Result<BoundBatch> decodedPacked(FakeRequest& r, const Bytes& buf, ByteOrder order) {
    auto shared = std::make_shared<const Bytes>(buf);
    EXPECT_TRUE(capi::holdsSeveralRows(*shared, order));
    auto packed = capi::packBindBatch(shared, order);
    if (!packed) return fail(packed.error());
    return validateBatchValues(r, *std::get<std::shared_ptr<const sqlaccess::Batch>>(packed->argument));
}

}  // namespace vellamar::driver::packed_batch_testing
