/*
 * Converts single JSON values to strings, integers and booleans without coercion. A value of
 * another type becomes an error naming its key, and the output is written only on success. The
 * container and record templates in jsondoc.hpp recurse down to these overloads.
 */
#include "jsondoc.hpp"

namespace jsondoc {

Error typeError(const json& value, std::string_view key, std::string_view want) {
    return Error(fmt::format("json: cannot unmarshal {} into field \"{}\" of type {}", value.type_name(), key, want));
}

Status expectObject(const json& value, std::string_view what) {
    if (!value.is_object())
        return fail(typeError(value, what, "object"));
    return {};
}

Status decode(const json& value, std::string_view key, std::string& out) {
    if (!value.is_string())
        return fail(typeError(value, key, "string"));
    out = value.get<std::string>();
    return {};
}

Status decode(const json& value, std::string_view key, int64_t& out) {
    // The parser stores non-negative integers as unsigned, so parsed negative numbers come here.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        out = value.get<int64_t>();
        return {};
    }
    if (value.is_number_unsigned()) {
        uint64_t u = value.get<uint64_t>();
        // 9223372036854775807 passes; one more is refused instead of wrapping to a negative
        // number.
        if (u <= uint64_t(INT64_MAX)) {
            out = int64_t(u);
            return {};
        }
        return fail(Error(fmt::format("json: cannot unmarshal number {} into field \"{}\" of type int64", u, key)));
    }
    // A literal with a fraction, even 1.0, is a float and is refused.
    if (value.is_number_float())
        return fail(
            Error(fmt::format("json: cannot unmarshal number {} into field \"{}\" of type int64", value.dump(), key)));
    return fail(typeError(value, key, "int64"));
}

Status decode(const json& value, std::string_view key, bool& out) {
    if (!value.is_boolean())
        return fail(typeError(value, key, "bool"));
    out = value.get<bool>();
    return {};
}

} // namespace jsondoc
