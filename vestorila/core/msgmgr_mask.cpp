/*
 * Hides the values of secret keys in request and answer text before it is logged, and the text
 * need not be valid JSON. mask_secrets copies the text byte by byte. It hands each quoted token to
 * scan_string, which decodes escapes so that an escaped key still matches is_secret_key. When a
 * matching key is followed by a colon, skip_value finds where its value ends, and one "***" string
 * replaces that value. loggable then hands the masked text to the shared log-text limiter.
 */
#include "vestorila/core/msgmgr_mask.h"

#include "utilities/util/log_text.h"

#include <array>

namespace core {

namespace {

constexpr std::array<std::string_view, 6> kSecretKeys = {
    "user_passwd", "passwd_md5", "user_key", "check_code", "ali_pay_order", "wei_xin_pay_info",
};

bool is_space(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Encodes one code point in one to three bytes; four hex digits give at most 0xFFFF, so three
// bytes always suffice. For example 0xE9 gives 0xC3 0xA9.
void append_utf8(std::string& out, unsigned cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Scans the string token that starts with the quote at `at`. Returns the
// index just past its closing quote, or text.size() when it does not end;
// `decoded` receives its content with escapes decoded (surrogates are kept
// as three-byte sequences: a key never holds them), `closed` whether it ended.
std::size_t scan_string(std::string_view text, std::size_t at, std::string& decoded, bool& closed) {
    decoded.clear();
    closed = false;
    std::size_t i = at + 1;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            closed = true;
            return i + 1;
        }
        if (c != '\\') {
            decoded += c;
            ++i;
            continue;
        }
        // A backslash as the last byte cuts the token, and closed stays false.
        if (i + 1 >= text.size())
            return text.size();
        const char e = text[i + 1];
        i += 2;
        switch (e) {
            case 'b':
                decoded += '\b';
                break;
            case 'f':
                decoded += '\f';
                break;
            case 'n':
                decoded += '\n';
                break;
            case 'r':
                decoded += '\r';
                break;
            case 't':
                decoded += '\t';
                break;
            case 'u': {
                unsigned cp = 0;
                std::size_t k = 0;
                for (; k < 4 && i + k < text.size(); ++k) {
                    const int h = hex_value(text[i + k]);
                    if (h < 0)
                        break;
                    cp = cp * 16 + static_cast<unsigned>(h);
                }
                i += k;
                if (k == 4)
                    append_utf8(decoded, cp);
                break;
            }
            default:
                decoded += e;
                break;
        }
    }
    return text.size();
}

// Index just past the value that starts at `at` (text[at] is not a blank).
std::size_t skip_value(std::string_view text, std::size_t at) {
    std::string ignored;
    bool closed = false;
    const char first = text[at];
    if (first == '"')
        return scan_string(text, at, ignored, closed);
    if (first == '{' || first == '[') {
        // Strings are scanned whole, so brackets inside them leave the depth unchanged. The value
        // ends when the depth returns to zero; an unclosed one runs to the end of the text.
        std::size_t depth = 0;
        std::size_t i = at;
        while (i < text.size()) {
            const char c = text[i];
            if (c == '"') {
                i = scan_string(text, i, ignored, closed);
                continue;
            }
            if (c == '{' || c == '[') {
                ++depth;
            } else if (c == '}' || c == ']') {
                if (--depth == 0)
                    return i + 1;
            }
            ++i;
        }
        return text.size();
    }
    // A number, a literal or anything else: up to the next delimiter.
    std::size_t i = at;
    while (i < text.size() && text[i] != ',' && text[i] != '}' && text[i] != ']' &&
           !is_space(text[i]))
        ++i;
    return i;
}

}  // namespace

bool is_secret_key(std::string_view key) {
    for (std::string_view s : kSecretKeys) {
        if (key == s)
            return true;
    }
    return false;
}

std::string mask_secrets(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    std::string key;
    std::size_t i = 0;
    // For {"user_key" : 12, "a":1} the key token and then " : " are copied, skip_value stops at
    // the comma after 12, and the output is {"user_key" : "***", "a":1}.
    while (i < text.size()) {
        if (text[i] != '"') {
            out += text[i++];
            continue;
        }
        bool closed = false;
        const std::size_t end = scan_string(text, i, key, closed);
        out.append(text.substr(i, end - i));
        i = end;
        // A cut token or an ordinary key is copied, and scanning resumes right after it. The value
        // of an ordinary key goes through this same loop, so secret keys nested in it are still
        // found.
        if (!closed || !is_secret_key(key))
            continue;
        std::size_t k = i;
        while (k < text.size() && is_space(text[k]))
            ++k;
        if (k >= text.size() || text[k] != ':')
            continue;
        ++k;
        while (k < text.size() && is_space(text[k]))
            ++k;
        out.append(text.substr(i, k - i));  // blanks and the colon as they were
        i = k;
        // A colon at the very end leaves nothing to replace.
        if (i >= text.size())
            break;
        // A key with an empty value, such as "check_code":}, is left as it was.
        if (text[i] == ',' || text[i] == '}' || text[i] == ']')
            continue;  // no value to hide
        out += "\"***\"";
        i = skip_value(text, i);
    }
    return out;
}

std::string loggable(std::string_view text) {
    // Masking runs on the whole text before the cut, so the limit counts the masked bytes.
    return util::log_json_text(mask_secrets(text), kLoggedBodyLimit);
}

}  // namespace core
