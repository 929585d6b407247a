// Data types that a request forces on single bound parameters, and the conversion of a bound
// value into a typed value of its forced type.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "common/bytes.hpp"
#include "common/error.hpp"
#include "driver/values/bind_metadata.hpp"
#include "driver/core/errors.hpp"
#include "driver/values/value.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

// The type forced on one parameter; fields the type does not use are 0.
struct escParamDataTypeMetadata {
    uint16_t m_uCookedDataType = 0;
    uint16_t m_uIntervalDigits = 0;
    uint64_t m_uByteCount = 0;
    uint8_t m_uPrecision = 0;
    uint8_t m_uScale = 0;
};

// Parameter number (from 1, as the request wrote it) to its forced type.
using ForcedParameterTypes = std::map<int64_t, escParamDataTypeMetadata>;

// "{c d n p s}": the five fields in order, as log lines print the record.
std::string forcedTypeText(const escParamDataTypeMetadata& m);

// What the binding of one row reads of its request and connection.
class BindRequest {
public:
    virtual ~BindRequest() = default;
    virtual const ErrorOrigin* errorOrigin() const = 0;
    virtual bool hasTrace() const = 0;
    virtual bool hasDebug() const = 0;
    // The request's debug text for the enter and leave lines.
    virtual std::string debugText() const = 0;
    // Bind metadata travels in a StatementInfo parcel, which can describe dates, times and
    // intervals; otherwise those go as text.
    virtual bool sendSIP() const = 0;
    virtual const ForcedParameterTypes& forcedTypes() const = 0;
    // Keeps the bytes in the connection's deferred-LOB registry until the database asks for them.
    virtual Result<int32_t> registerDeferredLob(SharedBytes bytes) = 0;
};

// Go's "%T" name of a bound value's kind, as the refusals print it.
std::string boundKindName(const sqlaccess::Value& v);

// Refuses a forced parameter number that names none of the request's `count` parameters.
Status checkForcedParameterNumber(const ErrorOrigin* origin, int64_t number, uint64_t count);

// Refuses a bound value of a kind the forced type cannot take.
Status validateMappedValue(BindRequest& request, int64_t parameter, uint16_t forcedType, const sqlaccess::Value& v);

// The bound value as a typed value of the forced type. Never fails itself: a text that does not
// parse, an integer outside the forced width or a LOB that cannot be registered leaves the error in
// the value. Sets the server data type of the dataset types in `metadata`.
VellamarValue convertMappedValue(BindRequest& request, escParamDataTypeMetadata forced, bindMetadata& metadata,
                                 const sqlaccess::Value& v);

}  // namespace vellamar::driver
