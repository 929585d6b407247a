// Descriptions of result columns and statement parameters, the readers of the three metadata
// parcels that carry them, and their JSON form.
//
// The readers append to the lists of a request's result (`ResultMetadata`); the rows object of a
// request holds one and empties it before each statement's bundle. Nothing here keeps state of
// its own, so any thread may call it for its own lists.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/log.hpp"
#include "driver/core/errors.hpp"
#include "driver/core/types.hpp"

namespace vellamar::driver {

inline constexpr uint16_t PCLDATAINFO = 71;
inline constexpr uint16_t PCLPREPINFO = 86;
inline constexpr uint16_t PCLPREPINFOX = 125;
inline constexpr uint16_t PCLDATAINFOX = 146;
inline constexpr uint16_t PCLSTATEMENTINFO = 169;

inline constexpr std::string_view kSummaryItemsNotSupported = "Summary items are not supported";

// One result column or parameter. A reader starts every entry from these zero values.
struct columnMetadata {
    bool m_bHasPrecScale = false;
    bool m_bHasVarLength = false;
    uint16_t M_uRawDataType = 0;
    uint16_t M_uCookedDataType = 0;
    bool M_bNullable = false;
    std::string M_sTypeName;
    std::string M_sName;
    std::string M_sTitle;
    std::string M_sFormat;
    uint64_t M_uByteCount = 0;
    uint8_t M_uPrecision = 0;
    uint8_t M_uScale = 0;
    uint8_t M_uServerCharsetCode = 0;
    bool M_bCaseSensitive = false;
    std::string M_sDatabaseName;
    std::string M_sObjectName;
    uint16_t M_uPosition = 0;
    std::string M_sAsClauseName;
    std::string M_sDefaultValue;
    bool M_bIdentityColumn = false;
    bool M_bDefinitelyWritable = false;
    bool M_bMayBeNull = false;
    bool M_bSearchable = false;
    bool M_bWritable = false;
    uint16_t M_uUDTKind = 0;
    std::string M_sUDTName;
    std::string M_sDataTypeMiscInfo;
    uint16_t M_uIntervalDigits = 0;
    uint64_t M_uMaxCharacterCount = 0;
    bool M_bSigned = false;
    bool M_bKeyColumn = false;
    bool M_bUnique = false;
    bool M_bExpression = false;
    bool M_bSortable = false;
    uint8_t M_uSPParameterDirection = 0;
    uint16_t M_uServerDataType = 0;

    bool operator==(const columnMetadata&) const = default;

    // "%v": the field values in braces, blank-separated.
    std::string displayText() const;
    // "%+v": each value preceded by its field name and a colon.
    std::string displayTextWithNames() const;
};

// The lists one statement's metadata fills: its columns with their names and scan types, and the
// parameters of the request.
struct ResultMetadata {
    std::vector<columnMetadata> m_aColumnMetadata;
    std::vector<std::string> m_asColumnNames;
    std::vector<ScanType> m_atColumnScanTypes;
    std::vector<columnMetadata> m_aParamMetadata;

    void clearColumns() {
        m_aColumnMetadata.clear();
        m_asColumnNames.clear();
        m_atColumnScanTypes.clear();
    }
};

// What the readers need of the request besides its lists.
struct MetadataParseOptions {
    bool m_bVellamarValues = false;  // every column is delivered as a typed value
    bool m_bColumnName = false;      // columns are named by their own name only
    LogBits log;
    const ErrorOrigin* origin = nullptr;  // for the session number of driver errors
};

// A raw code of 900 or more loses 500, then the two low bits are cleared.
uint16_t cookedDataType(uint16_t rawDataType);
// The plain kind a column of the cooked type is delivered as when typed values are off.
ScanType scanTypeOfCookedType(uint16_t cookedDataTypeValue);

// Each takes the whole parcel, header included. Entries appended before a failure stay.
Status parseDataInfoParcel(uint16_t flavorValue, std::span<const uint8_t> parcel, ResultMetadata& md,
                           const MetadataParseOptions& opts);
Status parsePrepInfoParcel(uint16_t flavorValue, std::span<const uint8_t> parcel, ResultMetadata& md,
                           const MetadataParseOptions& opts);
Status parseStatementInfoParcel(std::span<const uint8_t> parcel, ResultMetadata& md, const MetadataParseOptions& opts);

// With DEBUG set, one line per parcel: "<title>: Parcel <n> of <count> <name> <flavor>".
void debugLogParcelHeaders(LogBits log, std::string_view title, std::span<const std::span<const uint8_t>> parcels);

// The JSON array of the list, one object of 34 keys per entry in field order; "null" for an
// empty list.
std::string columnMetadataJSON(std::span<const columnMetadata> list);
// The JSON text of a metadata list for the fake row, with its TRACE lines; never fails.
std::string safeMarshal(LogBits log, std::span<const columnMetadata> list);

}  // namespace vellamar::driver
