// Connection parameters: one JSON object whose keys are matched without regard to case.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace vellamar::driver {

struct ConParams {
    std::string M_sAccount;
    std::string M_sClientExtra;
    std::string M_sClientKind;
    std::string M_sClientOsName;
    std::string M_sClientStack;
    std::string M_sClientVmName;
    uint32_t M_uDbsPort = 1025;
    bool M_bEncryptData = false;
    std::string M_sHostName;
    uint32_t M_uHTTPSPort = 443;
    bool M_bImmediate = true;
    bool M_bLOBSupport = true;
    uint64_t M_uLog = 0;
    std::string M_sLogMech = "VX2";
    uint32_t M_uLogonSequenceNumber = 0;
    std::string M_sPassword;
    bool M_bSIPSupport = true;
    std::string M_sSSLMode = "PREFER";
    std::string M_sTMode = "DEFAULT";
    std::string M_sUserName;

    std::string m_sOriginalLogMech = "VX2";
    int m_nSSLModeLevel = 3;

    bool hasTraceLog() const { return M_uLog & 1; }
    bool hasDebugLog() const { return M_uLog & 2; }
    bool hasDumpLog() const { return M_uLog & 4; }
    bool hasTimingLog() const { return M_uLog & 8; }
};

// Parses and validates the parameter text; every failure is a plain error without prefix.
Result<ConParams> ParseConParams(std::string_view json);

}  // namespace vellamar::driver
