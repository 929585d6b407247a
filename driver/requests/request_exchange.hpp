// The request of a rows object as it is sent and answered: its size limits, its numbers, what the
// database answered of its statements, its batch errors and the uploads it was asked for. The
// rows object (rows.hpp) is made of this, its options (request_options.hpp) and its cursor
// (row_cursor.hpp); the steps that join them are the rows object's. Its own steps keep what the
// database answered and make errors of it: the connection that raises those comes as an
// argument, as their origin (driver/core/errors.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "driver/values/forced_types.hpp"

namespace vellamar::driver {

class ErrorOrigin;   // driver/core/errors.hpp
class fileImporter;  // driver/values/data_files.hpp
struct config;       // driver/session/config_response.hpp

struct batchStatementError {
    uint16_t m_uErrorCode = 0;
    std::string m_sErrorMsg;
};

struct RequestExchange {
    RequestExchange() = default;
    // The limits of a request whose messages are at most `maxBody` bytes, on a connection with
    // this configuration.
    RequestExchange(uint32_t maxBody, const config& cfg, bool resultRowsExpected);

    // Warnings 3514 and 3747 leave the rows that follow unread.
    bool warningEndsRows() const { return m_uWarningCode == 3514 || m_uWarningCode == 3747; }
    // The warning of a statement, as its parcel told it and as a host reads it.
    void keepWarning(uint16_t code, std::string raw, std::string text) {
        m_uWarningCode = code;
        m_sRawWarningMsg = std::move(raw);
        m_sWarningMsg = std::move(text);
    }
    // A warning of the driver's own, which carries no text of the database's.
    void keepWarning(uint16_t code, std::string text) {
        m_uWarningCode = code;
        m_sWarningMsg = std::move(text);
    }
    // The error of the batch's statement `statementNumber` within the current segment.
    void keepBatchError(uint64_t statementNumber, uint16_t code, std::string text) {
        m_batchStatementErrorMap[statementNumber + m_uBatchSegmentStartRow] = batchStatementError{code, std::move(text)};
    }
    // Rows `s1` through `s2` of a batch that failed: each without an error of its own is kept as
    // not executed. Returns error 528 over `base`, or nothing under a bulk load that was only
    // tried (`tryRushFill`).
    std::optional<Error> generateBatchErrors(const ErrorOrigin* origin, bool tryRushFill, uint64_t s1, uint64_t s2,
                                             const std::optional<Error>& base);
    // Warnings 5526, 5603 and 7980 fail the request although its statement succeeded.
    Status warningIsReallyError(const ErrorOrigin& origin) const;

    // In the record's order.
    ForcedParameterTypes m_mapParameterDataTypes;
    bool m_bWantBigRows = false;
    uint32_t m_uRequestLimit = 0;
    uint32_t m_uResponseLimit = 0;
    uint32_t m_uRequestNumber = 0;
    std::shared_ptr<fileImporter> m_fileImporter;
    uint32_t m_uStatementNumber = 0;
    uint16_t m_uWarningCode = 0;
    std::string m_sRawWarningMsg;
    std::string m_sWarningMsg;
    bool m_bProcessingBatchRequest = false;
    // Rows before the current segment, and the errors by statement number counted over the whole
    // batch: wide enough that rows past 65535 keep entries of their own.
    uint64_t m_uBatchSegmentStartRow = 0;
    std::map<uint64_t, batchStatementError> m_batchStatementErrorMap;
    bool m_bAbortSent = false;

    // Not part of the record: whether the request expects result rows.
    bool m_resultRowsExpected = false;
    // Not part of the record: the deferred-LOB tokens this request registered.
    std::vector<int32_t> m_deferredLobTokens;
};

}  // namespace vellamar::driver
