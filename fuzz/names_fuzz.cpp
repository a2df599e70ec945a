// libFuzzer target over the readers of captured first data and DNS messages:
// the DNS parser (and both of its callers' helpers), the TLS ClientHello and
// HTTP Host sniffers. The input is copied into a block of exactly its size so
// that any read past it is reported.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "engine/net_sock/dns_parser.h"
#include "engine/net_sock/name_sniff.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[size ? size : 1]);
    if (size > 0)
        std::memcpy(copy.get(), data, size);
    const std::uint8_t* p = copy.get();

    DnsMessage message;
    std::size_t end = parse_dns_packet(p, size, message);
    check(end <= size);
    char name[256];
    std::uint16_t type = 0;
    if (dns_question_name(p, size, name, &type) == 0)
        check(std::strlen(name) <= 255);
    int count = -1;
    char slots[kDnsAnswerSlots][kDnsAnswerSlotSize];
    int r = dns_answer_addresses(p, size, name, &type, &count, slots);
    check(count >= 0 && count <= kDnsAnswerSlots && (r == 0) == (count > 0));

    std::memset(name, 0, sizeof(name));
    r = parse_tls_client_hello(p, size, name);
    check(r == 0 || r == 1 || r == 3);
    check(std::memchr(name, 0, sizeof(name)) != nullptr);
    r = http_host_of(p, size, name);
    check((r == 0) == (name[0] != '\0'));
    sniff_server_name(p, size, name);
    check(std::memchr(name, 0, sizeof(name)) != nullptr);
    return 0;
}
