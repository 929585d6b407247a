/*
 * Turns one record into one slot value per column. decodeRow reads the null-indicator bits, then
 * walks the columns with a single reader: rowwire::valueLength consumes each length prefix and
 * bounds the body, and storePresentValue checks a present value and stores it typed, plain, or as
 * text got through the options' fetchClob. The reader has to pass over every column, NULL or not,
 * because a column's start is known only from those before it. fetchClobForExport gets such a text
 * with a query of its own, and debugLogRowColumns repeats the walk for logging alone.
 */
#include "driver/requests/row_values.hpp"

#include "common/context.hpp"
#include "common/format.hpp"
#include "driver/core/wire.hpp"
#include "driver/requests/row_wire.hpp"

namespace vellamar::driver {

namespace {

// NULL values keep the column's scale for the types whose scale says how wide their seconds are.
bool nullKeepsScale(uint16_t cooked) {
    switch (cooked) {
        case 484: case 800: case 812: case 820: case 824: case 836: case 840: case 844: case 848: return true;
        default: return false;
    }
}

// A NULL still carries its column's cooked type. The column's byte count is kept only for types
// without a length prefix; a prefixed value's length comes from the row, so its NULL gets 0.
VellamarValue nullValue(const columnMetadata& col) {
    VellamarValue v;
    v.m_bPresent = false;
    v.m_uCookedDataType = col.M_uCookedDataType;
    v.m_uScale = nullKeepsScale(col.M_uCookedDataType) ? col.M_uScale : 0;
    v.m_uByteCount = dataTypeInfo(col.M_uCookedDataType).prefixByteCount == 0 ? col.M_uByteCount : 0;
    return v;
}

// With exporter type 1, types 400 and 692 are refused at once, but 408, 688 and 696 only while the
// exporter is open, so the same column can pass before it opens and fail afterwards. Other
// exporter types refuse nothing here.
bool exportRefused(uint16_t cooked, const RowDecodeOptions& opts) {
    if (opts.m_nFileExporterType != 1) return false;
    switch (cooked) {
        case 400: case 692: return true;
        case 408: case 688: case 696: return opts.m_fileExporterOpen;
        default: return false;
    }
}

bool isTextLocator(uint16_t cooked) { return cooked == 424 || cooked == 860 || cooked == 884; }

}  // namespace

Result<sqlaccess::Value> plainResultValue(const VellamarValue& v) {
    auto native = v.AsNativeType();
    if (!native) return fail(native.error());
    struct Convert {
        sqlaccess::Value operator()(std::monostate) const { return sqlaccess::Null{}; }
        // The bytes are copied out, so the plain value does not lean on the row's buffer as the
        // typed one does.
        sqlaccess::Value operator()(const ByteView& b) const { return b.copy(); }
        sqlaccess::Value operator()(double d) const { return d; }
        sqlaccess::Value operator()(int8_t i) const { return i; }
        sqlaccess::Value operator()(int16_t i) const { return i; }
        sqlaccess::Value operator()(int32_t i) const { return i; }
        sqlaccess::Value operator()(int64_t i) const { return i; }
        sqlaccess::Value operator()(const std::string& s) const { return s; }
    };
    return std::visit(Convert{}, *native);
}

// One bit per column, rounded up to whole bytes: 8 columns give 7 / 8 + 1 = 1, and 9 give 8 / 8 +
// 1 = 2. Zero is handled apart because columnCount - 1 would wrap around.
size_t nullIndicatorByteCount(size_t columnCount) { return columnCount == 0 ? 1 : (columnCount - 1) / 8 + 1; }

namespace {

// Where a present value lies in the buffer that holds its row.
struct PresentValue {
    // Held by reference, so the buffer must outlive this struct; decodeRow makes and uses one
    // within a single loop step. The offset counts from the start of the buffer, not of the row.
    const SharedBytes& buffer;
    size_t offset;
    size_t length;
    bool keepsScale;
};

// The present value of column `i` checked and stored in `slot`. A large object's text that cannot
// be fetched leaves the slot empty and its failure in `clobFailure`, which the row ends with.
Status storePresentValue(const PresentValue& at, const columnMetadata& col, size_t i, bool typed, const RowDecodeOptions& opts,
                         sqlaccess::Value& slot, std::optional<Error>& clobFailure) {
    const uint16_t cooked = col.M_uCookedDataType;
    // Only present values get this far, so a column of a refused type does no harm until a row
    // holds a value in it.
    if (exportRefused(cooked, opts))
        return fail(makeDriverErrorCode(opts.origin, std::nullopt, 546,
                                        formatText(msg::k546, opts.m_sExportPathName, col.M_sTypeName, cooked, i + 1,
                                                 col.M_sDatabaseName, col.M_sObjectName)));

    // Checked on the raw bytes before the value is built, so an impossible date fails the row in
    // typed and plain delivery alike.
    if (rowwire::isCalendarType(cooked)) {
        const auto b = std::span<const uint8_t>(*at.buffer).subspan(at.offset, at.length);
        if (!rowwire::validCalendarValue(cooked, b)) return fail(rowwire::invalidCalendarValue(opts.origin, i + 1, cooked, b));
    }

    VellamarValue v;
    v.m_bPresent = true;
    v.m_uCookedDataType = cooked;
    v.m_uScale = at.keepsScale ? col.M_uScale : 0;
    v.m_abyValue = ByteView(at.buffer, at.offset, at.length);

    // Stands before the typed and plain branches, since an open exporter needs the text and not
    // the locator. A failed fetch still returns success here, which lets decodeRow check the
    // remaining columns; if several fetches fail, the last failure is the one kept.
    if (opts.m_fileExporterOpen && isTextLocator(cooked)) {
        std::string text;
        if (opts.fetchClob) {
            auto fetched = opts.fetchClob(v.m_abyValue, cooked, i);
            if (fetched) text = std::move(*fetched);
            else clobFailure = fetched.error();
        } else {
            clobFailure = makeDriverError(opts.origin, std::nullopt, formatText("Column %v large object text cannot be fetched", i + 1));
        }
        slot = std::move(text);
        return {};
    }
    if (typed) {
        slot = makeTypedResultValue(std::move(v));
        return {};
    }
    auto plain = plainResultValue(v);
    // The conversion knows nothing of columns, so its error is wrapped with the column's number,
    // counted from 1.
    if (!plain) return fail(makeDriverError(opts.origin, plain.error(), formatText("Column %v value", i + 1)));
    slot = std::move(*plain);
    return {};
}

}  // namespace

Status decodeRow(const SharedBytes& buffer, size_t offset, size_t length, std::span<const columnMetadata> columns,
                 std::span<sqlaccess::Value> dest, const RowDecodeOptions& opts) {
    if (dest.size() < columns.size())
        return fail(makeDriverError(opts.origin, std::nullopt,
                                    formatText("Row destination has %v slots for %v columns", dest.size(), columns.size())));
    const size_t bufferSize = buffer ? buffer->size() : 0;
    // Compared by subtraction because offset + length could wrap around. With 100 bytes received,
    // offset 90 and length 11, 11 exceeds the 10 left and the row is refused.
    if (offset > bufferSize || length > bufferSize - offset)
        return fail(makeDriverError(opts.origin, std::nullopt,
                                    formatText("Malformed row: %v bytes at offset %v exceed the %v bytes received", length,
                                             offset, bufferSize)));
    // A null buffer gets past the check above only with offset 0 and length 0, and must not be
    // dereferenced.
    std::span<const uint8_t> row = buffer ? std::span<const uint8_t>(*buffer).subspan(offset, length)
                                          : std::span<const uint8_t>();
    // Without this check a one-byte record would pass as a row of no columns, since zero columns
    // still count one indicator byte.
    if (columns.empty()) return fail(rowwire::noColumns(opts.origin, length));
    ByteReader r(row);
    auto indicators = r.bytes(nullIndicatorByteCount(columns.size()));
    if (!indicators) return fail(rowwire::shortIndicators(opts.origin, length, columns.size()));
    const bool typed = opts.m_bVellamarValues && opts.m_sExportPathName.empty();
    std::optional<Error> clobFailure;

    for (size_t i = 0; i < columns.size(); ++i) {
        const columnMetadata& col = columns[i];
        const uint16_t cooked = col.M_uCookedDataType;
        // A set bit means NULL, and the highest bit of a byte belongs to its first column: column
        // 9 is tested in byte 1 with 0x80 >> 1 = 0x40.
        const bool present = ((*indicators)[i / 8] & (0x80 >> (i % 8))) == 0;
        if (opts.log.debug())
            debugLog(formatText("Rows.Next: iColumn=%v uCookedDataType=%v uColumnByteCount=%v uColumnScale=%v "
                              "bPresent=%v len(abyColumnValues)=%v",
                              i, cooked, col.M_uByteCount, col.M_uScale, present, r.remaining()));
        // The slot is filled here, but the loop goes on to the length below, because a NULL still
        // takes up room in the record.
        if (!present) {
            if (typed) dest[i] = makeTypedResultValue(nullValue(col));
            else dest[i] = sqlaccess::Null{};
        }

        const rowwire::ColumnForm form = rowwire::columnForm(cooked);
        auto counted = rowwire::valueLength(r, col, i, present, opts.origin);
        if (!counted) return fail(counted.error());
        const uint64_t valueLength = *counted;
        // Taken after the prefix is read and before the body is skipped. For a row at offset 8
        // with one indicator byte and a two-byte prefix, the first value lies at 8 + 3 = 11.
        const size_t valueOffset = offset + r.position();
        // valueLength has already held the length to what remains, so neither the cast nor the
        // skip can overrun the row.
        r.skip(static_cast<size_t>(valueLength));
        if (!present) continue;

        const PresentValue value{buffer, valueOffset, static_cast<size_t>(valueLength), form.keepsScale};
        if (auto st = storePresentValue(value, col, i, typed, opts, dest[i], clobFailure); !st) return st;
    }
    // Bytes left over mean that the metadata and the record disagree, so the row fails even though
    // each column decoded. This comes before a kept fetch failure, as does any error inside the
    // loop.
    if (r.remaining() != 0) return fail(rowwire::bytesLeftOver(opts.origin, r.remaining(), length, columns.size()));
    if (clobFailure) return fail(*clobFailure);
    return {};
}

// Decodes no value and reports no error: a row too short for its indicators writes no line, and a
// column whose length cannot be read has its own line as the last.
void debugLogRowColumns(std::span<const uint8_t> row, std::span<const columnMetadata> columns, const ErrorOrigin* origin) {
    ByteReader r(row);
    auto indicators = r.bytes(nullIndicatorByteCount(columns.size()));
    if (!indicators) return;
    for (size_t i = 0; i < columns.size(); ++i) {
        const columnMetadata& col = columns[i];
        const bool present = ((*indicators)[i / 8] & (0x80 >> (i % 8))) == 0;
        debugLog(formatText("Rows.Next: iColumn=%v uCookedDataType=%v uColumnByteCount=%v uColumnScale=%v "
                            "bPresent=%v len(abyColumnValues)=%v",
                            i, col.M_uCookedDataType, col.M_uByteCount, col.M_uScale, present, r.remaining()));
        // A value that does not fit is the decoder's to refuse; the lines stop there.
        auto counted = rowwire::valueLength(r, col, i, present, origin);
        if (!counted || *counted > r.remaining()) return;
        r.skip(static_cast<size_t>(*counted));
    }
}

Result<std::string> fetchClobForExport(const ClobQuery& query, ByteView locator, uint16_t cookedDataTypeValue,
                                       size_t columnIndex, const ErrorOrigin* origin) {
    // The locator goes back bound to the statement's one parameter under its own cooked type, with
    // scale 0.
    const sqlaccess::Value args[] = {makeTypedResultValue(newVellamarValue(cookedDataTypeValue, 0, locator))};
    auto rows = query("{fn vellamar_bypass_tx_commands}SELECT ?", args);
    if (!rows) return fail(rows.error());
    sqlaccess::Value slot[1];
    auto got = (*rows)->readRow(slot);
    // Closing sends the look-up's Cancel, so that the database keeps no spool for it.
    auto closed = (*rows)->close();
    // Both outcomes are looked at only after the close, so a failed read does not leave the
    // look-up open. The read's error wins over the close's.
    if (!got) return fail(got.error());
    if (!closed) return fail(closed.error());
    // The text may arrive as a typed value or as a plain string, depending on how the look-up's
    // rows deliver values; a slot holding neither is a failure.
    if (const VellamarValue* typed = typedResultValue(slot[0])) return typed->String();
    if (const auto* text = std::get_if<std::string>(&slot[0])) return *text;
    return fail(makeDriverError(origin, std::nullopt,
                                formatText("No large object text was returned for column %v", columnIndex + 1)));
}

// The lambda borrows the connection by reference, which is enough because the query runs and is
// closed before this returns.
Result<std::string> fetchClobForExport(sqlaccess::DriverConn& con, ByteView locator, uint16_t cookedDataTypeValue,
                                       size_t columnIndex, const ErrorOrigin* origin) {
    // Never interrupted: the row that needs this text is already being read.
    ClobQuery query = [&con](std::string_view text, std::span<const sqlaccess::Value> args) {
        return con.queryContext(Context::background(), text, args);
    };
    return fetchClobForExport(query, locator, cookedDataTypeValue, columnIndex, origin);
}

}  // namespace vellamar::driver
