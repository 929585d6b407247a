// What the files of the request engine share: the message and parcel codes of the wire, a
// parcel's framing, the failure parcel's body, and the case and blanks of statement texts.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "common/bytes.hpp"

namespace vellamar::gateway::request_engine_detail {

constexpr size_t kHeader = 52;
constexpr uint8_t kRequestClass = 1, kResponseClass = 2;
constexpr uint8_t kStart = 5, kContinue = 6, kAbort = 7, kElicit = 13;
constexpr uint16_t kRequest = 1, kRunStartup = 2, kResp = 4, kCancel = 7, kSuccess = 8, kFailure = 9, kRecord = 10,
                   kEndStatement = 11, kEndRequest = 12, kIndicData = 68, kIndicReq = 69, kDataInfo = 71, kOptions = 85,
                   kPrepInfo = 86, kPrepInfoX = 125, kMultipartData = 140, kEndMultipartData = 141,
                   kMultipartIndicData = 142, kMultipartRecord = 144, kEndMultipartRecord = 145, kDataInfoX = 146, kElicitData = 150, kElicitFile = 151,
                   kElicitReceived = 152, kBigResp = 153, kBigKeepResp = 154, kStatementInfo = 169,
                   kStatementInfoEnd = 170;

Bytes parcel(uint16_t flavor, const Bytes& body);
Bytes failureBody(uint16_t statement, uint16_t code, const std::string& text);
std::string trim(std::string s);
std::string upper(std::string s);

}  // namespace vellamar::gateway::request_engine_detail
