// A RushOutput job: the result of a SELECT request fetched block by block over export sessions of
// its own, handed to the application through the ordinary fetch calls or written to CSV files.
//
// Threading: the job runs on the thread of the request that made it, under the application
// connection's lock. The one exception is the answer to a block request: each export session has
// a reader thread of its own, so that the sessions' blocks arrive while the rows of the blocks
// before them are read. A reader reads one answer when asked and touches only its session and its
// slot; for a CSV file it also renders the block's rows as records, into a text of its own that
// the job writes in block order. The job waits for the answer before it reads the slot or sends
// the next request on that session, and ends and joins the readers before the sessions close.
//
// Ownership: the job is owned jointly by the application connection's registry and by every
// result that reads it (the application rows and the control rows hold it), so no holder ever
// frees it under another. It owns its control session, its export sessions and the rows objects
// made on them; the sessions are declared first so that rows objects go before their sessions.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/requests/bulk_jobs.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/session/help_session.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

class vellamarConnection;
class ConnectionRoles;
class VellamarRows;
class fileExporter;
class RecordRenderer;
struct NewRowsResult;
struct BlockReceipt;

// A block's rows rendered as records of the export file, kept until the block is written.
struct RenderedBlock {
    // Rendered by the session's reader as the block arrived; otherwise the block is rendered when
    // it is written.
    bool done = false;
    std::string records;
    // What ended the rendering early: a value without a CSV form or a failed step.
    std::optional<Error> err;
    // The rows rendered.
    uint64_t rows = 0;
};

// One list of the column description sent with every receive of an export session: raw data
// types (16-bit), byte counts (64-bit) or scales (8-bit), told apart by their element type.
class ExportColumnList final : public sqlaccess::OpaqueValue {
public:
    enum class Kind { RawDataType, ByteCount, Scale };
    ExportColumnList(Kind kind, std::vector<uint64_t> values) : m_kind(kind), m_values(std::move(values)) {}
    std::string_view typeName() const override;
    std::string text() const override;
    Kind kind() const { return m_kind; }
    const std::vector<uint64_t>& values() const { return m_values; }

private:
    Kind m_kind;
    std::vector<uint64_t> m_values;
};

// The column description of a block from the three lists bound to a receive on an export session
// (errors 536 to 539 for other shapes). `vellamarValues` is the session's `vellamar_values`.
Result<ResultMetadata> exportColumnDescriptions(const vellamarConnection& con, std::span<const sqlaccess::Value> bindValues,
                                                bool vellamarValues);

// The raw bytes that end a block request: the statement number, and with spool the block number.
std::vector<uint8_t> blockRequestBytes(uint32_t statementNumber, uint64_t blockNumber, bool noSpool);

// K: the export sessions in use for a statement of `blockCount` blocks.
size_t sessionsInUse(size_t exportSessions, uint64_t blockCount);

class rushOutputManager final : public bulkExport, public std::enable_shared_from_this<rushOutputManager> {
public:
    ~rushOutputManager() override;

    Kind kind() const override { return Kind::RushOutput; }
    std::string String() const override;

    // Creation: prepares the SELECT on the application connection and checks it. In TRY mode a
    // failed check is a warning and the job comes back without error.
    struct Made {
        std::shared_ptr<rushOutputManager> job;
        std::optional<Error> err;
    };
    static Made newRushOutputManager(const std::shared_ptr<VellamarRows>& appRows, const Context& ctx);

    Status closeWithConnection();
    // Closes the sessions after a failed step, within the connection's request time-out: the
    // request's own deadline may have passed with the step.
    Status closeAfterFailure();
    // Ends within its own step deadline; `ctx` is not needed for an export.
    Status closeForConnectionClose(const Context&) override { return closeWithConnection(); }

    // Session steps.
    // The session fields of the enter and leave lines: each connection in its text form.
    std::string sessionFieldsText() const;
    Status connectRushOutput(const Context& ctx);
    Status beginRushOutput(std::span<const sqlaccess::Value> bindValues, const Context& ctx);
    Status endRushOutput(const Context& ctx);
    Status closeRushOutput(const Context& ctx);

    // Opens, begins and fetches the first rounds; the CSV job exports everything.
    Status executeSelect(std::span<const sqlaccess::Value> bindValues, const Context& ctx);

    // Block protocol.
    void initStatementBlock();
    void initBindMetadata();
    Status requestResults(const Context& ctx);
    Status receiveResults(const Context& ctx);
    std::shared_ptr<VellamarRows> getRushOutputRows() const;
    std::shared_ptr<VellamarRows> getNextRushOutputRows();
    void copyColMDToControlRows() override;
    Status nextExportResultSet(const Context& ctx) override;

    // The request layer's hooks on the control rows.
    Status nextRow(std::span<sqlaccess::Value> dest) override;
    // The same row handed to `sink` value by value, as an ordinary fetch hands its rows.
    Status nextRowInto(sqlaccess::RowSink& sink, size_t columnCount) override;
    // Many such rows: a block whose rows go straight to the sink is read in one go, as an
    // ordinary fetch reads its rows.
    Result<bool> readRowsInto(sqlaccess::RowSink& sink, size_t columnCount, uint64_t maxRows, uint64_t& taken) override;
    // A result that reads this job closes: the job ends with the last one. True when the job
    // was ended by this call.
    Status releaseResult(bool& ended) override;
    // Another request with the same text is given the same control rows.
    void addHolder(const std::shared_ptr<VellamarRows>& appRows);

    // Accessors.
    bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
    void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
    std::vector<std::string> getWarnings() const override { return m_asWarnings; }
    void setWarnings(std::vector<std::string> w) override { m_asWarnings = std::move(w); }
    bool isConnected() const override { return m_bConnected; }
    void setFileExportPath(std::string path) { m_sExportPathName = std::move(path); }
    const std::shared_ptr<VellamarRows>& getControlRows() const { return m_controlRows; }
    const std::shared_ptr<fileExporter>& getFileExporter() const override { return m_fileExporter; }
    int64_t getFileExporterType() const override { return m_nFileExporterType; }
    uint32_t getStatementNumber() const { return m_uStmtNumber; }
    uint64_t getBlkCount() const { return m_uBlkCount; }
    uint64_t getBlkNumberReceive() const { return m_uBlkNumberReceive; }
    int getRushOutputRowsIndex() const { return m_nRushOutputRowsIndex; }
    uint32_t controlLogonSequenceNumber() const override;
    const std::string& key() const { return m_key; }
    void forgetRequestRows() { m_appRows.reset(); }
    void setRequestRows(std::shared_ptr<VellamarRows> rows) { m_appRows = std::move(rows); }

private:
    rushOutputManager();
    Status prepare(const Context& ctx);
    Status checkColumns(size_t statement);
    // The export sessions' count, after the control session took the application session's
    // settings from its HELP SESSION row `help`; may record warning 569 or 511.
    Result<uint32_t> getSessionsCount(uint32_t requested, const HelpSessionRow& help, const Context& ctx);
    Status writeExportedData(const Context& ctx);
    // Opens the file of one result set into m_fileExporter and writes its header; a file that
    // cannot be opened closes the job.
    Status openExportFile(const std::string& path, const std::vector<std::string>& names, const Context& ctx);
    // Writes the fake result set the control rows show and leaves their statement's rows current.
    Status writeFakeResultSet(const std::string& path, const Context& ctx);
    Status writeBlockRows(size_t slot);
    // Writes the blocks of the last round received to the file (with `write`), in block order, and
    // lets them go.
    Status writeReceivedBlocks(bool write);
    // The next row by `step` on the block being read, then on the blocks after it; with
    // `currentEnded` the rows of the block being read were read to their end already.
    template <typename Step>
    Status stepRows(Step step, bool currentEnded = false);
    // The control rows show their statement's fake result set (fake result sets on): its one row,
    // then the end of its data, come from the control rows themselves.
    bool fakeResultSetCurrent() const;
    Status fakeRow(std::span<sqlaccess::Value> dest);
    // The rows a block carried against the count of its Success parcel: a count above them fails.
    Status checkBlockCount(const VellamarRows& block, uint64_t carried) const;
    // The end of the block being read: its rows read checked against its count.
    Status blockEnd(const VellamarRows& block);
    // A step of the rows failed: the job ends, and every later step fails as it did.
    Status endAfterFailure(const Error& e);
    // The block being read; none before the first or between statements.
    VellamarRows* currentBlock() const;
    size_t inUse() const { return sessionsInUse(m_rushoutputCon.size(), m_uBlkCount); }
    // The answer to export session `i`'s block request is read by the session's reader thread.
    void startReceive(size_t i);
    // Waits for that answer and takes it; read in place, within `ctx`, when none was under way.
    // With `block` (a CSV job's receive), what the reader rendered of the answer goes there.
    NewRowsResult awaitReceive(size_t i, const Context& ctx, RenderedBlock* block = nullptr);
    // Waits for every answer under way, drops it, and ends the reader threads.
    void dropReceives();
    std::string warning(const vellamarConnection* con, int64_t code, std::string message);

    // Sessions first: they outlive every rows object made on them.
    std::vector<std::unique_ptr<ConnectionRoles>> m_closedSessions;
    std::unique_ptr<vellamarConnection> m_controlSession;
    std::vector<std::unique_ptr<vellamarConnection>> m_rushoutputCon;

    std::shared_ptr<VellamarRows> m_appRows;
    // Further requests with the same text that read this job; closed with it.
    std::vector<std::shared_ptr<VellamarRows>> m_otherAppRows;
    int m_holders = 0;
    vellamarConnection* m_appCon = nullptr;
    std::string m_key;
    bool m_try = false;
    bool m_csv = false;
    std::vector<ResultMetadata> m_prepared;
    size_t m_nColumnMetadataIndex = 0;
    std::shared_ptr<VellamarRows> m_controlRows;
    std::vector<std::shared_ptr<VellamarRows>> m_rushoutputRows;
    std::vector<bool> m_rushoutputRowsSkip;
    // Per export session: a block request was sent and its answer not yet read.
    std::vector<bool> m_rushoutputPending;
    // Per export session: its reader thread, the answer under way and the answer once read.
    std::vector<std::unique_ptr<BlockReceipt>> m_receipts;
    // Per export session: the block received last, rendered for the file (CSV jobs only).
    std::vector<RenderedBlock> m_renderedBlocks;
    // Renders the blocks that no reader rendered.
    std::unique_ptr<RecordRenderer> m_renderer;
    // Counts the files made: a reader's renderer from an earlier file is replaced when the reader
    // is next asked for a block, the one moment it is known not to be rendering.
    uint64_t m_filesMade = 0;
    // Shared with the readers, which take it for each receive without copying the values.
    std::shared_ptr<const std::vector<sqlaccess::Value>> m_aBindMetadata;
    int m_nRushOutputRowsIndex = 0;
    // The rows read so far from the block at m_nRushOutputRowsIndex.
    uint64_t m_uBlockRowsRead = 0;
    // Per slot of m_rushoutputRows: its block's end was counted.
    std::vector<bool> m_blockCounted;
    // What ended the job while its rows were read.
    std::optional<Error> m_failure;
    std::vector<std::string> m_asWarnings;
    bool m_bWarningsAtNew = false;
    std::string m_sBeginRushOutput;
    std::string m_sSelectStmt;
    bool m_bConnected = false;
    bool m_bRushoutputing = false;
    bool m_noSpoolEnabled = false;
    uint32_t m_uStmtNumber = 0;
    uint64_t m_uBlkNumberSend = 0;
    uint64_t m_uBlkNumberReceive = 0;
    uint64_t m_uBlkCount = 0;
    std::shared_ptr<fileExporter> m_fileExporter;
    std::string m_sExportPathName;
    int64_t m_nFileExporterType = 0;
};

// The bulk-export hand-off of a request: finds or makes the job, runs it, and gives the rows the
// request returns (the control rows), or none when the request falls back to an ordinary one.
RushOutputHandOff handOffRushOutput(const std::shared_ptr<VellamarRows>& appRows, const Context& ctx,
                                    std::span<const sqlaccess::Value> bindValues);

}  // namespace vellamar::driver
