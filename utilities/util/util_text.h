// Case-insensitive comparisons of narrow text (ASCII letters only, as tolower
// in the C locale).
#pragma once

#include <string_view>

namespace util {

// Same length and equal bytes after tolower.
bool iequals(std::string_view a, std::string_view b);

// part occurs in text after tolower of both. An empty part occurs in any text
// that is not empty; nothing occurs in an empty text.
bool icontains(std::string_view text, std::string_view part);

}  // namespace util
