// Helpers of the data-model tests: parsing, reading a record from text, and
// catching the library's exceptions as (id, text).
#pragma once

#include <optional>
#include <ostream>
#include <string>

#include "utilities/util/json.h"

namespace model_test {

inline util::Json parse(const std::string& text) {
    return util::Json::parse(text);
}

struct Fault {
    int id = 0;
    std::string what;
    bool operator==(const Fault&) const = default;
};

inline std::ostream& operator<<(std::ostream& os, const Fault& f) {
    return os << "{" << f.id << ", \"" << f.what << "\"}";
}

// The library exception raised by f, or nothing.
template <typename F>
std::optional<Fault> fault_of(F&& f) {
    try {
        f();
    } catch (const util::Json::exception& e) {
        return Fault{e.id, e.what()};
    }
    return std::nullopt;
}

inline Fault type_error(int id, const std::string& text) {
    return Fault{id, "[json.exception.type_error." + std::to_string(id) + "] " + text};
}

}  // namespace model_test
