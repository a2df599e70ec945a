/*
 * Implements the kit's value helpers: clipping rectangles, UTF-16/UTF-8 conversion in both
 * directions, and the lenient text parsers that layout attributes go through. ui_text joins
 * surrogate pairs and hands each code point to append_utf8, which replaces anything unencodable
 * with U+FFFD. ui_text16 decodes UTF-8 one sequence at a time and writes each code point as one or
 * two UTF-16 units. parse_rect and parse_size share read_number, which consumes the view it is
 * given, so each call starts where the one before it stopped.
 */
#include "uikit/ui_types.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <string>

namespace uikit {

// Takes the larger left/top and the smaller right/bottom. Disjoint rects collapse to zero width or
// height instead of inverting, so width() is never negative and empty() holds: {0,0,10,10} with
// {20,0,30,10} gives left 20 and right 10, and right is then raised to 20.
Rect Rect::intersect(const Rect& o) const {
    Rect r{std::max(left, o.left), std::max(top, o.top), std::min(right, o.right),
           std::min(bottom, o.bottom)};
    if (r.right < r.left)
        r.right = r.left;
    if (r.bottom < r.top)
        r.bottom = r.top;
    return r;
}

// The replacement runs first, so every branch below writes well-formed UTF-8. For example, U+20AC
// takes the three-byte branch and gives E2 82 AC.
void append_utf8(std::string& out, char32_t cp) {
    if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF)
        cp = 0xFFFD;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

std::string ui_text(std::u16string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Only a high surrogate directly followed by a low one is combined. A lone surrogate of
        // either kind goes to append_utf8 unchanged and becomes U+FFFD there. D83D DE00 gives
        // 0x10000 + (0x3D << 10) + 0x200 = 0x1F600.
        char32_t cp = text[i];
        if (cp >= 0xD800 && cp < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 &&
            text[i + 1] < 0xE000) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (text[i + 1] - 0xDC00);
            ++i;
        }
        append_utf8(out, cp);
    }
    return out;
}

std::u16string ui_text16(std::string_view text) {
    std::u16string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        auto b = static_cast<unsigned char>(text[i]);
        // The lead byte gives the count of continuation bytes. A stray continuation byte or a byte
        // of 0xF8 or more gives -1.
        int extra = b < 0x80             ? 0
                    : (b & 0xE0) == 0xC0 ? 1
                    : (b & 0xF0) == 0xE0 ? 2
                    : (b & 0xF8) == 0xF0 ? 3
                                         : -1;
        char32_t cp = extra == 0   ? b
                      : extra == 1 ? (b & 0x1F)
                      : extra == 2 ? (b & 0x0F)
                                   : (b & 0x07);
        // A sequence cut off by the end of the text fails here.
        bool ok = extra >= 0 && i + static_cast<std::size_t>(extra) < text.size();
        std::size_t used = 1;
        if (ok) {
            for (int k = 1; k <= extra; ++k) {
                auto c = static_cast<unsigned char>(text[i + static_cast<std::size_t>(k)]);
                if ((c & 0xC0) != 0x80) {
                    ok = false;
                    break;
                }
                cp = (cp << 6) | (c & 0x3F);
                ++used;
            }
        }
        // Overlong forms, surrogates and values past U+10FFFF are invalid.
        static const char32_t kMin[] = {0, 0x80, 0x800, 0x10000};
        // ok is tested first, so kMin is never indexed with -1. C0 80 decodes to 0, below kMin[1]
        // = 0x80, and is rejected as overlong; ED A0 80 decodes to 0xD800 and is rejected as a
        // surrogate.
        if (ok && (cp < kMin[extra] || (cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF))
            ok = false;
        // Only one byte is consumed on failure, so the bytes after it are examined again as fresh
        // starts: E2 41 gives U+FFFD and then 'A'.
        if (!ok) {
            // Each byte that starts no valid sequence stands for itself.
            out += u'\uFFFD';
            ++i;
            continue;
        }
        i += used;
        // 0x1F600 - 0x10000 = 0xF600; 0xF600 >> 10 = 0x3D gives D83D, and 0xF600 & 0x3FF = 0x200
        // gives DE00.
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out += static_cast<char16_t>(0xD800 + (cp >> 10));
            out += static_cast<char16_t>(0xDC00 + (cp & 0x3FF));
        } else {
            out += static_cast<char16_t>(cp);
        }
    }
    return out;
}

// Only leading whitespace is stripped. strtoul reads as many digits as it can, and reading none
// gives 0.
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
    // Full alpha is added only for '#' with exactly six digits consumed. "#FF0000" gives
    // 0xFFFF0000, while "0xFF0000" stays 0x00FF0000, which is fully transparent. Decimal "255"
    // gives 0x000000FF.
    if (s[0] == '#' && (end - digits.c_str()) == 6)
        v |= 0xFF000000ul;
    return static_cast<Color>(v);
}

// Skips every space and comma, then passes the text up to the next comma to atoi, leaving the view
// at that comma. Because separators are skipped together, "1,,2" yields 1 and then 2, not 1, 0, 2.
// An exhausted view yields atoi("") = 0, and "10px" yields 10.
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

// Compares byte by byte after std::tolower, so only ASCII letters fold in the default C locale;
// other UTF-8 bytes must match exactly.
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

// Only "true" in any case counts; "1" and "yes" give false.
bool parse_bool(std::string_view text) {
    return equals_ignore_case(text, "true");
}

// Text that does not begin with a number gives 0.
int parse_int(std::string_view text) {
    return std::atoi(std::string(text).c_str());
}

}  // namespace uikit
