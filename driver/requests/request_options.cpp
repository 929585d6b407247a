#include "driver/requests/request_options.hpp"

#include "driver/requests/request_text.hpp"
#include "driver/session/config_response.hpp"
#include "driver/session/conparams.hpp"

namespace vellamar::driver {

RequestOptions::RequestOptions(const ConParams& p, const config& cfg, bool autoCommit, bool resultRowsExpected)
    : m_sErrorTable1Suffix(p.M_sErrorTable1Suffix),
      m_sErrorTable2Suffix(p.M_sErrorTable2Suffix),
      m_sErrorTableDatabase(p.M_sErrorTableDatabase),
      m_sFieldSeparator(p.M_sFieldSeparator),
      m_sFieldQuote(p.M_sFieldQuote) {
    const bool monitor = iequals(p.M_sPartition, "MONITOR");
    m_bFakeResultSets = p.M_bFakeResultSets;
    m_bColumnName = p.M_bColumnName;
    m_bPOSIXlt = p.M_bPOSIXlt;
    m_uRequestTimeout = p.M_uRequestTimeout;
    m_byRPO = 'B';
    m_byLOBSelect = 'I';
    m_byCLOBTranslate = 'L';
    m_bUseLOB = p.M_bLOBSupport && cfg.M_uMultipartParcelAndLOBSupport != 0 && resultRowsExpected && !monitor;
    m_bWantSIP = p.M_bSIPSupport && cfg.M_uSIPResponseSupport != 0;
    m_bSendSIP = p.M_bSIPSupport && cfg.M_uSIPRequestSupport != 0 && !monitor;
    m_bCommitRequest = autoCommit && !monitor;
    m_bBypassTxCommands = monitor;
    m_uErrorQueryCount = p.M_uErrorQueryCount;
    m_uErrorQueryInterval = p.M_uErrorQueryInterval;
    m_bManageErrorTables = p.M_bManageErrorTables;
    m_uSessions = p.M_uSessions;
    m_bIsGoverned = p.M_bGovern;
    m_bVellamarValues = p.M_bVellamarValues;
}

bool RequestOptions::onlyCommits(std::string_view partition) const {
    return m_bCommitRequest && m_sNativeSQL.empty() && !m_bSendRunStartupParcel && !m_bSendOnly && !m_bReceiveOnly &&
           !iequals(partition, "RUSHFILL") && !iequals(partition, "EXPORT");
}

void RequestOptions::fillFieldMarksFrom(const ConParams& p) {
    if (m_sFieldQuote.empty()) m_sFieldQuote = p.M_sFieldQuote;
    if (m_sFieldSeparator.empty()) m_sFieldSeparator = p.M_sFieldSeparator;
}

}  // namespace vellamar::driver
