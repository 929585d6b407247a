// Go-style placeholder rendering for the system's fixed message texts.
//
// Message formats in this code base use "%v", "%+v", "%s", "%d", "%02d", "%04x", "%.f" and the
// like. They are rendered here, never by fmt directly, so that a text coming from outside (a
// server message, a URL, a file name) can never be read as a format: callers pass such texts as
// arguments, or alone with no arguments, in which case the format is used unchanged.
#pragma once

#include <cstdint>
#include <concepts>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace vellamar {

// One argument of a Go-style format, reduced to a few plain kinds.
struct FmtArg {
    enum class Kind { Signed, Unsigned, Float, Text, Bool, Pointer };
    Kind kind = Kind::Text;
    int64_t i = 0;
    uint64_t u = 0;
    double f = 0;
    bool b = false;
    std::string s;            // Text
    std::string typeName;     // for "%T"

    FmtArg() = default;
    FmtArg(bool v) : kind(Kind::Bool), b(v), typeName("bool") {}
    FmtArg(char v) : kind(Kind::Signed), i(v), typeName("int8") {}
    template <std::signed_integral T>
    FmtArg(T v) : kind(Kind::Signed), i(v), typeName(signedName(sizeof(T))) {}
    template <std::unsigned_integral T>
        requires(!std::same_as<T, bool>)
    FmtArg(T v) : kind(Kind::Unsigned), u(v), typeName(unsignedName(sizeof(T))) {}
    template <std::floating_point T>
    FmtArg(T v) : kind(Kind::Float), f(static_cast<double>(v)), typeName(sizeof(T) == 4 ? "float32" : "float64") {}
    FmtArg(std::string_view v) : kind(Kind::Text), s(v), typeName("string") {}
    FmtArg(const std::string& v) : kind(Kind::Text), s(v), typeName("string") {}
    FmtArg(const char* v) : kind(Kind::Text), s(v ? v : ""), typeName("string") {}
    FmtArg(const void* p) : kind(Kind::Pointer), u(reinterpret_cast<uintptr_t>(p)), typeName("pointer") {}
    // Lists print as Go prints slices: the elements' "%v" forms in brackets, blank-separated.
    template <typename T>
    FmtArg(const std::vector<T>& v) : kind(Kind::Text), typeName("[]") {
        s = "[";
        for (size_t n = 0; n < v.size(); ++n) {
            if (n) s += ' ';
            s += FmtArg(v[n]).plain();
        }
        s += "]";
    }
    // Any type with a `displayText()` member (errors, records with a text form).
    template <typename T>
        requires requires(const T& t) { { t.displayText() } -> std::convertible_to<std::string>; }
    FmtArg(const T& v) : kind(Kind::Text), s(v.displayText()), typeName("value") {}

    static FmtArg withType(FmtArg a, std::string name) {
        a.typeName = std::move(name);
        return a;
    }

    std::string plain() const;

private:
    static const char* signedName(size_t n) { return n == 1 ? "int8" : n == 2 ? "int16" : n == 4 ? "int32" : "int64"; }
    static const char* unsignedName(size_t n) { return n == 1 ? "uint8" : n == 2 ? "uint16" : n == 4 ? "uint32" : "uint64"; }
};

// Renders `format` with `args`. With no arguments the format is returned unchanged.
std::string formatTextArgs(std::string_view format, std::span<const FmtArg> args);

template <typename... Args>
std::string formatText(std::string_view format, Args&&... args) {
    if constexpr (sizeof...(Args) == 0) {
        return std::string(format);
    } else {
        const FmtArg list[] = {FmtArg(std::forward<Args>(args))...};
        return formatTextArgs(format, list);
    }
}

}  // namespace vellamar
