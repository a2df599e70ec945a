#include "uikit/ui_types.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace uikit {

Rect Rect::intersect(const Rect& o) const {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
           std::min(bottom, o.bottom)};
    if (r.right < r.left)
        r.right = r.left;
    if (r.bottom < r.top)
        r.bottom = r.top;
    return r;
}

Color parse_color(std::string_view text) {
    std::string s(text);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front())))
        s.erase(0, 1);
    if (s.empty())
        return 0;
    int base = 10;
    std::size_t digits_at = 0;
    if (s[0] == '#') {
        base = 16;
        digits_at = 1;
    } else if (s.size() > 1 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        digits_at = 2;
    }
    std::string digits = s.substr(digits_at);
    char* end = nullptr;
    unsigned long v = std::strtoul(digits.c_str(), &end, base);
    if (end == digits.c_str())
        return 0;
    if (s[0] == '#' && (end - digits.c_str()) == 6)
        v |= 0xFF000000ul;
    return static_cast<Color>(v);
}

static int read_number(std::string_view& text) {
    std::size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == ','))
        ++i;
    text.remove_prefix(i);
    std::string s;
    i = 0;
    while (i < text.size() && text[i] != ',')
        s += text[i++];
    text.remove_prefix(i);
    return std::atoi(s.c_str());
}

Rect parse_rect(std::string_view text) {
    Rect r;
    r.left = read_number(text);
    r.top = read_number(text);
    r.right = read_number(text);
    r.bottom = read_number(text);
    return r;
}

Size parse_size(std::string_view text) {
    Size s;
    s.cx = read_number(text);
    s.cy = read_number(text);
    return s;
}

bool equals_ignore_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

bool parse_bool(std::string_view text) {
    return equals_ignore_case(text, "true");
}

int parse_int(std::string_view text) {
    return std::atoi(std::string(text).c_str());
}

}  // namespace uikit
