// The emulator's side of a bulk load: BEGIN LOADING on a control session, refused for a table
// that holds rows; the USING INSERT whose fields say how the RushFill sessions' data parcels are
// laid out, the data messages of those sessions (decoded by the USING types and stored in the
// SQLite table), CHECKPOINT LOADING END,
// END LOADING, DELETE ... ALL, and the two error tables: rows the load refused (scripted rejects,
// values the table cannot take) in error table 1, duplicate keys in error table 2.
//
// It also answers the prepare of an INSERT (request processing option S) with the parameters'
// column metadata. Every call happens under the request engine's lock.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/bytes.hpp"
#include "testing/gateway/request_engine.hpp"
#include "testing/gateway/utility_sessions.hpp"

namespace vellamar::gateway {

// One item of a StatementInfo parcel: a column of a result set, or the column that a parameter
// marker of a prepared INSERT stands for (`database` and `table` then name where it lies).
enum class StatementInfoUse : uint16_t { Parameter = 1, ResultColumn = 2 };
Bytes statementInfoItem(StatementInfoUse use, std::string_view database, std::string_view table, std::string_view column,
                        uint16_t position, const ColumnType& type, bool nullable);

struct LoadingKnobs {
    // Row numbers of a load that the database refuses into error table 1, with this code.
    std::set<int32_t> rejectRows;
    uint16_t rejectCode = 2679;
    // Error table 1 shows its rows only from this poll of its count on (0: at once).
    int errorTable1VisibleAtPoll = 0;
    // The next DROP TABLEs of error tables fail with 2631 this many times.
    int dropBusy = 0;
    // The answer to CHECK WORKLOAD END: its verdict and session count.
    std::string workloadVerdict = "N";
    int32_t workloadSessions = 0;
    // The query band HELP SESSION reports (its 44th column).
    std::string queryBand;
};

// One data message of a RushFill session as it arrived.
struct LoadMessage {
    int connection = 0;
    std::vector<int32_t> rowNumbers;
};

class BulkLoading {
public:
    BulkLoading(SqlEngine& sql) : m_sql(sql) {}

    void setUtilitySessions(const UtilitySessions* sessions) { m_utility = sessions; }
    void setKnobs(LoadingKnobs k) { m_knobs = std::move(k); }
    const std::string& queryBand() const { return m_knobs.queryBand; }
    void setStoring(bool store) { m_store = store; }

    // A statement of a control session, or the prepare of an INSERT; nothing when it is not one
    // of the load's texts.
    std::optional<EngineStatement> statement(uint64_t connection, const std::string& bare, const Bytes& options);
    // The data message of a RushFill session; nothing when the connection is no RushFill session.
    std::optional<EngineStatement> data(uint64_t connection, std::span<const std::span<const uint8_t>> parcels);
    // While not storing, the whole message `msg` of a RushFill session when it holds rows and no
    // request text: its rows counted by their parcel headers alone, nothing read or kept per row.
    // Nothing for any other message, which then goes the ordinary way.
    std::optional<EngineStatement> acknowledge(uint64_t connection, const Bytes& msg);

    std::vector<LoadMessage> messages() const { return m_messages; }

private:
    struct ErrorRow1 {
        uint16_t code = 0;
        std::string field;
        Bytes dataParcel;
        int32_t rowNumber = 0;
    };
    struct Load {
        std::string table;  // SQLite name
        std::string quotedTable;
        std::string error1, error2;  // as named in BEGIN LOADING
        uint32_t lsn = 0;
        bool loading = true;
        std::vector<ParamDesc> fields;  // of the USING clause, the row number last
        std::vector<std::string> fieldNames;
        std::vector<std::string> columns;  // inserted, in field order
        std::string insertSql;
        uint64_t applied = 0;   // rows stored since BEGIN LOADING
        std::vector<ErrorRow1> errors1;
        std::vector<Row> errors2;
        int error1Polls = 0;
    };
    std::optional<uint32_t> controlOf(uint64_t connection) const;
    std::optional<uint32_t> rushfillMemberOf(uint64_t connection) const;
    std::shared_ptr<Load> loadOfControl(uint32_t lsn) const;
    std::optional<EngineStatement> prepare(const std::string& bare);

    SqlEngine& m_sql;
    const UtilitySessions* m_utility = nullptr;
    LoadingKnobs m_knobs;
    bool m_store = true;
    std::map<std::string, std::shared_ptr<Load>> m_loads;        // by table, lower case
    std::map<std::string, std::shared_ptr<Load>> m_errorTables;  // by error-table name as written
    std::vector<LoadMessage> m_messages;
};

}  // namespace vellamar::gateway
