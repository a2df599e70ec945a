// The TLS ClientHello and HTTP Host sniffers, on first data captured from real
// clients (openssl s_client, curl) and on hand-made variants of it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "engine/net_sock/name_sniff.h"
#include "tests/net_sock/dns_build.h"

namespace {

using dnsb::Bytes;

// openssl s_client -tls1_2 -servername game.example.org: the first TCP read.
const Bytes kHello12 = dnsb::hex(
    "16030100d0010000cc030324a63bbc699b1ed9743c2c2be620a1c32c6d3115f537297e7df6607a0562a231000038c0"
    "2c"
    "c030009fcca9cca8ccaac02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d00"
    "3c"
    "0035002f00ff0100006b00000015001300001067616d652e6578616d706c652e6f7267000b000403000102000a000c"
    "00"
    "0a001d0017001e00190018002300000016000000170000000d002a0028040305030603080708080809080a080b0804"
    "08"
    "050806040105010601030303010302040205020602");

// openssl s_client -servername cdn.game-area.net (TLS 1.3 offer, 32-byte session id).
const Bytes kHello13 = dnsb::hex(
    "160301013e0100013a0303e32777bd07007113f1ddd7a181f77f2751f8cb880ba67ec97eaa611d91cbc4cd20d442c7"
    "b8"
    "3be72179066b3e53f022cc94b4621268b7b8915283def4d79304bb93003e130213031301c02cc030009fcca9cca8cc"
    "aa"
    "c02bc02f009ec024c028006bc023c0270067c00ac0140039c009c0130033009d009c003d003c0035002f00ff010000"
    "b3"
    "00000016001400001163646e2e67616d652d617265612e6e6574000b000403000102000a00160014001d0017001e00"
    "19"
    "001801000101010201030104002300000016000000170000000d002a0028040305030603080708080809080a080b08"
    "04"
    "08050806040105010601030303010302040205020602002b0009080304030303020301002d00020101003300260024"
    "00"
    "1d00209ef640de92f41fe76d3b8d668f7284d21e93c0c3c603192816b2a98d87d4d32b");

// curl http://.../file -H 'Host: www.example.com:8080'
const std::string kCurlGet =
    "GET /file HTTP/1.1\r\nHost: www.example.com:8080\r\nUser-Agent: curl/7.88.1\r\n"
    "Accept: */*\r\n\r\n";

// The data in a heap block of exactly its size, so that the sanitizer build
// reports any read beyond it (no terminator follows).
std::unique_ptr<std::uint8_t[]> exact(const std::uint8_t* p, std::size_t n) {
    std::unique_ptr<std::uint8_t[]> copy(new std::uint8_t[n ? n : 1]);
    if (n > 0)
        std::memcpy(copy.get(), p, n);
    return copy;
}

std::string sniff(const Bytes& data) {
    auto copy = exact(data.data(), data.size());
    char name[256];
    std::memset(name, 'Z', sizeof(name));
    sniff_server_name(copy.get(), data.size(), name);
    return name;
}

std::string sniff(const std::string& text) {
    return sniff(Bytes(text.begin(), text.end()));
}

// The handshake body of a one-record ClientHello.
Bytes body_of(const Bytes& record) {
    return Bytes(record.begin() + 9, record.end());
}

int hello(const Bytes& body, std::string* name_out = nullptr) {
    auto copy = exact(body.data(), body.size());
    char name[256] = {};
    int r = parse_tls_client_hello(copy.get(), body.size(), name);
    if (name_out)
        *name_out = name;
    return r;
}

// A ClientHello body: session id, 16 suites, `methods` compression methods,
// then two other extensions before server_name with the given host.
Bytes make_hello(int methods, const std::string& host, std::uint8_t minor = 3) {
    Bytes b = {3, minor};
    b.insert(b.end(), 32, 0x11);  // random
    b.push_back(8);
    b.insert(b.end(), 8, 0x22);  // session id
    dnsb::u16(b, 32);
    for (int i = 0; i < 16; ++i)
        dnsb::u16(b, 0xc02b + i);
    b.push_back(static_cast<std::uint8_t>(methods));
    for (int i = 0; i < methods; ++i)
        b.push_back(0);
    Bytes ext;
    dnsb::u16(ext, 11);  // ec_point_formats
    dnsb::u16(ext, 2);
    ext.insert(ext.end(), {1, 0});
    dnsb::u16(ext, 23);  // extended_master_secret
    dnsb::u16(ext, 0);
    dnsb::u16(ext, 0);  // server_name
    dnsb::u16(ext, static_cast<unsigned>(host.size() + 5));
    dnsb::u16(ext, static_cast<unsigned>(host.size() + 3));
    ext.push_back(0);
    dnsb::u16(ext, static_cast<unsigned>(host.size()));
    ext.insert(ext.end(), host.begin(), host.end());
    dnsb::u16(b, static_cast<unsigned>(ext.size()));
    b.insert(b.end(), ext.begin(), ext.end());
    return b;
}

// A whole TLS record around a handshake body of type 1.
Bytes record_of(const Bytes& body) {
    Bytes r = {22, 3, 1};
    dnsb::u16(r, static_cast<unsigned>(body.size() + 4));
    r.push_back(1);
    r.push_back(0);
    dnsb::u16(r, static_cast<unsigned>(body.size()));
    r.insert(r.end(), body.begin(), body.end());
    return r;
}

}  // namespace

TEST(NameSniff, RealClientHellosGiveTheirServerName) {
    EXPECT_EQ(sniff(kHello12), "game.example.org");
    EXPECT_EQ(sniff(kHello13), "cdn.game-area.net");
    std::string name;
    EXPECT_EQ(hello(body_of(kHello13), &name), 0);
    EXPECT_EQ(name, "cdn.game-area.net");
}

TEST(NameSniff, ClientHelloVariants) {
    std::string name;
    EXPECT_EQ(hello(make_hello(1, "play.example.net"), &name), 0);
    EXPECT_EQ(name, "play.example.net");
    EXPECT_EQ(hello(make_hello(2, "play.example.net"), &name), 1);
    EXPECT_EQ(name, "");
    EXPECT_EQ(hello(make_hello(1, "play.example.net", 4), &name), 3);
    EXPECT_EQ(hello(make_hello(1, "play.example.net", 0), &name), 3);
    // 256 bytes or more: not copied, still read to the end.
    EXPECT_EQ(hello(make_hello(1, std::string(256, 'n')), &name), 0);
    EXPECT_EQ(name, "");
    EXPECT_EQ(hello(make_hello(1, std::string(255, 'n')), &name), 0);
    EXPECT_EQ(name.size(), 255u);
    // Without extensions: read, no name.
    Bytes bare = make_hello(1, "x");
    std::size_t ext_at = 2 + 32 + 1 + 8 + 2 + 32 + 1 + 1;
    bare.resize(ext_at);
    EXPECT_EQ(hello(bare, &name), 0);
    EXPECT_EQ(name, "");
    EXPECT_EQ(hello(Bytes(37, 3)), 1);
}

// Every cut of a real ClientHello body, in a buffer of exactly that size.
TEST(NameSniff, EveryCutOfAClientHelloStaysInside) {
    for (const Bytes* rec : {&kHello12, &kHello13}) {
        Bytes body = body_of(*rec);
        for (std::size_t n = 0; n <= body.size(); ++n) {
            std::string name;
            int r = hello(Bytes(body.begin(), body.begin() + n), &name);
            EXPECT_TRUE(r == 0 || r == 1) << n;
            if (!name.empty()) {
                EXPECT_TRUE(name == "game.example.org" || name == "cdn.game-area.net");
            }
        }
        // The whole record cut short is not one TLS record: no TLS name.
        for (std::size_t n = 0; n < rec->size(); ++n)
            EXPECT_EQ(sniff(Bytes(rec->begin(), rec->begin() + n)), "") << n;
    }
}

TEST(NameSniff, WhenTlsIsNotTaken) {
    // Two handshake messages in one record: record length != handshake length + 4.
    Bytes two = kHello12;
    two.insert(two.end(), {14, 0, 0, 0});
    std::uint16_t len = static_cast<std::uint16_t>(two.size() - 5);
    two[3] = static_cast<std::uint8_t>(len >> 8);
    two[4] = static_cast<std::uint8_t>(len);
    EXPECT_EQ(sniff(two), "");
    // A ClientHello without a name is not searched for a host, even one that
    // holds "Host: " bytes.
    std::string h = "Host: evil.example\r\n";
    Bytes body = make_hello(1, "x");
    body.resize(2 + 32 + 1 + 8 + 2 + 32 + 1 + 1);
    dnsb::u16(body, static_cast<unsigned>(h.size() + 4));
    dnsb::u16(body, 0x7777);
    dnsb::u16(body, static_cast<unsigned>(h.size()));
    body.insert(body.end(), h.begin(), h.end());
    EXPECT_EQ(sniff(record_of(body)), "");
}

TEST(NameSniff, HttpHost) {
    struct Case {
        const char* what;
        std::string data;
        int result;
        std::string host;
    };
    const Case cases[] = {
        {"curl", kCurlGet, 0, "www.example.com:8080"},
        {"lower-case header", "GET / HTTP/1.1\r\nhost: a.example\r\n\r\n", -1, ""},
        {"no space", "GET / HTTP/1.1\r\nHost:a.example\r\n\r\n", -1, ""},
        {"no CR LF", "GET / HTTP/1.1\r\nHost: a.example", -1, ""},
        {"LF only", "GET / HTTP/1.1\nHost: a.example\n\n", -1, ""},
        {"empty value", "GET / HTTP/1.1\r\nHost: \r\n\r\n", -1, ""},
        {"shorter than 6", "Host:", -1, ""},
        {"zero byte before the header", std::string("GET /\0\r\nHost: a.example\r\n", 26), -1, ""},
        {"long value cut at 255", "Host: " + std::string(300, 'h') + "\r\n", 0,
         std::string(255, 'h')},
    };
    for (const Case& c : cases) {
        auto copy = exact(reinterpret_cast<const std::uint8_t*>(c.data.data()), c.data.size());
        char name[256];
        std::memset(name, 'Z', sizeof(name));
        EXPECT_EQ(http_host_of(copy.get(), c.data.size(), name), c.result) << c.what;
        EXPECT_EQ(std::string(name), c.host) << c.what;
    }
}

// The TCP path matches names: the port of a Host value is cut off, and CR LF
// never reach a name.
TEST(NameSniff, SniffCutsThePort) {
    EXPECT_EQ(sniff(kCurlGet), "www.example.com");
    EXPECT_EQ(sniff("GET / HTTP/1.1\r\nHost: a.example\r\n\r\n"), "a.example");
    EXPECT_EQ(sniff("GET / HTTP/1.1\r\nHost: [2001:db8::1]:8443\r\n\r\n"), "[2001:db8::1]");
    EXPECT_EQ(sniff(std::string("\x16\x03\x01", 3)), "");
    const std::pair<std::string, std::string> strip[] = {{"a.example:80", "a.example"},
                                                         {"a.example", "a.example"},
                                                         {"a.example:", "a.example"},
                                                         {"a.example:8x", "a.example:8x"},
                                                         {"2001:db8::1", "2001:db8::1"},
                                                         {"[::1]:1", "[::1]"},
                                                         {"[::1", "[::1"}};
    for (const auto& [in, want] : strip)
        EXPECT_EQ(strip_host_port(in), want) << in;
}
