// Server names from the first data of a TCP flow: the server name of a TLS
// ClientHello and the value of an HTTP "Host: " header. Neither reads outside
// the bytes it is given; neither needs a terminated buffer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// The body of a handshake message of type 1. The caller clears name (256
// bytes). 0 when the body was read up to its extensions (the server name, when
// there is one below 256 bytes, copied NUL-terminated into name); 1 when it is
// too short or malformed or has other than one compression method; 3 when its
// version is not 3.1, 3.2 or 3.3.
int parse_tls_client_hello(const std::uint8_t* body, std::size_t length, char name[256]);

// Clears name, then looks in the data (up to its first zero byte or its end)
// for "Host: " and takes the value up to the next "\r\n", at most 255
// characters. 0 when a non-empty host was found, -1 otherwise.
int http_host_of(const std::uint8_t* data, std::size_t length, char name[256]);

// The TCP path's sniffing of its first data: a single TLS record holding one
// whole ClientHello gives its server name; anything else is searched for an
// HTTP host, whose ":port" is cut off (a domain rule matches names, not
// ports). name is cleared first.
void sniff_server_name(const std::uint8_t* data, std::size_t length, char name[256]);

// "host:port" -> "host", "[v6]:port" -> "[v6]"; anything else unchanged.
std::string_view strip_host_port(std::string_view host);
