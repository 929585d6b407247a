#include "driver/requests/request_exchange.hpp"

#include <algorithm>

#include "driver/session/config_response.hpp"

namespace vellamar::driver {

RequestExchange::RequestExchange(uint32_t maxBody, const config& cfg, bool resultRowsExpected)
    : m_bWantBigRows(std::min(maxBody, cfg.M_uMaxAvailableBytesInResponseRow) > 64768),
      m_uRequestLimit(std::min(maxBody, cfg.M_uMaxRequestSizeInBytes)),
      m_uResponseLimit(std::min(maxBody, cfg.M_uMaxResponseSizeInBytes)),
      m_resultRowsExpected(resultRowsExpected) {}

}  // namespace vellamar::driver
