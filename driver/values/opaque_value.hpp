// A typed value as it crosses the SQL-access layer, which only holds and passes it: bound
// arguments from the exported interface and result values from the row decoder are this one
// class, so each side recognises the other's values.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "driver/core/wire.hpp"
#include "driver/values/value.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

class OpaqueVellamarValue final : public sqlaccess::OpaqueValue {
public:
    explicit OpaqueVellamarValue(VellamarValue v) : value(std::move(v)) {}
    std::string_view typeName() const override { return "VellamarValue"; }
    std::string text() const override { return value.String(); }

    VellamarValue value;
};

inline sqlaccess::Value makeTypedResultValue(VellamarValue v) {
    return sqlaccess::makeOpaque(std::make_shared<const OpaqueVellamarValue>(std::move(v)));
}

// The typed value inside a slot or argument, or null when it holds something else.
inline const VellamarValue* typedResultValue(const sqlaccess::Value& slot) {
    const auto* opaque = std::get_if<std::shared_ptr<const sqlaccess::OpaqueValue>>(&slot);
    if (!opaque || !*opaque) return nullptr;
    const auto* typed = dynamic_cast<const OpaqueVellamarValue*>(opaque->get());
    return typed ? &typed->value : nullptr;
}

// "(" and the name of the value's cooked data type and ")" for a typed value, the empty text for any
// other: what log lines and error texts print after a value's type name.
inline std::string getVellamarValueTypeName(const VellamarValue& v) {
    return "(" + std::string(dataTypeInfo(v.m_uCookedDataType).typeName) + ")";
}
inline std::string getVellamarValueTypeName(const sqlaccess::Value& v) {
    const VellamarValue* typed = typedResultValue(v);
    return typed ? getVellamarValueTypeName(*typed) : std::string();
}

}  // namespace vellamar::driver
