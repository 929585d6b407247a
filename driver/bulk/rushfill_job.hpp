// A RushFill job: the INSERT of one request text loaded over utility sessions of its own (a
// control session, an SQL session and N RushFill sessions that join the control session by its
// logon sequence number).
//
// The job belongs to its application connection (m_mapRequestToManager) and runs on the thread
// of that connection's request; it has no locks. Its load begins at the first execution and ends
// at the next committing request (or at once under auto-commit), is rolled back by ABORT or
// ROLLBACK, and is rolled back when the connection closes.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "common/context.hpp"
#include "common/error.hpp"
#include "driver/bulk/rushfill_texts.hpp"
#include "driver/bulk/session_crew.hpp"
#include "driver/requests/bulk_jobs.hpp"
#include "driver/requests/column_metadata.hpp"
#include "driver/requests/request_options.hpp"
#include "driver/values/bind_metadata.hpp"
#include "driver/values/packed_rows.hpp"
#include "driver/values/value.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

class VellamarRows;
class vellamarConnection;
class fileImporter;
struct PreparedInsert;

class rushFillManager final : public bulkJob {
public:
    // The job for `request`; under TRY a failed check leaves a warning and no error. A job that
    // comes with an error is to be discarded.
    struct Made {
        std::shared_ptr<rushFillManager> job;
        std::optional<Error> err;
    };
    static Made newRushFillManager(const std::shared_ptr<VellamarRows>& request, const Context& ctx);

    explicit rushFillManager(const std::shared_ptr<VellamarRows>& request);
    ~rushFillManager() override;

    Kind kind() const override { return Kind::RushFill; }
    std::string String() const override;
    bool isConnected() const override { return m_bConnected; }
    bool hadWarningsAtNew() const override { return m_bWarningsAtNew; }
    void setWarningsAtNew(bool b) override { m_bWarningsAtNew = b; }
    std::vector<std::string> getWarnings() const override { return m_asWarnings; }
    void setWarnings(std::vector<std::string> w) override { m_asWarnings = std::move(w); }
    uint32_t controlLogonSequenceNumber() const override;
    Status closeForConnectionClose(const Context& ctx) override;

    bool alreadyAutoCommitted() const { return m_bAlreadyAutoCommitted; }
    bool rushfilling() const { return m_bRushfilling; }
    bool isBatchInsert() const { return m_bBatchInsert; }
    bool saveErrorsAndWarnings() const { return m_bSaveErrorsWarnings; }
    const std::vector<std::string>& getWarningsAtTypeCast() const { return m_asWarningsAtTypeCast; }
    const std::vector<bindMetadata>& getBindMetadata() const { return m_aBindMetadata; }
    vellamarConnection& getAppCon() const { return m_appCon; }
    void setFileImporter(std::shared_ptr<fileImporter> importer) { m_fileImporter = std::move(importer); }

    Status executeInsert(uint64_t& activityCount, std::span<const sqlaccess::Value> bindValues, const Context& ctx);
    Status endRushFill(const Context& ctx);
    Status rollbackRushFill(const Context& ctx);
    Status closeRushFill();
    // A step that lost a session, or outlived the request's deadline, leaves a job that cannot go
    // on: its load is taken back on fresh sessions and every session is closed, under
    // closingContext. Any other failure leaves the load begun for the next commit or rollback.
    Status endAfterFailure(const Error& e, const Context& ctx);

    // The number of RushFill sessions open (for tests through the log and the escape functions).
    size_t rushFillSessionCount() const { return m_rushfillCon.size(); }

private:
    // Prepares the request's INSERT on the application session, the prepared rows kept as
    // m_preparedRows; what the plan's checks read of it.
    Result<PreparedInsert> prepareInsert(const VellamarRows& request, const Context& ctx);
    // Makes this job the job of a request that reads its rows from a file: its names, and the
    // USING clause and bind metadata of each column sent as text. Under TRY a column that cannot
    // be sent leaves a warning and no error.
    std::optional<Error> newRushFillManagerCSV(const VellamarRows& request, RushFillMode mode);

    struct DataMessage {
        // A large array, so that the next load finds the pages this one touched.
        std::unique_ptr<uint8_t[], LargeArrayRelease> bytes;
        size_t capacity = 0;
        size_t size = 0;  // header included
        // Room for at least `wanted` bytes, keeping the first `kept`.
        void reserve(size_t wanted, size_t kept);
        std::span<uint8_t> written() { return {bytes.get(), size}; }
    };
    // A few of a session's rows written at a time as the data parcels they go as, just before its
    // messages take them, into room that every message of the execution reuses: small enough to
    // stay in the cache until a message takes them, and all of them written before any is sent.
    struct PackedChunk {
        // Rows of about a hundred bytes: the parcels and the host's bytes of their rows stay in a
        // core's own cache until the message is written from them.
        static constexpr size_t kRows = 1024;
        DataMessage parcels;  // `size` bytes of parcels, one after another
        std::vector<uint32_t> ends;  // where each row's parcel ends among them
        size_t begin = 0;  // the session's row (counted among its own) of the first parcel
        size_t rowCount() const { return ends.size(); }
    };
    // The rows of one execution where they already lie: packed (a batch, or one row of bound
    // values), packed in parts (a session's rows in each, in turn from the session that took the
    // first row), packed as they are sent (a chunk per session, from a batch whose every row is
    // known to type as its first row typed), or as the values a file's segment was read into.
    struct ExecutionRows {
        const PackedStore* packed = nullptr;
        const std::vector<PackedStore>* parts = nullptr;
        size_t firstPart = 0;
        size_t partRows = 0;
        const RowPacker* packer = nullptr;
        const PackedStore* typedFirst = nullptr;  // the batch's first row, typed
        // The length prefix of each column's value in every later row, as its type has it.
        const std::vector<uint8_t>* columnPrefixes = nullptr;
        std::vector<PackedChunk>* chunks = nullptr;  // one per session
        const std::vector<std::vector<VellamarValue>>* values = nullptr;
        // Every row is known to bind as many values as the INSERT has parameters.
        bool widthsChecked = false;
        size_t size() const {
            return packed ? packed->rowCount() : parts ? partRows : packer ? packer->rowCount() : values ? values->size() : 0;
        }
        size_t width(size_t r) const {
            if (packed) return packed->rowLength(r);
            if (parts) return (*parts)[(firstPart + r) % parts->size()].rowLength(r / parts->size());
            if (packer) return typedFirst->rowLength(0);
            return (*values)[r].size();
        }
    };
    // One RushFill session's rows of this execution. Rows are dealt in turn, so a session's rows
    // lie `stride` apart from position `first` on, and their row numbers step alike (rows from a
    // file carry none); rows packed in parts lie one after another in the session's own part.
    // `sent` of the `count` rows went out already.
    struct SessionRows {
        size_t first = 0;
        size_t stride = 1;
        size_t count = 0;
        std::optional<int32_t> firstNumber;
        const PackedStore* part = nullptr;
        size_t sent = 0;
        size_t position(size_t k) const { return part ? k : first + k * stride; }
        std::optional<int32_t> number(size_t k) const {
            return firstNumber ? std::optional<int32_t>(*firstNumber + int32_t(k * stride)) : std::nullopt;
        }
    };
    // Deals the first `dealt` rows of an execution in turn from the session after the last one
    // that took a row.
    void dealInTurn(size_t dealt, std::optional<int32_t> firstNumber, std::vector<SessionRows>& out);
    // The DEBUG lines of the values of the first `dealt` rows, as `out` dealt them: each value's
    // column, type and the length of its text form, but never the text, which is the host's data.
    void debugLogDealtValues(const ExecutionRows& rows, size_t dealt, const std::vector<SessionRows>& out) const;
    // The session that takes the next row, of `sessions`.
    size_t nextSession(size_t sessions) const;
    size_t nextSession() const { return nextSession(m_rushfillCon.size()); }

    // Runs a batch whose rows are not packed yet as a load whose sessions each pack and type their
    // own rows side by side, when the batch's first row gives every later row its type; nothing
    // when the batch is to be typed whole first (the sessions may be open by then).
    std::optional<Status> executeInParts(const RowPacker& packer, uint64_t& activityCount, const Context& ctx);
    // Opens the job's sessions; `whileLoggingOn` runs on the caller's thread with the number of
    // RushFill sessions while they log on.
    Status connectRushFill(const Context& ctx, const std::function<void(size_t)>& whileLoggingOn = {});
    // The same, with `pack` run on the caller's thread for the number of RushFill sessions the job
    // will have from the start, while the sessions log on from a thread of their own, when that
    // number is known before the control session counts them; otherwise `pack` runs as
    // `whileLoggingOn` does. A number that turns out otherwise leaves the caller to pack again.
    Status connectWhilePacking(const Context& ctx, const std::function<void(size_t)>& pack);
    // The number of RushFill sessions the job gets, as far as the application session's own
    // configuration tells it: nothing when the server's workload answer may change it.
    std::optional<size_t> foreseenSessionCount() const;
    Result<uint32_t> getSessionsCount(uint32_t requested, const Context& ctx);
    Status distributeRows(const ExecutionRows& rows, std::vector<SessionRows>& out);
    Status distributeFileRows(const std::vector<std::vector<VellamarValue>>& rows, std::vector<SessionRows>& out);
    Status fixUsingTypes();
    Status beginRushFill(const Context& ctx);
    Status abortRushFill(const Context& ctx);
    // The messages of several sessions are written and sent, and their answers read, on the
    // threads of `crew`, which is made here when the execution has none yet.
    Status sendPasses(std::vector<SessionRows>& dist, const ExecutionRows& rows, uint64_t& rowsSent, const Context& ctx,
                      std::optional<SessionCrew>& crew);
    // The sessions' turns in the pass under way.
    struct PassState {
        // What one session's turn in a pass came to.
        struct Turn {
            Status answered;
            uint64_t stored = 0;  // the rows the answer counts
            uint64_t fitted = 0;
        };
        explicit PassState(size_t n) : turns(n), active(n, false), sent(n), ahead(n) {}
        std::vector<Turn> turns;
        std::vector<bool> active;
        // Each session's send, as its turn reported it.
        std::vector<Status> sent;
        // A session's next message, written while the answer to its last one is awaited; dropped
        // unsent when the load ends early.
        std::vector<std::optional<Result<size_t>>> ahead;
    };
    // Session `s`'s turn: its message written (or taken as written ahead) and sent, the message
    // after it written when not every row fitted, and on the crew its answer read.
    Status takeTurn(size_t s, const std::vector<SessionRows>& dist, const ExecutionRows& rows, const Context& ctx,
                    bool answerOnCrew, PassState& pass);
    // Reads (unless the crew has) and checks every active session's answer, in session order;
    // the rows they count are added to rowsSent.
    Status readAnswers(const std::vector<SessionRows>& dist, const Context& ctx, bool answerOnCrew, PassState& pass,
                       uint64_t& rowsSent);
    // Writes the next message of a session into `message`: as many of its rows as fit, the head row
    // at least. The rows written, or an error when the head row alone does not fit. Reads only
    // what the sessions share, so the sessions' messages are written side by side.
    Result<size_t> composeDataMessage(const SessionRows& dealt, const ExecutionRows& rows, uint32_t requestLimit,
                                      DataMessage& message, PackedChunk* chunk) const;
    // A data message's parcels so far: the bytes they take and the rows they carry, within `room`
    // bytes of parcels behind `fixed` bytes of header and response-size parcel.
    struct MessageFill {
        uint64_t room = 0;
        size_t fixed = 0;
        uint64_t used = 0;
        size_t placed = 0;
    };
    // Places the session's rows from the chunk, packing it again as its rows are used up.
    Status placeChunkRows(const SessionRows& dealt, const ExecutionRows& rows, PackedChunk& chunk, DataMessage& message,
                          MessageFill& fill) const;
    // Places the session's rows one by one as they were dealt.
    Status placeRows(const SessionRows& dealt, const ExecutionRows& rows, DataMessage& message, MessageFill& fill) const;
    // The error of a message's head row of `size` bytes that cannot fit `room`; none when it can.
    Status headRowFits(uint64_t size, uint64_t room, std::optional<int32_t> number) const;
    // Packs into `chunk` the session's rows from its `k`-th on, as many as a chunk takes.
    Status packChunk(const SessionRows& dealt, const ExecutionRows& rows, size_t k, PackedChunk& chunk) const;
    // Writes the parcels of the rows packChunk takes at `at`, their ends into `ends`: false when
    // they do not all end by `end`, an error when a row does not type as the load's first did.
    Result<bool> writeChunk(const SessionRows& dealt, const ExecutionRows& rows, size_t k, uint8_t* at, const uint8_t* end,
                            std::vector<uint32_t>& ends) const;
    // A batch whose every row holds values of the kinds its first row holds, none longer than the
    // longest the reading of the rows found, run as a load whose sessions pack their rows
    // as they write their messages; nothing when the batch is not known to be such.
    std::optional<Status> executePackingAsSent(const RowPacker& packer, uint64_t& activityCount, const Context& ctx);
    // Writes session `s`'s next message, as composeDataMessage does.
    Result<size_t> composeNext(size_t s, const SessionRows& dealt, const ExecutionRows& rows);
    // Sends session `s`'s message written last, which holds `placed` of its rows, on its own
    // connection; what fitted goes into `fitted` (0 when every row left did).
    Status sendDataMessage(size_t s, const SessionRows& dealt, size_t placed, uint64_t& fitted);
    Status executeFile(uint64_t& activityCount, const Context& ctx);
    Status finishExecution(uint64_t rowsToSend, uint64_t rowsSent, uint64_t firstRowNumber, uint64_t& activityCount,
                           const Context& ctx);
    Status dropRushFillErrorTables(const Context& ctx);
    Status executeCreateOrDrop(vellamarConnection& con, const std::string& ddl, const Context& ctx);
    Status verifyRushFillErrorTable1RowCount(uint64_t expected, uint64_t firstRowNumber, const Context& ctx);
    Status selectRushFillErrorTable1Rows(uint64_t rowsToSend, uint64_t rowsSent, uint64_t firstRowNumber,
                                         const Context& ctx);
    Status selectRushFillErrorTable2(const Context& ctx);
    void resetLoad();
    // The request's context, or once its deadline has passed (or it was cancelled) one bounded by
    // the connection's request time-out: what a failed step's clean-up runs under.
    Context closingContext(const Context& ctx, std::function<void()>& cancel) const;

    // What the enter and leave lines show: the operations of a load from a file are named
    // rushFillManagerCSV, every other RushFillManager; getErrorCount is the number of error texts
    // stored under the job's request text; the session fields print each connection.
    bool tracesLoad() const;
    std::string_view traceClass() const { return m_fileJob ? "rushFillManagerCSV" : "RushFillManager"; }
    // "<traceClass>.<operation>" when the load is traced; an untraced one builds no name.
    std::string traceName(std::string_view operation) const;
    size_t getErrorCount() const;
    std::string sessionFieldsText() const;
    // "asErrors[:n]=" and the first n (at most 10) stored error texts, each after a line break.
    std::string storedErrorsText() const;
    std::string distributeLeaveFields(const std::vector<SessionRows>& dealt, size_t actualValues) const;

    vellamarConnection& control() const;
    vellamarConnection& sqlSession() const;

    RequestOptions m_options;  // of the request that made the job
    std::string m_sNativeSQL;
    // The request that made the job, for the job's text form; its state is read only there.
    std::shared_ptr<const VellamarRows> m_appRows;
    vellamarConnection& m_appCon;
    std::shared_ptr<VellamarRows> m_preparedRows;
    std::vector<columnMetadata> m_parameters;
    std::unique_ptr<vellamarConnection> m_controlSession;
    std::unique_ptr<vellamarConnection> m_vellCon;
    std::vector<std::unique_ptr<vellamarConnection>> m_rushfillCon;
    std::vector<bindMetadata> m_aBindMetadata;
    int64_t m_nRushFillConIndex = 0;
    std::vector<std::string> m_asWarnings;
    bool m_bWarningsAtNew = false;
    std::vector<std::string> m_asWarningsAtTypeCast;
    bool m_bSaveErrorsWarnings = false;
    RushFillTableNames m_names;
    std::string m_sUsingInsertValues;
    bool m_bConnected = false;
    bool m_bRushfilling = false;
    bool m_bCheckRushfillErrorTable2 = false;
    int32_t m_nCurrentRowNumber = 0;
    uint64_t m_uNumTotalRowsSent = 0;
    bool m_bAlreadyAutoCommitted = false;
    bool m_bBatchInsert = false;
    bool m_fileJob = false;
    std::shared_ptr<fileImporter> m_fileImporter;
    // The data message being written, one per RushFill session: room for the header, then the
    // parcels, sent from where they were written. Kept across messages so that a load of millions
    // of rows allocates it once; its bytes are never cleared, only written before they are sent.
    std::vector<DataMessage> m_messages;
    // What the leave line of the running execution shows.
    struct {
        uint64_t rowsToSend = 0;
        uint64_t firstRowNumber = 0;
    } m_traced;
};

}  // namespace vellamar::driver
