// The per-request options that escape processing reads and sets. The rows object of a request
// owns one; its constructor gives the fields their defaults from the connection parameters before
// the request text is scanned.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace vellamar::driver {

// The CSV output of a request; defined by the value layer (driver/values/data_files.hpp).
class fileExporter;

struct RequestOptions {
    // The texts that every request copies from the connection's parameters.
    struct Texts {
        const std::string& errorTable1Suffix;
        const std::string& errorTable2Suffix;
        const std::string& errorTableDatabase;
        const std::string& fieldSeparator;
        const std::string& fieldQuote;
    };

    RequestOptions() = default;
    // The texts are made as copies at once rather than given their defaults first.
    explicit RequestOptions(const Texts& t)
        : m_sErrorTable1Suffix(t.errorTable1Suffix),
          m_sErrorTable2Suffix(t.errorTable2Suffix),
          m_sErrorTableDatabase(t.errorTableDatabase),
          m_sFieldSeparator(t.fieldSeparator),
          m_sFieldQuote(t.fieldQuote) {}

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
