/*
 * Pulls a server name out of the first bytes of a TCP flow. A single TLS record holding one whole
 * ClientHello goes to parse_tls_client_hello; anything else is searched by http_host_of, and the
 * host found is cut back by strip_host_port.
 */
#include "engine/net_sock/name_sniff.h"

#include <cstdio>
#include <cstring>

namespace {

std::size_t get16(const std::uint8_t* p, std::size_t at) {
    return (static_cast<std::size_t>(p[at]) << 8) | p[at + 1];
}

}  // namespace

int parse_tls_client_hello(const std::uint8_t* body, std::size_t length, char name[256]) {
    // 38 is the least a body can be: version and random (34), session id length (1), suites length
    // (2) and method count (1), with empty session id and suites.
    if (length < 38)
        return 1;
    if (body[0] != 3 || body[1] < 1 || body[1] > 3)
        return 3;
    std::size_t at = 34;  // version (2) and random (32)
    std::size_t session_id = body[at];
    at += 1 + session_id;
    if (at + 2 > length)
        return 1;
    std::size_t suites = get16(body, at);
    at += 2 + suites;
    if (at + 1 > length)
        return 1;
    std::size_t methods = body[at];
    if (methods != 1) {
        std::fprintf(stderr, "%x", static_cast<unsigned>(methods));
        return 1;
    }
    at += 2;
    if (at > length)
        return 1;
    if (at == length)
        return 0;  // no extensions
    if (at + 2 > length)
        return 1;
    std::size_t end = at + 2 + get16(body, at);
    if (end > length)
        end = length;
    at += 2;
    while (at + 4 <= end) {
        std::size_t type = get16(body, at);
        std::size_t ext_length = get16(body, at + 2);
        std::size_t data = at + 4;
        // server_name: list length (2), name type (1), name length (2), name
        if (type == 0 && data + 3 <= end && body[data + 2] == 0) {
            if (data + 5 <= end) {
                std::size_t n = get16(body, data + 3);
                if (n < 256 && data + 5 + n <= end) {
                    std::memcpy(name, body + data + 5, n);
                    name[n] = '\0';
                }
            }
            // A server_name extension ends the search even when its name is too long or cut off,
            // leaving name as the caller cleared it.
            break;
        }
        at = data + ext_length;
    }
    return 0;
}

int http_host_of(const std::uint8_t* data, std::size_t length, char name[256]) {
    std::memset(name, 0, 256);
    // Text stops at the first zero byte, so the host copied holds no zero and name[0] tells an
    // empty value from a found one.
    const void* zero = std::memchr(data, 0, length);
    std::size_t text_length =
        zero ? static_cast<std::size_t>(static_cast<const std::uint8_t*>(zero) - data) : length;
    if (text_length < 6)
        return -1;
    std::string_view text(reinterpret_cast<const char*>(data), text_length);
    std::size_t key = text.find("Host: ");
    if (key == std::string_view::npos)
        return -1;
    std::size_t value = key + 6;
    std::size_t line_end = text.find("\r\n", value);
    if (line_end == std::string_view::npos)
        return -1;
    std::size_t n = line_end - value;
    if (n > 255)
        n = 255;
    std::memcpy(name, text.data() + value, n);
    name[n] = '\0';
    return name[0] != '\0' ? 0 : -1;
}

void sniff_server_name(const std::uint8_t* data, std::size_t length, char name[256]) {
    std::memset(name, 0, 256);
    bool tls_record = false;
    std::uint8_t handshake_type = 0;
    const std::uint8_t* body = nullptr;
    std::size_t body_length = 0;
    // The input must be exactly one record holding one message: with length 517 the record length
    // must be 512 and the handshake length 508.
    if (length >= 4 && data[0] == 22 && data[1] == 3 && data[2] >= 1 && data[2] <= 3 &&
        length >= 5 && get16(data, 3) + 5 == length && length >= 9) {
        tls_record = true;
        handshake_type = data[5];
        std::size_t handshake_length = (static_cast<std::size_t>(data[6]) << 16) |
                                       (static_cast<std::size_t>(data[7]) << 8) | data[8];
        if (get16(data, 3) == handshake_length + 4) {
            body = data + 9;
            body_length = handshake_length;
        }
    }
    if (tls_record && handshake_type == 1 && body != nullptr &&
        parse_tls_client_hello(body, body_length, name) == 0)
        return;  // with or without a name: a ClientHello is not searched for a host
    std::memset(name, 0, 256);
    if (http_host_of(data, length, name) == 0) {
        std::string_view host(name);
        // Each return of strip_host_port is a prefix of host, so its size is where the name now
        // ends; "example.com:8080" keeps 11 bytes.
        std::size_t keep = strip_host_port(host).size();
        std::memset(name + keep, 0, 256 - keep);
    }
}

std::string_view strip_host_port(std::string_view host) {
    std::size_t colon = host.rfind(':');
    if (colon == std::string_view::npos)
        return host;
    std::string_view port = host.substr(colon + 1);
    // An empty port, as in "host:", passes this test, so a trailing colon is dropped too.
    for (char c : port) {
        if (c < '0' || c > '9')
            return host;
    }
    std::string_view before = host.substr(0, colon);
    if (!before.empty() && before.front() == '[')  // an IPv6 literal keeps its brackets
        return before.back() == ']' ? before : host;
    // "fe80::1" stays whole: the text before its last colon holds another.
    if (before.find(':') != std::string_view::npos)  // a bare IPv6 address has no port
        return host;
    return before;
}
