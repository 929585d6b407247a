// The emulator's request engine: Start, Continue, Cancel and Abort messages of a session.
//
// Each request text is split into statements at semicolons. A statement runs against the
// engine's small built-in catalogue ("demo", a table of the common column types with a NULL in
// each column; "series(N)", N rows of one INTEGER; BT, ET, COMMIT, DATABASE, comments), or, for
// CREATE, DROP, INSERT, UPDATE, DELETE and the SELECTs of its tables, against the SQLite tables
// of sql_engine.hpp with the values of the request's data parcels, unless a test scripted the
// whole request text. Before a request with deferred LOBs runs, the engine elicits their bytes;
// a comment "/*elicit file=NAME*/" (or "/*elicit filehex=HEX*/", the name in hexadecimal) makes
// it elicit that client file first, and so does such a comment in a piece of stored-procedure
// text before the piece is answered. The response parcels of all statements form one stream
// that is cut into messages no larger than the response size the client asked for; Continue
// messages fetch the rest and a Cancel drops it. Everything received is recorded.
//
// Written from the wire layout alone: no driver code is used here.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/bytes.hpp"
#include "testing/gateway/data_parcel.hpp"
#include "testing/gateway/procedure_pieces.hpp"
#include "testing/gateway/session.hpp"
#include "testing/gateway/sql_engine.hpp"

namespace vellamar::gateway {

// One result column: its name, data type code (nullable bit included) and 2-byte length field.
struct EngineColumn {
    std::string name;
    uint16_t type = 0;
    uint16_t lengthField = 0;
    // A column of the tables: described as fully as the request's options let the metadata go.
    std::optional<ColumnType> declared = std::nullopt;
    bool nullable = true;  // as the type code's low bit says
};

struct EngineStatement {
    uint16_t activityType = 1;
    uint64_t activityCount = 0;
    uint16_t warningCode = 0;   // with a Success parcel
    std::string warningText;
    uint16_t failureCode = 0;   // non-zero: a Failure parcel instead of Success
    std::string failureText;
    uint16_t failedRow = 0;        // of a request's rows of values, from 0: counted into the statement number
    std::vector<EngineColumn> columns;
    std::vector<Bytes> rows;    // record bodies
    std::vector<Bytes> extraParcels;  // after the Success parcel (a prepared statement's parameters)
};

struct EngineScript {
    std::vector<EngineStatement> statements;
    // The reply is held until an Abort comes for the request.
    bool hold = false;
    std::chrono::milliseconds delay{0};
};

class BulkLoading;
struct LoadingKnobs;
struct LoadMessage;
class UtilitySessions;

class RequestEngine {
public:
    // Bulk loads: the registry that tells which connections are a load's sessions, the scripted
    // behaviour of loads, and the data messages received.
    void setUtilitySessions(const UtilitySessions* sessions);
    void setLoadingKnobs(const LoadingKnobs& knobs);
    std::vector<LoadMessage> loadMessages() const;

    // The replies to one received message of a connection (zero, while a request is held).
    std::vector<Bytes> handle(uint64_t connection, const Bytes& message);
    // The same for the gateway's message loop: the session's number and transaction state are
    // the engine's.
    Action handle(Session& session, const Bytes& message);
    void connectionClosed(uint64_t connection);

    // Scripts the response to an exact request text, for every connection ("<run startup>": to a
    // run-startup parcel, which is otherwise answered with Success).
    void script(const std::string& requestText, EngineScript s);
    void setSessionNumber(uint32_t n) { m_sessionNumber = n; }

    // Request texts in the order received ("<run startup>" for a run-startup parcel).
    std::vector<std::string> requests() const;
    int cancels() const;
    int continues() const;
    int aborts() const;
    bool waitHeld(std::chrono::milliseconds timeout) const;
    // Stored-procedure texts joined from their pieces, in the order completed.
    std::vector<ProcedureReceived> procedures() const;
    // The number of rows of values each request carried, in order of arrival.
    std::vector<size_t> rowCounts() const;
    // The same with the size of each request's message in bytes, header included.
    struct RowMessage {
        size_t rows = 0;
        size_t bytes = 0;
    };
    std::vector<RowMessage> rowMessages() const;

    // Without storing, INSERTs are acknowledged and nothing is kept (for benchmarks).
    void setStoring(bool store);
    // CLOB, XML and JSON columns answered as locators (see SqlEngine::setLobLocators).
    void setLobLocators(bool on);
    // Every Start, Continue, Cancel and Abort in the order received: its kind, the connection's
    // index, the request number and, for a Start, the request text and the number of response
    // parcels of the connection's earlier request that were neither fetched nor cancelled.
    struct Exchange {
        std::string kind;  // "start", "continue", "cancel", "abort"
        uint64_t connection = 0;
        uint32_t request = 0;
        std::string text;
        size_t leftPending = 0;
    };
    std::vector<Exchange> exchanges() const;
    // A wait before each receipt of an elicited chunk, so that a test can cancel between chunks.
    void setReceiptDelay(std::chrono::milliseconds delay);
    // Runs one statement on the tables directly (tests set up tables with it).
    SqlOutcome execute(const std::string& statement);

    // What arrived by elicitation, in order: a client file or a deferred LOB.
    struct Elicited {
        bool file = false;
        std::string name;   // the file's name
        int32_t token = 0;  // the LOB's token
        Bytes data;         // without the LOB length that precedes a LOB's first chunk
        std::vector<size_t> chunks;  // sizes of the chunks as received
        bool lengthPrefix = false;   // a LOB's first chunk began with its 8 zero bytes
        size_t receipts = 0;         // receipts sent between the chunks
        bool complete = false;
    };
    std::vector<Elicited> elicited() const;
    // The flavor of the first parcel of each Abort received.
    std::vector<uint16_t> abortFlavors() const;

    // Bulk export: the rows of a block, and the block requests the export sessions sent.
    void setExportBlockRows(size_t rows);
    struct ExportRequest {
        int connection = 0;
        size_t bytes = 0;  // raw request bytes: 8 with spool, 4 without
        uint64_t statement = 0;
        uint64_t block = 0;  // the block handed out (0 when none was)
    };
    std::vector<ExportRequest> exportRequests() const;

    // The built-in statements, also for tests that script variations of them.
    static EngineStatement demoTable();
    static EngineStatement series(uint32_t n);

private:
    // A response parcel not yet sent: built for this response, or a run of record parcels that
    // every export of the same blocks shares.
    struct PendingParcel {
        PendingParcel(Bytes built) : own(std::move(built)) {}
        PendingParcel(std::shared_ptr<const Bytes> run) : shared(std::move(run)) {}
        size_t size() const { return shared ? shared->size() : own.size(); }
        Bytes own;
        std::shared_ptr<const Bytes> shared;
    };
    struct Conn {
        uint64_t id = 0;
        uint32_t sessionNumber = 0;
        std::deque<PendingParcel> pending;  // response parcels not yet sent
        uint32_t requestNumber = 0;
        uint32_t responseLimit = 65000;
        bool held = false;
        bool inTransaction = false;
        Bytes options;  // of the request being answered
        struct Elicitation {
            std::string text;
            std::vector<Row> rows;
            std::vector<std::string> files;
            size_t nextFile = 0;
            std::string missingFile;  // a file that arrived empty
            struct Lob {
                size_t row, column;
                int32_t token;
            };
            std::vector<Lob> lobs;
            size_t nextLob = 0;
            size_t record = 0;  // index into m_elicited of the transfer under way
            // A stored-procedure piece asked for the files: its answer follows them.
            bool procedurePiece = false;
            bool lastPiece = false;
        };
        std::optional<Elicitation> elicitation;
        ProcedureAssembly procedure;
        // A session of a bulk job, as it logged on.
        int connection = 0;
        uint16_t connectFunction = 0;
        uint32_t lsn = 0;
        bool exportPartition = false;
        // Named by the last DATABASE statement; reported by HELP SESSION.
        std::string currentDatabase = "guest";
    };
    EngineStatement helpSession(const Conn& c);
    // The rows of an export cut into blocks, and each block's record parcels framed once per
    // response limit, so that handing out a block neither copies bytes nor builds anything per row.
    struct ExportBlocks {
        std::vector<std::vector<Bytes>> rows;
        // By response limit: per block, runs of whole record parcels that each fit one message,
        // sent as they lie.
        std::map<uint32_t, std::vector<std::vector<std::shared_ptr<const Bytes>>>> framed;
    };
    struct ExportStatement {
        std::shared_ptr<ExportBlocks> blocks;
        size_t handedOut = 0;  // without spool: blocks given to the sessions so far
        uint16_t columns = 0;
    };
    struct ExportJob {
        bool noSpool = false;
        std::vector<ExportStatement> statements;
    };
    // The control session's requests of an export; nullopt for any other request.
    std::optional<Reply> controlRequest(Conn& c, const std::string& text, const std::vector<Row>& rows);
    Reply exportBlock(Conn& c, const std::string& raw);
    static const std::vector<std::shared_ptr<const Bytes>>& framedBlock(ExportBlocks& blocks, size_t index, uint32_t responseLimit);
    // The reply to a stored-procedure piece; nullopt when the Start message is no piece.
    std::optional<Reply> procedurePiece(Conn& c, const Bytes& message);
    // The answer to a piece once the files it named arrived: a failure when one did not arrive.
    Reply answerPiece(Conn& c, uint8_t kind, bool last, const std::string& missingFile);
    std::vector<Reply> serve(uint64_t connection, const Bytes& message);
    std::vector<Reply> start(Conn& c, const Bytes& message);
    std::vector<Reply> elicitChunk(Conn& c, const Bytes& message);
    Reply elicitNext(Conn& c, uint8_t kind);
    Reply respond(Conn& c, uint8_t kind, const std::string& text, const std::vector<Row>& rows, const std::string& missingFile);
    Reply respondWith(Conn& c, uint8_t kind, const std::vector<EngineStatement>& statements);
    BulkLoading& loading();
    // The statements a request comes to. A scripted request's are the script's own, referred to
    // rather than copied: a script of a million rows is not copied for every request.
    struct Ran {
        const std::vector<EngineStatement>* scripted = nullptr;
        std::vector<EngineStatement> own;
        const std::vector<EngineStatement>& statements() const { return scripted ? *scripted : own; }
    };
    Ran run(Conn& c, const std::string& text, const std::vector<Row>& rows = {});
    Reply nextMessage(Conn& c, uint8_t kind);
    Bytes header(const Conn& c, uint8_t kind, size_t bodyLength) const;
    Bytes message(const Conn& c, uint8_t kind, const std::vector<Bytes>& parcels) const;

    mutable std::mutex m_mu;
    mutable std::condition_variable m_cv;
    std::map<uint64_t, Conn> m_conns;
    std::map<std::string, EngineScript> m_scripts;
    std::vector<std::string> m_requests;
    std::vector<Exchange> m_exchanges;
    int m_cancels = 0;
    int m_continues = 0;
    int m_aborts = 0;
    int m_held = 0;
    std::vector<ProcedureReceived> m_procedures;
    std::vector<RowMessage> m_rowMessages;
    uint32_t m_sessionNumber = 1001;
    SqlEngine m_sql;
    bool m_store = true;
    std::chrono::milliseconds m_receiptDelay{0};
    std::vector<Elicited> m_elicited;
    std::vector<uint16_t> m_abortFlavors;
    std::shared_ptr<BulkLoading> m_loading;
    const UtilitySessions* m_utility = nullptr;
    std::map<uint32_t, ExportJob> m_exports;  // by the control session's logon sequence number
    size_t m_exportBlockRows = 1000;
    // The blocks of scripted requests, cut once and replayed by every export of the same text.
    std::map<std::string, std::vector<std::pair<std::shared_ptr<ExportBlocks>, uint16_t>>> m_exportReplays;
    std::vector<ExportRequest> m_exportRequests;
};

// The client files a request asks the engine to elicit: "/*elicit file=NAME*/" names one as it
// is, "/*elicit filehex=HEX*/" in hexadecimal (so that the name need not appear in the text).
std::vector<std::string> filesToElicit(const std::string& text);

class Gateway;
// Makes the engine answer the request kinds (Start, Continue, Abort) of every connection.
void installRequestEngine(Gateway& gateway, std::shared_ptr<RequestEngine> engine);

}  // namespace vellamar::gateway
