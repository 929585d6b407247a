// The roles a driver plays toward the SQL-access layer.
//
// A driver registers one `Driver` by name (registry.hpp). The layer calls every method of a
// `DriverConn`, and of the `DriverRows` it returned, while holding that connection's lock, so a
// driver connection and its results see one call at a time. What reaches a driver from another
// thread during a call is the cancellation or deadline of the call's Context, and a host
// interface's reads of its rows through the last group of `DriverRows`, which no lock covers.
//
// An error that leaves the connection unusable carries the bad-connection mark
// (`Error::isBadConnection()`): the layer then discards the connection.
//
// This header is header-only on purpose: drivers implement it without linking the layer.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::sqlaccess {

// The rows of one executed request: one or more result sets, read forward only. The layer and
// the driver share them: the driver may keep them findable by a handle of its own (see
// `Driver::rowsByHandle`), and a host interface may read its few flags from another thread.
class DriverRows {
public:
    virtual ~DriverRows() = default;

    // Column names of the current result set; their number sizes the destination of `readRow`.
    virtual std::vector<std::string> columns() = 0;
    // The number of those columns when the driver can tell it with no effect that `columns()`
    // would have (a log line, work done on the side): a count read this way spares the copy of
    // the names. None: the layer asks `columns()`.
    virtual std::optional<size_t> quietColumnCount() { return std::nullopt; }
    // Column descriptions; `index` is always a position of the list `columns()` returned.
    virtual std::string columnTypeDatabaseTypeName(size_t index) = 0;
    struct Length {
        int64_t length = 0;
        bool ok = false;  // variable length
    };
    virtual Length columnTypeLength(size_t index) = 0;
    struct Nullable {
        bool nullable = false;
        bool ok = false;  // known
    };
    virtual Nullable columnTypeNullable(size_t index) = 0;
    struct PrecisionScale {
        int64_t precision = 0;
        int64_t scale = 0;
        bool ok = false;  // applies to the column
    };
    virtual PrecisionScale columnTypePrecisionScale(size_t index) = 0;
    virtual ValueKind columnTypeScanType(size_t index) = 0;

    // Fills `dest` (one slot per column) with the next row: true with a row, false at the end of
    // the current result set's rows.
    virtual Result<bool> readRow(std::span<Value> dest) = 0;
    // The same step handing the row to `sink` (`columnCount` values) instead of filling slots. A
    // driver that can decode straight into the sink overrides it; this one goes through `next`.
    virtual Result<bool> readRowInto(RowSink& sink, size_t columnCount) {
        std::vector<Value> row(columnCount, Value(Null{}));
        auto got = readRow(row);
        if (!got || !*got) return got;
        for (const auto& v : row) sink.value(v);
        sink.endRow();
        return true;
    }
    // Up to `maxRows` rows into `sink`, `taken` counting each one: true when the current result
    // set's rows ended first, false when `maxRows` were read. A failure may come after rows were
    // taken. A driver that settles once per batch how its rows are read overrides it.
    virtual Result<bool> readRowsInto(RowSink& sink, size_t columnCount, uint64_t maxRows, uint64_t& taken) {
        while (taken < maxRows) {
            auto got = readRowInto(sink, columnCount);
            if (!got) return got;
            if (!*got) return true;
            ++taken;
        }
        return false;
    }
    virtual bool hasMoreResultSets() = 0;
    // Makes the next result set current: true when it is, false when none remains.
    virtual Result<bool> advanceResultSet() = 0;
    // Ends the result; the layer calls it once.
    virtual Status close() = 0;
    // The handle that the request text registered these rows under, while they are what the
    // driver's rowsByHandle finds under it; 0 otherwise. Asked right after the query, under the
    // connection's lock.
    virtual uint64_t registeredHandle() const { return 0; }

    // What a host interface reads of the rows beside the generic result. Unlike every method
    // above, these are called from any thread and outside the per-connection lock, also while
    // another thread steps the result and after the layer closed it: a driver keeps what they read
    // safe for that. A driver without such state keeps these answers.
    //
    // Whether the driver's close ran (also when the layer closed the result by itself).
    virtual bool IsClosed() const { return false; }
    // The activity of the statement last answered: its count, its type, and the type's name
    // ("unknown" for a type without one).
    virtual uint64_t ActivityCount() const { return 0; }
    virtual uint16_t ActivityType() const { return 0; }
    virtual std::string_view ActivityName(uint16_t type) const {
        (void)type;
        return "unknown";
    }
    // Whether the request wants its times in the POSIXlt form.
    virtual bool ResultPOSIXlt() const { return false; }
    // A later close sends nothing to the server.
    virtual void AvoidFreeingSpool() {}
    // The rows as log lines show them.
    virtual std::string String() const { return "<nil>"; }
};

// The outcome of an execution without result sets.
class DriverResult {
public:
    virtual ~DriverResult() = default;
    virtual int64_t rowsAffected() = 0;
};

// One request text bound to its connection.
class DriverStmt {
public:
    virtual ~DriverStmt() = default;
    virtual Status close() = 0;
    // The number of arguments the text expects, or -1 when the driver checks them itself.
    virtual int numInput() = 0;
    virtual Result<std::unique_ptr<DriverResult>> execContext(const Context& ctx, std::span<const Value> args) = 0;
    virtual Result<std::shared_ptr<DriverRows>> queryContext(const Context& ctx, std::span<const Value> args) = 0;
};

// One open database session.
class DriverConn {
public:
    virtual ~DriverConn() = default;
    virtual Result<std::unique_ptr<DriverStmt>> prepareContext(const Context& ctx, std::string_view text) = 0;
    virtual Result<std::unique_ptr<DriverResult>> execContext(const Context& ctx, std::string_view text,
                                                              std::span<const Value> args) = 0;
    virtual Result<std::shared_ptr<DriverRows>> queryContext(const Context& ctx, std::string_view text,
                                                             std::span<const Value> args) = 0;
    virtual Status ping(const Context& ctx) = 0;
    // Asked once per argument (ordinal from 1) before a query; the layer never changes a value,
    // so a driver that accepts everything sees the caller's arguments exactly.
    virtual Status checkNamedValue(size_t ordinal, const Value& value) = 0;
    virtual Status close() = 0;
};

class Driver {
public:
    virtual ~Driver() = default;
    // Opens a session. A failure carrying the bad-connection mark makes the pool try again.
    virtual Result<std::unique_ptr<DriverConn>> open(std::string_view dataSourceText) = 0;
    // The rows that a request text registered under `rowsHandle`, or none; `log` is the caller's
    // log bits for the driver's own trace lines. A driver without such handles finds none.
    virtual std::shared_ptr<DriverRows> rowsByHandle(uint64_t log, uint64_t rowsHandle) {
        (void)log;
        (void)rowsHandle;
        return nullptr;
    }
};

}  // namespace vellamar::sqlaccess
