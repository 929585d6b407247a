// The per-request options: a value that escape processing reads and sets, and that the request,
// its cursor and the bulk jobs read; the bulk jobs and the result export change it only through
// its verbs. It writes the Options parcel that opens the request. The rows object of a request
// holds one; it takes its defaults from the connection before the request text is scanned.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "common/bytes.hpp"

namespace vellamar::driver {

// The CSV output of a request; defined by the value layer (driver/values/data_files.hpp).
class fileExporter;
struct ConParams;  // driver/session/conparams.hpp
struct config;     // driver/session/config_response.hpp

struct RequestOptions {
    RequestOptions() = default;
    // The defaults of a request on a connection with these parameters and this configuration.
    // The texts are made as copies at once rather than given their defaults first.
    RequestOptions(const ConParams& p, const config& cfg, bool autoCommit, bool resultRowsExpected);

    // A bulk load, TRY or REQUIRE.
    bool wantsRushFill() const { return m_bTryRushFill || m_bRequireRushFill; }
    // A bulk export, TRY or REQUIRE.
    bool wantsRushOutput() const { return m_bTryRushOutput || m_bRequireRushOutput; }
    // The server is asked to keep the response in its spool, which then only a Cancel frees.
    bool keepsResponse() const { return m_bUseLOB && m_byLOBSelect != 'I'; }
    // The rows go to a file as they are read.
    bool writesRowsToFile() const { return m_nFileExporterType == 1 || m_fileExporter || !m_sExportPathName.empty(); }
    // Nothing is sent but the commit that ends the transaction: an empty request of an
    // auto-commit connection, on a session that is not a bulk one (`partition`).
    bool onlyCommits(std::string_view partition) const;
    // A CSV file's field quote or separator left empty takes the connection's.
    void fillFieldMarksFrom(const ConParams& p);
    // The rows go to `exporter` as they are read, or to no exporter of the request's.
    void exportRowsTo(std::shared_ptr<fileExporter> exporter) noexcept { m_fileExporter = std::move(exporter); }
    // The parameters are described in a DataInfo parcel, not a StatementInfo one.
    void describeWithDataInfo() noexcept { m_bSendSIP = false; }

    // The body of the Options parcel that opens a request on a server with this configuration;
    // `batchRequest` and `wantBigRows` are the request's own.
    Bytes composeOptionsParcel(const config& cfg, bool batchRequest, bool wantBigRows) const;
    // The same body written into `room`: the part of it that the server reads.
    std::span<const uint8_t> composeOptionsParcel(const config& cfg, bool batchRequest, bool wantBigRows,
                                                  std::array<uint8_t, 21>& room) const;

    bool m_bFakeResultSets = false;
    bool m_bSendRunStartupParcel = false;
    bool m_bColumnName = false;
    bool m_bPOSIXlt = false;
    std::string m_sNativeSQL;
    uint32_t m_uRequestTimeout = 0;
    uint64_t m_uRowsHandle = 0;
    uint8_t m_byRPO = 'B';
    uint8_t m_byLOBSelect = 'I';
    uint8_t m_byCLOBTranslate = 'L';
    uint8_t m_byAGKR = 0;
    bool m_bFailFast = false;
    bool m_bUntrusted = false;
    bool m_bUseLOB = false;
    bool m_bWantSIP = false;
    bool m_bSendSIP = false;
    uint32_t m_uErrorQueryCount = 0;
    uint32_t m_uErrorQueryInterval = 0;
    std::string m_sErrorTable1Suffix;
    std::string m_sErrorTable2Suffix;
    std::string m_sErrorTableDatabase;
    bool m_bManageErrorTables = false;
    bool m_bGetErrors = false;
    bool m_bGetWarnings = false;
    bool m_bLSN = false;
    uint32_t m_uSessions = 0;
    bool m_bRequireRushFill = false;
    bool m_bTryRushFill = false;
    bool m_bRequireRushOutput = false;
    bool m_bTryRushOutput = false;
    bool m_bReceiveOnly = false;
    bool m_bSendOnly = false;
    std::string m_sCSVPathName;
    std::string m_sExportPathName;
    std::shared_ptr<fileExporter> m_fileExporter;
    int64_t m_nFileExporterType = 0;
    std::string m_sFieldSeparator = ",";
    std::string m_sFieldQuote = "\"";
    bool m_bIsGoverned = false;
    bool m_bVellamarValues = false;
    bool m_bNoExecute = false;
    bool m_bCommitRequest = false;
    bool m_bBypassTxCommands = false;
};

}  // namespace vellamar::driver
