#include "utilities/util/log_text.h"

#include <cstdint>

namespace util {

namespace {

constexpr char kHex[] = "0123456789abcdef";

std::string hex_escape(unsigned char byte) {
    return std::string{'\\', 'x', kHex[byte >> 4], kHex[byte & 0xf]};
}

std::string unicode_escape(std::uint32_t cp) {
    return std::string{
        '\\',          'u', kHex[(cp >> 12) & 0xf], kHex[(cp >> 8) & 0xf], kHex[(cp >> 4) & 0xf],
        kHex[cp & 0xf]};
}

// Length of the valid UTF-8 sequence at text[i] (code point in *cp), or 0
// when the bytes there do not start one (overlong forms, surrogates and
// values above U+10FFFF are not valid).
std::size_t utf8_sequence(std::string_view text, std::size_t i, std::uint32_t* cp) {
    const auto b0 = static_cast<unsigned char>(text[i]);
    std::size_t len;
    std::uint32_t value;
    std::uint32_t min;
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
        value = b0 & 0x1f;
        min = 0x80;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        value = b0 & 0x0f;
        min = 0x800;
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        value = b0 & 0x07;
        min = 0x10000;
    } else {
        return 0;
    }
    if (text.size() - i < len)
        return 0;
    for (std::size_t k = 1; k < len; ++k) {
        const auto b = static_cast<unsigned char>(text[i + k]);
        if ((b & 0xc0) != 0x80)
            return 0;
        value = (value << 6) | (b & 0x3f);
    }
    if (value < min || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
        return 0;
    *cp = value;
    return len;
}

std::string escape(std::string_view text, std::size_t max_bytes, bool keep_backslash) {
    std::string out;
    out.reserve(text.size() < max_bytes ? text.size() : max_bytes);
    std::size_t i = 0;
    while (i < text.size()) {
        const auto byte = static_cast<unsigned char>(text[i]);
        std::size_t used = 1;
        std::string piece;
        if (byte == '\\') {
            piece = keep_backslash ? "\\" : "\\\\";
        } else if (byte == '\r') {
            piece = "\\r";
        } else if (byte == '\n') {
            piece = "\\n";
        } else if (byte == '\t') {
            piece = "\\t";
        } else if (byte < 0x20 || byte == 0x7f) {
            piece = hex_escape(byte);
        } else if (byte < 0x80) {
            piece.assign(1, static_cast<char>(byte));
        } else {
            std::uint32_t cp = 0;
            const std::size_t len = utf8_sequence(text, i, &cp);
            if (len == 0) {
                piece = hex_escape(byte);
            } else {
                used = len;
                if ((cp >= 0x80 && cp <= 0x9f) || cp == 0x2028 || cp == 0x2029)
                    piece = unicode_escape(cp);
                else
                    piece.assign(text.substr(i, len));
            }
        }
        if (piece.size() > max_bytes - out.size()) {
            out += "...(cut, ";
            out += std::to_string(text.size());
            out += " bytes)";
            return out;
        }
        out += piece;
        i += used;
    }
    return out;
}

}  // namespace

std::string log_text(std::string_view text, std::size_t max_bytes) {
    return escape(text, max_bytes, false);
}

std::string log_json_text(std::string_view text, std::size_t max_bytes) {
    return escape(text, max_bytes, true);
}

}  // namespace util
