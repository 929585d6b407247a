/*
 * Settles a request's options from the connection's parameters and the server's configuration, and
 * turns them into the body of the Options parcel. The constructor sets the defaults, and later
 * code may change them before the parcel is composed, since composing reads the fields as they
 * then stand. A feature is switched on where both the parameters and the configuration allow it,
 * and the configuration also decides how much of the body is sent.
 */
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
    // When this is set, the Options body starts with 'M' and carries the two LOB bytes, and
    // buildStartMessage ends each data row with an extra end parcel.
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

// A MONITOR session needs no test here, as the constructor leaves m_bCommitRequest false for it.
bool RequestOptions::onlyCommits(std::string_view partition) const {
    return m_bCommitRequest && m_sNativeSQL.empty() && !m_bSendRunStartupParcel && !m_bSendOnly && !m_bReceiveOnly &&
           !iequals(partition, "RUSHFILL") && !iequals(partition, "EXPORT");
}

void RequestOptions::fillFieldMarksFrom(const ConParams& p) {
    if (m_sFieldQuote.empty()) m_sFieldQuote = p.M_sFieldQuote;
    if (m_sFieldSeparator.empty()) m_sFieldSeparator = p.M_sFieldSeparator;
}

Bytes RequestOptions::composeOptionsParcel(const config& cfg, bool batchRequest, bool wantBigRows) const {
    // The span returned below views this local array, so the bytes are copied out before it goes.
    std::array<uint8_t, 21> room;
    const auto b = composeOptionsParcel(cfg, batchRequest, wantBigRows, room);
    return Bytes(b.begin(), b.end());
}

std::span<const uint8_t> RequestOptions::composeOptionsParcel(const config& c, bool batchRequest, bool wantBigRows,
                                                             std::array<uint8_t, 21>& b) const {
    // The caller's array may come uninitialized, and positions not set below, such as 10 and 11,
    // are sent as zero.
    b.fill(0);
    b[0] = m_bUseLOB ? 'M' : 'I';
    b[1] = m_byRPO;
    b[2] = m_bUseLOB ? m_byLOBSelect : 0;
    b[3] = m_bUseLOB ? m_byCLOBTranslate : 0;
    b[4] = 'Y';
    b[5] = m_bWantSIP ? 'Y' : 0;
    b[6] = 0x00;
    b[7] = 0x26;
    b[8] = m_byAGKR;
    b[9] = c.M_uSPDynamicResultSetsSupport ? 'Y' : 0;
    b[12] = c.M_uExtendedObjectNamesInParcels >= 2 ? 1 : 0;
    b[14] = c.M_uStatementIndependenceSupport && batchRequest ? 'Y' : 0;
    b[17] = c.M_uVXWMFailFastSupport && m_bFailFast ? 'Y' : 0;
    // The comparison is strict: a server whose maximum is exactly 64768 gets the shortened body,
    // which never reaches b[20].
    const bool bigRows = c.M_uMaxAvailableBytesInResponseRow > 64768;
    b[20] = bigRows && wantBigRows ? 1 : 0;
    if (!bigRows) {
        // An older server reads only the options it knows; the body ends after the last of them.
        size_t n = 10;
        // The longest body is tested first, so a server with several features gets one that covers
        // them all. With array and dynamic result set support but neither feature tested here, n
        // is 16, not 11.
        if (c.M_uXMLDataTypeAndXQuerySupport || c.M_uVXWMFailFastSupport)
            n = 18;
        else if (c.M_uArrayDataTypeSupport)
            n = 16;
        else if (c.M_uExtendedObjectNamesInParcels >= 2 || c.M_uStructSupport >= 2 || c.M_uTrustedSQLRequestSupport ||
                 c.M_uStatementIndependenceSupport)
            n = 15;
        else if (c.M_uSPDynamicResultSetsSupport)
            n = 11;
        return std::span<const uint8_t>(b).first(n);
    }
    return b;
}

}  // namespace vellamar::driver
