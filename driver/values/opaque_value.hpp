// A VellamarValue as the SQL-access layer carries it: an opaque value that only the driver and
// the exported interface look into. Bound typed values enter this way, typed row values leave
// this way.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "driver/values/value.hpp"
#include "sqlaccess/value.hpp"

namespace vellamar::driver {

class OpaqueVellamarValue final : public sqlaccess::OpaqueValue {
public:
    explicit OpaqueVellamarValue(VellamarValue v) : v_(std::move(v)) {}
    const VellamarValue& value() const { return v_; }
    std::string_view typeName() const override { return "VellamarValue"; }
    std::string text() const override { return v_.String(); }

private:
    VellamarValue v_;
};

inline sqlaccess::Value toSqlValue(VellamarValue v) {
    return sqlaccess::makeOpaque(std::make_shared<const OpaqueVellamarValue>(std::move(v)));
}

// The VellamarValue inside `v`, or none when `v` holds anything else.
inline const VellamarValue* asVellamarValue(const sqlaccess::Value& v) {
    const auto* p = std::get_if<std::shared_ptr<const sqlaccess::OpaqueValue>>(&v);
    if (!p || !*p) return nullptr;
    const auto* o = dynamic_cast<const OpaqueVellamarValue*>(p->get());
    return o ? &o->value() : nullptr;
}

}  // namespace vellamar::driver
