// The database's configuration as the config response parcel (PCLCONFIGRESP) reports it, and the
// Config request that asks for it.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"

namespace vellamar::driver {

// One entry of M_aVProcs. It takes 4 bytes in the response: the number, the state and a byte that
// is skipped and not kept.
struct vproc {
    uint16_t M_uVProcNumber = 0;
    uint8_t M_uVProcState = 0;
    // Needed by config's own defaulted comparison, which compares vectors of these entries;
    // without it that operator would be deleted.
    bool operator==(const vproc&) const = default;
};

// One entry of M_aCharsets, 32 bytes in the response. The members are not in wire order: the
// parser reads code, hash and then a 30-byte name, so this order can change without affecting it.
struct charset {
    std::string M_sCharsetName;
    uint8_t M_uCharsetCode = 0;
    uint8_t m_uInternationalHash = 0;
    bool operator==(const charset&) const = default;
};

// Fields of the fixed part, in wire order.
#define VELLAMAR_CONFIG_FIXED(X)                   \
    X(uint32_t, M_uFirstSessionNumber)             \
    X(uint32_t, M_uFirstRequestNumber)             \
    X(uint16_t, M_uMaxSessionCount)                \
    X(uint16_t, M_uIFPCount)                       \
    X(std::vector<vproc>, M_aVProcs)               \
    X(uint16_t, M_uAMPCount)                       \
    X(std::vector<uint16_t>, M_auAMPNumbers)       \
    X(uint8_t, M_uDefaultCharsetCode)              \
    X(uint16_t, M_uCharsetCount)                   \
    X(std::vector<charset>, M_aCharsets)           \
    X(std::string, M_sInDoubtSessionsExist)        \
    X(uint8_t, m_uExtensionAreaFollows)

// readArea reads this field by name, so this list feeds only the members of config and the two
// printed forms. A field added here also needs a read there, or it keeps its default.
#define VELLAMAR_CONFIG_AREA1(X) X(std::string, M_sDefaultTransactionSemantics)

#define VELLAMAR_CONFIG_AREA6(X) \
    X(uint8_t, M_uANSIDateTimeSupport) \
    X(std::string, M_sDefaultDateForm)

// Read by name in readArea, not through this list. The first three fields are mandatory and a
// skipped byte follows M_sDefaultRowSize, which makes 8 bytes; the last two are optional and bring
// the head to 20.
#define VELLAMAR_CONFIG_AREA7_HEAD(X)          \
    X(std::string, M_sDefaultRowSize)          \
    X(uint16_t, M_uMaxMultiTSRSegmentCount)    \
    X(uint32_t, M_uMaxMultiTSRSegmentSize)     \
    X(uint32_t, M_uMaxRowSizeInBytes)          \
    X(uint64_t, M_uMaxLOBSizeInBytes)

// Read through this list, so its order is the wire order and a new field belongs at the end. All
// are optional: an area 7 of 28 bytes has 20 for the head and fills only the first two fields
// here, leaving the others 0.
#define VELLAMAR_CONFIG_AREA7_LIMITS(X)                 \
    X(uint32_t, M_uMaxRequestSizeInBytes)               \
    X(uint32_t, M_uMaxResponseSizeInBytes)              \
    X(uint32_t, M_uMaxSPParameterCount)                 \
    X(uint32_t, M_uMaxColumnsInGroupBy)                 \
    X(uint32_t, M_uMaxColumnsInOrderBy)                 \
    X(uint32_t, M_uMaxColumnsInSelect)                  \
    X(uint32_t, M_uMaxColumnsInTable)                   \
    X(uint32_t, M_uMaxObjectNameLengthInChars)          \
    X(uint32_t, M_uMaxTablesInSelect)                   \
    X(uint32_t, M_uMaxUsingFieldCount)                  \
    X(uint32_t, M_uMaxUsingDataSizeInBytes)             \
    X(uint32_t, M_uMaxByteLiteralLengthInChars)         \
    X(uint32_t, M_uMaxCharLiteralLengthInChars)         \
    X(uint32_t, M_uMaxDecimalPrecision)                 \
    X(uint32_t, M_uMaxColumnDataSizeInBytes)            \
    X(uint32_t, M_uMaxVarcharLengthInChars)             \
    X(uint32_t, M_uMaxCharLengthInChars)                \
    X(uint32_t, M_uMaxGraphicLengthInChars)             \
    X(uint32_t, M_uMaxVargraphicLengthInChars)          \
    X(uint32_t, M_uMaxVarbyteSizeInBytes)               \
    X(uint32_t, M_uMaxByteSizeInBytes)                  \
    X(uint32_t, M_uMaxParameterCountInRequest)          \
    X(uint32_t, M_uMaxTimeScale)                        \
    X(uint32_t, M_uMaxTimestampScale)                   \
    X(uint32_t, M_uMaxIntervalToSecondScale)            \
    X(uint32_t, M_uMaxDeferredByNameFileNameBytes)      \
    X(uint32_t, M_uMaxAvailableBytesInResponseRow)      \
    X(uint32_t, M_uMaxJsonByteCount)                    \
    X(uint32_t, M_uMaxRequestTextByteCount)             \
    X(uint32_t, M_uMaxRecordCountInIteratedRequest)

#define VELLAMAR_CONFIG_AREA9(X) X(uint8_t, M_uSSOSupported)

// Bytes 1 to 12 of area 10. Fewer than 12 bytes make the whole response fail, so adding a field
// here would reject an area of exactly 12 bytes.
#define VELLAMAR_CONFIG_AREA10_MANDATORY(X)       \
    X(uint8_t, M_uAtomicUpsertSupport)            \
    X(uint8_t, M_uDMLArraySupport)                \
    X(uint8_t, M_uMergeIntoSupport)               \
    X(uint8_t, M_uOUTParamArgMarkerSupport)       \
    X(uint8_t, M_uLargeDecimalAndBigintSupport)   \
    X(uint8_t, M_uAGKRSupport)                    \
    X(uint8_t, M_uQueryBandSupport)               \
    X(uint8_t, M_uFullANSIMergeSupport)           \
    X(uint8_t, M_uLoggingErrorsSupport)           \
    X(uint8_t, M_uColumnCorrelationSupport)       \
    X(uint8_t, M_uTemporalSemanticsSupport)       \
    X(uint8_t, M_uQueryBandProxyUserSupport)

// Bytes 13 to 18. A 0 can mean that the database sent 0 or that its area ended earlier; the record
// does not tell them apart.
#define VELLAMAR_CONFIG_AREA10_OPTIONAL1(X)        \
    X(uint8_t, M_uUserDefinedIndexSupport)         \
    X(uint8_t, M_uTrustedSQLRequestSupport)        \
    X(uint8_t, M_uMandatoryAccessControlSupport)   \
    X(uint8_t, M_uUserDefinedOperatorSupport)      \
    X(uint8_t, M_uXMLDataTypeAndXQuerySupport)     \
    X(uint8_t, M_uTemporalEnabledLevel)

// Bytes 20 to 26; readArea skips byte 19, which has no field. Moving a field from one optional
// list to the other would shift the bytes of those between.
#define VELLAMAR_CONFIG_AREA10_OPTIONAL2(X)        \
    X(uint8_t, M_uPartitionLevelLockingSupport)    \
    X(uint8_t, M_uBooleanDataTypeSupport)          \
    X(uint8_t, M_uJSONDataTypeSupport)             \
    X(uint8_t, M_uSecureZonesSupport)              \
    X(uint8_t, M_uUnicodePassThroughSupport)       \
    X(uint8_t, M_uAvroDatasetDataTypeSupport)      \
    X(uint8_t, M_uCSVDatasetDataTypeSupport)

// Bytes 1 to 3 of area 11; an area without all of them fails the parse.
// M_uMultipartParcelAndLOBSupport also helps decide the LOB pair of the client attribute text.
#define VELLAMAR_CONFIG_AREA11_MANDATORY(X)         \
    X(uint8_t, M_uMultipartParcelAndLOBSupport)     \
    X(uint8_t, M_uAPHRequestSupport)                \
    X(uint8_t, M_u1MBExtendedResponseSupport)

#define VELLAMAR_CONFIG_AREA11_OPTIONAL1(X)      \
    X(uint8_t, M_uSSRCursorPositioningSupport)   \
    X(uint8_t, M_uUDTSupport)

// Starts at byte 7, which puts M_uClientAttributesParcelSupport at byte 16. An area 11 of 15 bytes
// or less, or none at all, leaves it 0, and the client then sends the legacy text parcel alone.
#define VELLAMAR_CONFIG_AREA11_OPTIONAL2(X)            \
    X(uint8_t, M_uAPHResponseSupport)                  \
    X(uint8_t, M_uSIPResponseSupport)                  \
    X(uint8_t, M_uIncreasedHashBucketsSupport)         \
    X(uint8_t, M_uSPDynamicResultSetsSupport)          \
    X(uint8_t, M_uMSRCursorPositioningSupport)         \
    X(uint8_t, M_uSIPRequestSupport)                   \
    X(uint8_t, M_uStructSupport)                       \
    X(uint8_t, M_uPeriodDataTypeSupport)               \
    X(uint8_t, M_uElicitByNameSupport)                 \
    X(uint8_t, M_uClientAttributesParcelSupport)       \
    X(uint8_t, M_uFetchRowCountParcelSupport)          \
    X(uint8_t, M_uStatementIndependenceSupport)        \
    X(uint8_t, M_uRNPSupport)                          \
    X(uint8_t, M_uArrayDataTypeSupport)                \
    X(uint8_t, M_uRowDataTypeSupport)                  \
    X(uint8_t, M_uRedriveSupport)                      \
    X(uint8_t, M_uControlDataSupport)                  \
    X(uint8_t, M_uOverrideGeneratedValuesSupport)      \
    X(uint8_t, M_uNumberDataTypeSupport)               \
    X(uint8_t, M_uEnhancedStatementStatusSupport)      \
    X(uint8_t, M_uVXWMFailFastSupport)                 \
    X(uint8_t, M_uMivenClientAttributesSupport)        \
    X(uint8_t, M_uVXWMMivenSupport)                    \
    X(uint8_t, M_uMivenStoredProcedureSupport)         \
    X(uint8_t, M_uSLOBClientToServerSupport)           \
    X(uint8_t, M_uSLOBServerToClientSupport)           \
    X(uint8_t, M_uMivenCDCSupport)

// Only M_uLoadIdentityColumnSupport is mandatory. The fields are read by name in readArea, so
// reordering them here changes the members and printed forms but not the parsing.
#define VELLAMAR_CONFIG_AREA12(X)                  \
    X(uint8_t, M_uLoadIdentityColumnSupport)       \
    X(uint8_t, M_uRushOutputNoSpoolSupport)        \
    X(uint8_t, M_uCheckWorkloadSupport)            \
    X(uint8_t, M_uTidalXProtocolSupport)           \
    X(uint8_t, M_uMonitorPartitionAsyncAbort)      \
    X(uint8_t, M_uMultipleTransformSupport)

#define VELLAMAR_CONFIG_AREA13(X)           \
    X(std::string, M_sPDEVersion)           \
    X(std::string, M_sDatabaseVersion)      \
    X(uint32_t, M_uDatabaseVersionNumber)

// All four are mandatory and read through this list, in this order.
#define VELLAMAR_CONFIG_AREA14(X)                   \
    X(uint8_t, M_uExtendedObjectNamesOnDisk)        \
    X(uint8_t, M_uExtendedObjectNamesInViews)       \
    X(uint8_t, M_uExtendedObjectNameProcessing)     \
    X(uint8_t, M_uExtendedObjectNamesInParcels)

// Every field of the record, in order.
#define VELLAMAR_CONFIG_FIELDS(X)         \
    VELLAMAR_CONFIG_FIXED(X)              \
    VELLAMAR_CONFIG_AREA1(X)              \
    VELLAMAR_CONFIG_AREA6(X)              \
    VELLAMAR_CONFIG_AREA7_HEAD(X)         \
    VELLAMAR_CONFIG_AREA7_LIMITS(X)       \
    VELLAMAR_CONFIG_AREA9(X)              \
    VELLAMAR_CONFIG_AREA10_MANDATORY(X)   \
    VELLAMAR_CONFIG_AREA10_OPTIONAL1(X)   \
    VELLAMAR_CONFIG_AREA10_OPTIONAL2(X)   \
    VELLAMAR_CONFIG_AREA11_MANDATORY(X)   \
    VELLAMAR_CONFIG_AREA11_OPTIONAL1(X)   \
    VELLAMAR_CONFIG_AREA11_OPTIONAL2(X)   \
    VELLAMAR_CONFIG_AREA12(X)             \
    VELLAMAR_CONFIG_AREA13(X)             \
    VELLAMAR_CONFIG_AREA14(X)

// The parsed response as one flat record. Every field starts at 0 or empty and keeps that when its
// area is left out, so a support field of 0 does not show whether the database sent it.
struct config {
// The braces zero the integers, which would otherwise hold indeterminate values. A type containing
// a comma outside parentheses cannot be listed as it stands, since the preprocessor would split it
// into two arguments.
#define VELLAMAR_CONFIG_MEMBER(T, N) T N{};
    VELLAMAR_CONFIG_FIELDS(VELLAMAR_CONFIG_MEMBER)
#undef VELLAMAR_CONFIG_MEMBER
    bool operator==(const config&) const = default;
};

// Parses the body of one config response parcel. A body cut short (a mandatory field missing, an
// area running past the body) fails with a plain error naming what is missing.
Result<config> parseConfigResponseBody(std::span<const uint8_t> body);

// The record as compact JSON: members named after the "M_" fields, lists null when empty.
std::string configToJson(const config& c);
// The record with each field's name beside its value, for the DEBUG dump.
std::string configToDebugText(const config& c);

// The one parcel of the Config request (flavor 166 with its 50-byte body).
std::vector<uint8_t> makeClientConfigParcel();

// The text that holds the one character whose code is `code` (UTF-8).
std::string oneCharacterText(uint8_t code);

}  // namespace vellamar::driver
