// One row of bound values turned into checked typed values with their bind metadata.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "common/error.hpp"
#include "driver/values/bind_metadata.hpp"
#include "driver/values/forced_types.hpp"
#include "driver/values/value.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

inline constexpr size_t kMaxBoundValues = 65535;
// Larger values travel as deferred LOBs, fetched by the database when it needs them.
inline constexpr uint64_t kMaxInlineText = 32000;
inline constexpr uint64_t kMaxInlineBytes = 64000;

struct BoundRow {
    std::vector<VellamarValue> values;
    std::vector<bindMetadata> metadata;
};

// Converts and checks every value of the row, forced types first. Nothing is converted when a
// forced parameter number lies outside the row.
Result<BoundRow> validateBindValues(BindRequest& request, std::span<const sqlaccess::Value> row);

// Checks that the type can be bound and that the byte count fits it; `index` counts from 0.
Status validateVellamarValue(BindRequest& request, const VellamarValue& v, size_t index);

// The plain kinds of the table of bindable kinds; nullopt for every other kind.
std::optional<VellamarValue> fromNativeKind(const sqlaccess::Value& v);
// Without StatementInfo the request cannot describe dates, times and intervals: they go as text.
bool travelsAsTextWithoutSIP(uint16_t cookedDataType);

bool useDeferredLob(const VellamarValue& v);
uint16_t deferredLobDataType(uint16_t cookedDataType);
bool isDeferredLobType(uint16_t cookedDataType);

// Folds one checked value into its parameter's metadata entry; entries only grow.
void setBindMetadata(BindRequest& request, const VellamarValue& v, bindMetadata& entry,
                     const escParamDataTypeMetadata& forced);

}  // namespace vellamar::driver
