#pragma once
// Strict decoding of the documents the launcher reads from servers (build manifest, version list,
// version document, asset index) into records: the installation acts on what they say, so a document
// of the wrong shape is refused rather than guessed at. Keys are matched exactly; unknown keys are
// ignored; a missing key or null leaves the field as it was; a value of the wrong JSON type under a
// listed key makes the whole document invalid. (launcher.json is decoded leniently elsewhere.)

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <nlohmann/json.hpp>

#include "error.hpp"

namespace jsondoc {

using json = nlohmann::json;

Error typeError(const json& value, std::string_view key, std::string_view want);
Status expectObject(const json& value, std::string_view what);

Status decode(const json& value, std::string_view key, std::string& out);
Status decode(const json& value, std::string_view key, int64_t& out);
Status decode(const json& value, std::string_view key, bool& out);

template <class T>
concept Record = requires(const json& j, T& t) {
    { T::fromJSON(j, t) } -> std::same_as<Status>;
};

template <Record T>
Status decode(const json& value, std::string_view, T& out) {
    return T::fromJSON(value, out);
}

template <class T>
Status decode(const json& value, std::string_view key, std::optional<T>& out) {
    if (value.is_null()) {
        out.reset();
        return {};
    }
    T inner{};
    if (out)
        inner = *out;
    if (auto st = decode(value, key, inner); !st)
        return st;
    out = std::move(inner);
    return {};
}

template <class T>
Status decode(const json& value, std::string_view key, std::vector<T>& out) {
    if (!value.is_array())
        return fail(typeError(value, key, "array"));
    std::vector<T> items;
    items.reserve(value.size());
    for (const json& item : value) {
        T decoded{};
        if (!item.is_null()) {
            if (auto st = decode(item, key, decoded); !st)
                return st;
        }
        items.push_back(std::move(decoded));
    }
    out = std::move(items);
    return {};
}

template <class T>
Status decode(const json& value, std::string_view key, std::map<std::string, T>& out) {
    if (!value.is_object())
        return fail(typeError(value, key, "object"));
    for (auto it = value.begin(); it != value.end(); ++it) {
        T decoded{};
        if (!it.value().is_null()) {
            if (auto st = decode(it.value(), it.key(), decoded); !st)
                return st;
        }
        out[it.key()] = std::move(decoded);
    }
    return {};
}

// One listed key of an object: absent or null leaves out as it was.
template <class T>
Status field(const json& object, const char* key, T& out) {
    auto it = object.find(key);
    if (it == object.end())
        return {};
    if (it->is_null()) {
        if constexpr (requires { out.reset(); })
            out.reset();
        return {};
    }
    return decode(*it, key, out);
}

// One row of a record's table of fields: the document's key and the member of R it fills.
template <class R, class M>
struct keyedMember {
    const char* key;
    M R::*target;
};

template <class R, class M>
constexpr keyedMember<R, M> member(const char* key, M R::*target) {
    return {key, target};
}

// Decodes an object into out by its table of fields, checked in the order listed: the first key whose
// value has the wrong type ends the decoding with that error. what names the object when the value is
// not one. The table is a std::tuple of member rows so that each record keeps it as a constant, one row
// per line.
template <class R, class... M>
Status fields(const json& object, std::string_view what, R& out, const std::tuple<keyedMember<R, M>...>& table) {
    TRY(expectObject(object, what));
    return std::apply(
        [&](const auto&... row) {
            Status st;
            (void)((st = field(object, row.key, out.*row.target)) && ...);
            return st;
        },
        table);
}

} // namespace jsondoc
