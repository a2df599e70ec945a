// The JSON type of the whole system. It is nlohmann's basic_json with our own
// serializer, so that every narrow text entering a JSON value passes the
// writing hook (valid UTF-8 stays, anything else is taken as ANSI text and
// converted) and every narrow text taken out passes the reading hook (UTF-8
// to the OEM charset; a value that is not a string leaves the target as it is).
//
// Use util::Json everywhere; never nlohmann::json, whose conversions differ.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "utilities/util/code_convert.h"

namespace util {

// Writing and reading hooks for std::string.
struct string_json_serializer {
    template <typename BasicJson>
    static void to_json(BasicJson& j, const std::string& text) {
        set_string(j, text);
    }

    template <typename BasicJson>
    static void from_json(const BasicJson& j, std::string& text) {
        if (!j.is_string())
            return;
        text = *j.template get_ptr<const typename BasicJson::string_t*>();
        text = utf8_to_oem(text);
    }

    // Stores the hooked form of text in j. A conversion error propagates and
    // leaves j as it was.
    template <typename BasicJson>
    static void set_string(BasicJson& j, std::string_view text) {
        typename BasicJson::string_t value =
            is_valid_utf8(text) ? std::string(text) : ansi_to_utf8(text);
        // Built in place: going through a string constructor would call this hook again.
        BasicJson s(BasicJson::value_t::string);
        *s.template get_ptr<typename BasicJson::string_t*>() = std::move(value);
        j = std::move(s);
    }
};

// Writing hook for NUL-terminated text (pointers and character arrays).
struct cstring_json_serializer {
    template <typename BasicJson>
    static void to_json(BasicJson& j, const char* text) {
        string_json_serializer::set_string(j, text ? std::string_view(text) : std::string_view());
    }
};

namespace detail {
template <typename T>
inline constexpr bool is_narrow_cstring_v =
    std::is_same_v<T, const char*> || std::is_same_v<T, char*> ||
    (std::is_array_v<T> && std::is_same_v<std::remove_cv_t<std::remove_extent_t<T>>, char>);
}  // namespace detail

// The serializer that util::Json is instantiated with: narrow texts go through
// the hooks above, every other type through nlohmann's own ADL serializer.
template <typename T, typename = void>
struct json_serializer : nlohmann::adl_serializer<T> {};

template <>
struct json_serializer<std::string, void> {
    template <typename BasicJson>
    static void to_json(BasicJson& j, const std::string& text) {
        string_json_serializer::to_json(j, text);
    }
    template <typename BasicJson>
    static void from_json(const BasicJson& j, std::string& text) {
        string_json_serializer::from_json(j, text);
    }
};

// A string view is narrow text too: it takes the writing hook like std::string.
template <>
struct json_serializer<std::string_view, void> {
    template <typename BasicJson>
    static void to_json(BasicJson& j, std::string_view text) {
        string_json_serializer::set_string(j, text);
    }
};

template <typename T>
struct json_serializer<T, std::enable_if_t<detail::is_narrow_cstring_v<T>>> {
    template <typename BasicJson>
    static void to_json(BasicJson& j, const char* text) {
        cstring_json_serializer::to_json(j, text);
    }
};

using Json = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t,
                                  std::uint64_t, double, std::allocator, json_serializer>;

}  // namespace util
