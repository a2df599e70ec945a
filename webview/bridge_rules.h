// Rules of the page bridge that the program and the page-side module share:
// what a web origin is, and how an answer becomes a script. Both sides
// compile this file, so that they judge origins alike.
//
// An origin is a scheme, a host and a port. Only http and https with a host
// have one: any other URL (about:, data:, blob:, file:, an unreadable text)
// has none and is never trusted. The host is compared without regard to
// case (internationalised names in their ASCII form), and an absent port is
// the scheme's default (80, 443).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace webview {

struct Origin {
    std::string scheme;  // "http" or "https"
    std::string host;    // lower case; an IPv6 address without brackets
    int port = 0;        // always explicit

    bool operator==(const Origin&) const = default;
    // "scheme://host:port", an IPv6 host in brackets.
    std::string serialize() const;
    // True for localhost, 127.0.0.0/8 and ::1.
    bool is_loopback() const;
};

// The origin of url; nothing when it has none.
std::optional<Origin> origin_of(std::string_view url);

// The serialized origin of url; "" when it has none.
std::string origin_text(std::string_view url);

// The script that hands an answer to the page's call_js: call_js("...");
// with a backslash inserted before every backslash and double quote of text.
std::string call_js_script(std::string_view text);

// Names of the process messages between the view and the page module.
inline constexpr const char* kCallAppMessage = "call_app";
inline constexpr const char* kCallJsMessage = "call_js";

}  // namespace webview
