/*
 * Sets a request's size limits from the connection's configuration, and accounts for a failed
 * range of batch rows: the rows' own errors stay in the map, the gaps are filled, and one summary
 * error may go back to the caller.
 */
#include "driver/requests/request_exchange.hpp"

#include <algorithm>

#include "common/format.hpp"
#include "driver/core/errors.hpp"
#include "driver/session/config_response.hpp"

namespace vellamar::driver {

// Big rows need both values above 64768: a `maxBody` of 1000000 with a configured row size of
// exactly 64768 leaves them off.
RequestExchange::RequestExchange(uint32_t maxBody, const config& cfg, bool resultRowsExpected)
    : m_bWantBigRows(std::min(maxBody, cfg.M_uMaxAvailableBytesInResponseRow) > 64768),
      m_uRequestLimit(std::min(maxBody, cfg.M_uMaxRequestSizeInBytes)),
      m_uResponseLimit(std::min(maxBody, cfg.M_uMaxResponseSizeInBytes)),
      m_resultRowsExpected(resultRowsExpected) {}

std::optional<Error> RequestExchange::generateBatchErrors(const ErrorOrigin* origin, bool tryRushFill, uint64_t s1, uint64_t s2,
                                                          const std::optional<Error>& base) {
    std::optional<Error> result;
    if (!tryRushFill)
        result = makeDriverErrorCode(origin, base, 528,
                                     formatText("A failure occurred while executing rows %v through %v of a batch request. "
                                              "Details of the failure can be found in the error string that is accessible "
                                              "using the escape functions {fn vellamar_nativesql}{fn vellamar_get_errors}.",
                                              s1, s2));
    // `s1` and `s2` are inclusive and must count over the whole batch, as keepBatchError's keys
    // do: statement 3 of a segment starting after 100 rows is 103.
    for (uint64_t s = s1; s <= s2; ++s) {
        // With rows 5 to 7 and an error already kept for 6, only 5 and 7 get code 529.
        if (!m_batchStatementErrorMap.contains(s))
            m_batchStatementErrorMap[s] = batchStatementError{
                529, formatText("An failure occurred while executing a batch request. The statement %v was not executed.", s)};
    }
    return result;
}

}  // namespace vellamar::driver
