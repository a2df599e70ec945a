// Reading rules shared by every record of the acceleration data model.
//
// Every record lives in namespace `model` and has a pair of free functions
// from_json/to_json over util::Json, so that the JSON library's typed access
// (j.get<T>(), assignment of a record to a util::Json) finds them by ADL.
//
// A key is looked up with a default: when the object holds it, its value is
// converted to the field's type, otherwise the field receives the key's
// reading default (often the field's current value). The conversions:
//  - a number field takes any JSON number or boolean (true is 1): the value is
//    cut toward zero and then wrapped modulo 2^N into the field's N bits; a
//    non-finite number gives the field's default. Anything else raises
//    type_error 302 "type must be number, but is <type>";
//  - a flag takes only a boolean (else type_error 302 "type must be boolean,
//    but is <type>");
//  - a text takes only a string, converted from UTF-8 to the OEM charset; any
//    other value reads as the empty text without an error;
//  - a list takes only an array (else type_error 302 "type must be array, but
//    is <type>"); its elements are read into freshly constructed records;
//  - reading a value that is not an object as a record raises type_error 306
//    "cannot use value() with <type>".
// The errors are the JSON library's own exceptions (nlohmann::json::exception
// and its type_error, out_of_range), with the library's what() texts; the
// text conversions raise std::runtime_error.
#pragma once

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <type_traits>
#include <vector>

#include "utilities/util/json.h"

namespace model::jr {

using util::Json;

// Raises the library's type_error with the given id and text.
[[noreturn]] void throw_type_error(int id, const std::string& text, const Json& context);

// Raises type_error 306 unless j is an object.
void require_object(const Json& j);

// The value of key in the object j, or nullptr when j has no such key.
// Raises type_error 306 when j is not an object.
const Json* find(const Json& j, const char* key);

// Cut toward zero, then wrap modulo 2^N (N = the width of Int, at most 32).
// Non-finite values give fallback. Raises type_error 302 for non-numbers.
template <typename Int>
Int to_int(const Json& v, Int fallback) {
    static_assert(std::is_integral_v<Int> && sizeof(Int) <= 4);
    using U = std::make_unsigned_t<Int>;
    std::uint64_t bits = 0;
    switch (v.type()) {
        case Json::value_t::boolean:
            bits = v.get<bool>() ? 1 : 0;
            break;
        case Json::value_t::number_integer:
            bits = static_cast<std::uint64_t>(*v.get_ptr<const Json::number_integer_t*>());
            break;
        case Json::value_t::number_unsigned:
            bits = *v.get_ptr<const Json::number_unsigned_t*>();
            break;
        case Json::value_t::number_float: {
            const double d = *v.get_ptr<const Json::number_float_t*>();
            if (!std::isfinite(d))
                return fallback;
            constexpr double modulus =
                static_cast<double>(std::numeric_limits<U>::max()) + 1.0;  // 2^N, exact
            double m = std::fmod(std::trunc(d), modulus);                  // exact
            if (m < 0)
                m += modulus;
            bits = static_cast<std::uint64_t>(m);
            break;
        }
        default:
            throw_type_error(302, std::string("type must be number, but is ") + v.type_name(), v);
    }
    return static_cast<Int>(static_cast<U>(bits));
}

// A boolean, else type_error 302.
bool to_bool(const Json& v);

// A string converted to the OEM charset; any other value gives "".
std::string to_text(const Json& v);

// Key readers: the field receives the converted value when the key is present,
// otherwise dflt.
template <typename Int>
void read_int(const Json& j, const char* key, Int& field, Int dflt) {
    const Json* v = find(j, key);
    field = v ? to_int<Int>(*v, dflt) : dflt;
}
void read_bool(const Json& j, const char* key, bool& field, bool dflt);
void read_text(const Json& j, const char* key, std::string& field, const std::string& dflt);
// Keys whose reading default is the field's current value.
template <typename Int>
void read_int_keep(const Json& j, const char* key, Int& field) {
    read_int<Int>(j, key, field, field);
}
void read_bool_keep(const Json& j, const char* key, bool& field);
void read_text_keep(const Json& j, const char* key, std::string& field);

// Raises type_error 302 unless v is an array.
void require_array(const Json& v);

// Lists of texts and of 32-bit integers (non-finite elements read as 0).
std::vector<std::string> to_text_list(const Json& v);
std::vector<std::int32_t> to_int_list(const Json& v);

// A list of records: a present key must hold an array, whose elements are read
// into fresh records by read_elem(element, record); the list then replaces
// the field. A missing key gives an empty list (read_list) or leaves the field
// as it is (read_list_keep).
template <typename T, typename ReadElem>
std::vector<T> to_list(const Json& v, ReadElem&& read_elem) {
    require_array(v);
    std::vector<T> out;
    out.reserve(v.size());
    for (const Json& e : v) {
        T rec{};
        read_elem(e, rec);
        out.push_back(std::move(rec));
    }
    return out;
}

template <typename T, typename ReadElem>
void read_list_keep(const Json& j, const char* key, std::vector<T>& field, ReadElem&& read_elem) {
    if (const Json* v = find(j, key))
        field = to_list<T>(*v, read_elem);
}

template <typename T, typename ReadElem>
void read_list(const Json& j, const char* key, std::vector<T>& field, ReadElem&& read_elem) {
    const Json* v = find(j, key);
    field = v ? to_list<T>(*v, read_elem) : std::vector<T>();
}

void read_text_list(const Json& j, const char* key, std::vector<std::string>& field);
void read_text_list_keep(const Json& j, const char* key, std::vector<std::string>& field);
void read_int_list(const Json& j, const char* key, std::vector<std::int32_t>& field);

// Writers: an array of the records written by their to_json.
template <typename T>
Json write_list(const std::vector<T>& list) {
    Json arr = Json::array();
    for (const T& rec : list) {
        Json e;
        to_json(e, rec);
        arr.push_back(std::move(e));
    }
    return arr;
}
Json write_text_list(const std::vector<std::string>& list);
Json write_int_list(const std::vector<std::int32_t>& list);

}  // namespace model::jr
