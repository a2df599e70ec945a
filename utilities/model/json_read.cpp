#include "utilities/model/json_read.h"

namespace model::jr {

void throw_type_error(int id, const std::string& text, const Json& context) {
    throw nlohmann::detail::type_error::create(id, text, &context);
}

void require_object(const Json& j) {
    if (!j.is_object())
        throw_type_error(306, std::string("cannot use value() with ") + j.type_name(), j);
}

const Json* find(const Json& j, const char* key) {
    require_object(j);
    auto it = j.find(key);
    return it == j.end() ? nullptr : &*it;
}

bool to_bool(const Json& v) {
    if (!v.is_boolean())
        throw_type_error(302, std::string("type must be boolean, but is ") + v.type_name(), v);
    return *v.get_ptr<const Json::boolean_t*>();
}

std::string to_text(const Json& v) {
    std::string text;
    util::string_json_serializer::from_json(v, text);
    return text;
}

void read_bool(const Json& j, const char* key, bool& field, bool dflt) {
    const Json* v = find(j, key);
    field = v ? to_bool(*v) : dflt;
}

void read_text(const Json& j, const char* key, std::string& field, const std::string& dflt) {
    const Json* v = find(j, key);
    field = v ? to_text(*v) : dflt;
}

void read_bool_keep(const Json& j, const char* key, bool& field) {
    if (const Json* v = find(j, key))
        field = to_bool(*v);
}

void read_text_keep(const Json& j, const char* key, std::string& field) {
    if (const Json* v = find(j, key))
        field = to_text(*v);
}

void require_array(const Json& v) {
    if (!v.is_array())
        throw_type_error(302, std::string("type must be array, but is ") + v.type_name(), v);
}

std::vector<std::string> to_text_list(const Json& v) {
    require_array(v);
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const Json& e : v)
        out.push_back(to_text(e));
    return out;
}

std::vector<std::int32_t> to_int_list(const Json& v) {
    require_array(v);
    std::vector<std::int32_t> out;
    out.reserve(v.size());
    for (const Json& e : v)
        out.push_back(to_int<std::int32_t>(e, 0));
    return out;
}

void read_text_list(const Json& j, const char* key, std::vector<std::string>& field) {
    const Json* v = find(j, key);
    field = v ? to_text_list(*v) : std::vector<std::string>();
}

void read_text_list_keep(const Json& j, const char* key, std::vector<std::string>& field) {
    if (const Json* v = find(j, key))
        field = to_text_list(*v);
}

void read_int_list(const Json& j, const char* key, std::vector<std::int32_t>& field) {
    const Json* v = find(j, key);
    field = v ? to_int_list(*v) : std::vector<std::int32_t>();
}

Json write_text_list(const std::vector<std::string>& list) {
    Json arr = Json::array();
    for (const std::string& text : list)
        arr.push_back(Json(text));
    return arr;
}

Json write_int_list(const std::vector<std::int32_t>& list) {
    Json arr = Json::array();
    for (std::int32_t n : list)
        arr.push_back(Json(n));
    return arr;
}

}  // namespace model::jr
