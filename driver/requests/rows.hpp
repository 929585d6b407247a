// The rows object of one SQL request, `VellamarRows`, from the moment its text arrives until its
// last row is read. It is made of three parts, each with its own fields:
//   - its options (RequestOptions, request_options.hpp): what the connection and the escapes of
//     the request text ask for;
//   - its request (RequestExchange, request_exchange.hpp): limits, numbers, the statements'
//     outcome, batch errors and elicited uploads;
//   - its cursor (RowCursor, row_cursor.hpp): the columns, read from the metadata parcels, and
//     the decoding of records by them, the message and parcel being read, the fake state.
// The object itself holds the statement, the fields other threads read, and the steps that join
// the parts or reach the connection: sending the request and reading its responses, stepping the
// cursor, which may fetch a further message, the fake row, whose values are the request's, and the
// options the cursor's readers take, made from the request's options and the connection.
//
// Threading: the object is driven by the thread that owns its connection (the SQL-access layer's
// per-connection lock). The exported interface reads the closed and spool flags and the activity
// count and type from other threads, at any moment, and marks the spool freed: those fields are
// atomic. The POSIXlt flag is set before the object becomes findable by its handle and never
// changes after.
//
// Lifetime: the exported interface may keep the object after its connection is gone: a connection
// found unusable is closed and freed at once, with its results closed first. Those accessors, and
// the log lines they write, therefore read only the object and its statement, never the
// connection (`con()`), which only the driving thread reaches while the connection lives.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/values/bind_metadata.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/requests/request_exchange.hpp"
#include "driver/requests/request_options.hpp"
#include "driver/requests/row_cursor.hpp"
#include "driver/requests/row_values.hpp"
#include "driver/values/batch_rows.hpp"
#include "driver/values/bind_row.hpp"
#include "driver/values/forced_types.hpp"
#include "driver/values/value.hpp"
#include "sqlaccess/driver.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

class vellamarStatement;
class vellamarConnection;
class RequestChannel;
class bulkExport;    // driver/requests/bulk_jobs.hpp
class fileImporter;  // driver/values/data_files.hpp

// The end of the current result set's rows, or of the result sets: not a failure.
bool isEndOfData(const ErrorCause& e);
Error endOfData();

class VellamarRows : public RequestOptions,
                     public RequestExchange,
                     public RowCursor,
                     public sqlaccess::DriverRows,
                     public std::enable_shared_from_this<VellamarRows> {
public:
    VellamarRows(std::shared_ptr<vellamarStatement> stmt, bool resultRowsExpected);
    ~VellamarRows() override;

    std::string String() const override;

    // The statement's connection and its message exchange, for the driving thread only.
    vellamarConnection& con() const;
    RequestChannel& channel() const;

    // The request: its message sent and its responses read.
    Status executeSQLRequest(const Context* ctx, std::span<const std::vector<VellamarValue>> rows,
                                 const std::vector<bindMetadata>& bindMetadataValue);
    // The same for a Start message built already (buildStartMessage's bytes, empty when receive-only).
    Status executeStartMessage(const Context* ctx, const Bytes& message);
    // The Start message (empty when receive-only).
    Bytes buildStartMessage(std::span<const std::vector<VellamarValue>> rows, const std::vector<bindMetadata>& bindMetadataValue);

    // Bound values of one row: typed, checked and described. Deferred LOBs registered on the way
    // are remembered, so that the request can take back what the database never asked for.
    Result<BoundRow> validateBindValues(std::span<const sqlaccess::Value> bindValues);
    void releaseDeferredLobs();
    // Many rows: every row typed and checked, one description per parameter for all of them.
    Result<BoundBatch> validateBatchValues(const sqlaccess::Batch& batch);
    // The typing of a batch in parts (batch_rows.hpp) for this request; the second may run on
    // several threads at once, each on a part of its own.
    bool typesInPartsLikeFirstRow(const std::vector<bindMetadata>& metadata);
    bool typeLikeFirstRow(const std::vector<bindMetadata>& metadata, PackedStore& rows, size_t from, std::vector<uint64_t>& byteCounts);
    // One segment of a CSV file's records, changed in place; the description is the segment's own.
    Result<std::vector<bindMetadata>> validateImportedFileValues(BoundRows& segment);

    // Elicited uploads: the database asks for a deferred LOB or a client file before it answers.
    struct ElicitOutcome {
        std::vector<std::span<const uint8_t>> parcels;  // of the last response, kept alive by m_currentMessage
        std::optional<Error> fileErr;                             // a file that could not be sent
        std::optional<Error> err;                                 // ends the request
    };
    ElicitOutcome processElicitDataParcel(const Context* ctx, std::span<const uint8_t> parcel);
    ElicitOutcome processElicitFileParcel(const Context* ctx, std::span<const uint8_t> parcel);
    ElicitOutcome sendElicitedChunk(std::span<const uint8_t> chunk, std::span<const uint8_t> prefix, bool last);
    ElicitOutcome sendElicitedFileChunk(std::span<const uint8_t> chunk, bool last);

    // Request parcel writers; their TRACE lines carry the whole object's text.
    Bytes composeStatementInfoParcel(const std::vector<bindMetadata>& bindMetadataValue) const;
    Bytes composeDataInfoParcel(const std::vector<bindMetadata>& bindMetadataValue) const;
    Bytes composeDataParcel(std::span<const VellamarValue> row) const;

    // Response processing.
    void processEndRequest(std::span<const std::span<const uint8_t>> parcels);
    Status processResponseBundle(const std::optional<Error>& errCause, std::span<const std::span<const uint8_t>> parcels);
    // The statement's metadata after its outcome parcel (`parcels` starts at it), the cursor put
    // at its rows, and the first of them fetched; `kept` is the outcome's own error, which a
    // statement without rows ends with.
    Status readStatementMetadata(std::span<const std::span<const uint8_t>> parcels, bool exportPartition,
                                 const std::optional<Error>& kept);
    Status gatherBatchStatementErrors(std::span<const std::span<const uint8_t>> parcels);
    Status fetchMessagesFromResultSet();

    // The cursor's steps, which fetch the request's further messages.
    Status fetchNextParcel();
    Status Next(std::span<sqlaccess::Value> dest);
    // The next row handed to `sink`, decoded from the record without building slot values.
    Status NextInto(sqlaccess::RowSink& sink, size_t columnCount);
    // Whether rows of `columnCount` values go from the record straight into a sink: no log lines
    // per row or value, no file, no fake row, no bulk export.
    bool rowsGoStraightToSink(size_t columnCount) const;
    // One record decoded into the sink, as NextInto does on its direct path; `planReady` when the
    // decode plan was prepared for the result set's columns already.
    Status stepIntoSink(sqlaccess::RowSink& sink, bool planReady = false);

    // Result-set stepping, over the cursor and the request's responses.
    bool HasNextResultSet();
    Status NextResultSet();
    Status consumeCurrentResultSet();

    // Accessors of the exported interface; safe from any thread.
    bool IsClosed() const override;
    uint64_t ActivityCount() const override;
    uint16_t ActivityType() const override { return m_uActivityType.load(); }
    std::string_view ActivityName(uint16_t type) const override;
    void AvoidFreeingSpool() override;
    bool ResultPOSIXlt() const override;

    // The DEBUG lines of a response's parcels, as the connection's log level wants them.
    void debugLogParcelHeaders(std::string_view title, std::span<const std::span<const uint8_t>> parcels) const;
    // The one row of a fake result set: the request's numbers and outcome beside the cursor's
    // columns.
    Status deliverFakeRow(std::span<sqlaccess::Value> dest);

    // The SQL-access layer's rows role.
    std::vector<std::string> columns() override;
    std::optional<size_t> quietColumnCount() override;
    std::string columnTypeDatabaseTypeName(size_t index) override;
    Length columnTypeLength(size_t index) override;
    Nullable columnTypeNullable(size_t index) override;
    PrecisionScale columnTypePrecisionScale(size_t index) override;
    sqlaccess::ValueKind columnTypeScanType(size_t index) override;
    Result<bool> readRow(std::span<sqlaccess::Value> dest) override;
    Result<bool> readRowInto(sqlaccess::RowSink& sink, size_t columnCount) override;
    Result<bool> readRowsInto(sqlaccess::RowSink& sink, size_t columnCount, uint64_t maxRows, uint64_t& taken) override;
    bool hasMoreResultSets() override { return HasNextResultSet(); }
    Result<bool> advanceResultSet() override;
    Status close() override;
    uint64_t registeredHandle() const override;

    // The record's fields that belong to no one part, in its order; the rest are the parts'. The
    // atomic ones are read from other threads.
    std::shared_ptr<vellamarStatement> m_stmt;
    std::atomic<bool> m_bFreedSpool{false};
    std::atomic<bool> m_bClosed{false};
    std::atomic<uint16_t> m_uActivityType{0};
    std::atomic<uint64_t> m_uActivityCount{0};
    // The rows a bulk job's sessions counted for this request: all of them, or one block's more.
    void setActivityCount(uint64_t count) noexcept { m_uActivityCount = count; }
    void addActivityCount(uint64_t count) noexcept { m_uActivityCount += count; }
    // The server holds nothing of the request in its spool, so its close sends no Cancel. Unlike
    // the exported interface's AvoidFreeingSpool, it writes no line.
    void noteSpoolFree() noexcept { m_bFreedSpool = true; }

    // Not part of the record: the registry took this object under m_uRowsHandle. Its entry goes
    // when the object closes (or ends).
    bool m_bHandleRegistered = false;

    bool hasTrace() const;
    bool hasDebug() const;

private:
    // What the cursor's metadata readers and row decoder take of the options and the connection.
    MetadataParseOptions metadataParseOptions() const;
    RowDecodeOptions rowDecodeOptions();
    template <typename DecodeFn, typename FakeFn>
    Status stepRecord(DecodeFn&& decode, FakeFn&& fake);
    Error malformed(std::string_view what) const;
    Status readResponse(const Context* ctx, const SharedBytes& response);
    // Takes a further response as the current message; its parcels are views into it, listed in
    // `room` (a fresh list, or the channel's lent one that the caller hands back).
    Result<std::vector<std::span<const uint8_t>>> adoptResponse(const SharedBytes& response, std::string_view title,
                                                               std::vector<std::span<const uint8_t>> room = {});
    // Ends an elicitation the driver cannot answer: the request is aborted, so that the
    // connection does not stay behind waiting for data, and fails with `err`.
    Error abortElicitation(Error err);
    // Ends an elicitation whose context is done between chunks: the request is aborted and fails
    // with the interruption, which a failed abort's error comes before.
    Error abortInterrupted(const Context& ctx);
    // A file the server asked for and cannot have: an empty last chunk goes, so that the server
    // can answer, and `fileErr` becomes the cause of its answer.
    ElicitOutcome refuseElicitedFile(Error fileErr);
    // The `size` bytes of the opened file `fd` (named `name`) in chunks of `chunkSize`, the
    // context looked at between them.
    ElicitOutcome sendElicitedFile(const Context* ctx, int fd, uint64_t size, uint32_t chunkSize, const std::string& name);
};

// The dispatcher: builds the rows object, rewrites and registers the request, then runs it with
// the transaction commands it needs. The object comes back together with any error.
struct NewRowsResult {
    std::shared_ptr<VellamarRows> rows;
    std::optional<Error> err;
};
NewRowsResult newVellamarRows(std::shared_ptr<vellamarStatement> stmt, const Context& ctx,
                              std::span<const sqlaccess::Value> bindValues, bool resultRowsExpected);
// The same with the rows object made already for its statement, which makes no line of its own.
NewRowsResult newVellamarRows(std::shared_ptr<VellamarRows> made, const Context& ctx,
                              std::span<const sqlaccess::Value> bindValues);

}  // namespace vellamar::driver
