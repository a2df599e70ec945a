// The DNS parser and its formatters, on messages built by hand from the wire
// format: a full response, escapes, malformed, truncated and looping names.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "engine/net_sock/dns_parser.h"
#include "tests/net_sock/dns_build.h"

using namespace dnsb;

namespace {

std::size_t parse(const Bytes& m, DnsMessage& out) {
    return parse_dns_packet(m.data(), m.size(), out);
}

// A response for game.example.org: a CNAME to cdn.example.org, two A answers
// for it, an SOA in authority, an OPT and an A record in additional. Names
// are compressed as a real server writes them.
Bytes full_response() {
    Bytes m = header(0x1234, 0x8180, 1, 3, 1, 2);
    name(m, "game.example.org");  // offset 12; "example" at 17
    u16(m, 1);
    u16(m, 1);
    pointer(m, 12);
    std::size_t cname_data = m.size() + 10;
    Bytes cdn = {3, 'c', 'd', 'n', 0xc0, 17};
    rr_tail(m, 5, 1, 300, cdn);
    pointer(m, static_cast<unsigned>(cname_data));
    rr_tail(m, 1, 1, 60, ipv4(203, 0, 113, 7));
    pointer(m, static_cast<unsigned>(cname_data));
    rr_tail(m, 1, 1, 60, ipv4(203, 0, 113, 8));
    pointer(m, 17);
    Bytes soa = {3, 'n', 's', '1', 0xc0, 17};
    const char* hm = "hostmaster";
    soa.push_back(10);
    soa.insert(soa.end(), hm, hm + 10);
    soa.push_back(0xc0);
    soa.push_back(17);
    u32(soa, 2026121401);
    u32(soa, 7200);
    u32(soa, 3600);
    u32(soa, 1209600);
    u32(soa, 0xffffffffu);
    rr_tail(m, 6, 1, 3600, soa);
    m.push_back(0);  // OPT: root name, payload size 4096, DO set
    u16(m, 41);
    u16(m, 4096);
    u32(m, 0x00008000);
    u16(m, 0);
    pointer(m, 12);
    rr_tail(m, 1, 1, 60, ipv4(192, 0, 2, 1));
    return m;
}

// A message of one answer with the given type, class and data.
Bytes one_answer(unsigned type, unsigned cls, const Bytes& data,
                 const std::string& owner = "x.org") {
    Bytes m = header(1, 0x8180, 0, 1, 0, 0);
    name(m, owner);
    rr_tail(m, type, cls, 1, data);
    return m;
}

std::string answer_text(unsigned type, unsigned cls, const Bytes& data) {
    Bytes m = one_answer(type, cls, data);
    DnsMessage out;
    EXPECT_EQ(parse(m, out), m.size());
    if (out.answers.size() != 1)
        return "(no answer)";
    return out.answers[0].data;
}

Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

Bytes named(const std::string& text) {
    Bytes b;
    name(b, text);
    return b;
}

}  // namespace

TEST(DnsParser, FullResponseWithCompressedNames) {
    Bytes m = full_response();
    DnsMessage out;
    ASSERT_EQ(parse(m, out), m.size());
    EXPECT_EQ(out.id, 0x1234);
    EXPECT_EQ(out.qr, 1);
    EXPECT_EQ(out.aa, 0);
    EXPECT_EQ(out.tc, 0);
    EXPECT_EQ(out.rcode, 0);
    EXPECT_EQ(out.ancount, 3);
    ASSERT_EQ(out.questions.size(), 1u);
    EXPECT_EQ(out.questions[0].name, "game.example.org");
    EXPECT_EQ(out.questions[0].type, 1);
    ASSERT_EQ(out.answers.size(), 3u);
    EXPECT_EQ(out.answers[0].name, "game.example.org");
    EXPECT_EQ(out.answers[0].type_name, "CNAME");
    EXPECT_EQ(out.answers[0].data, "cdn.example.org");
    EXPECT_EQ(out.answers[0].ttl, 300u);
    EXPECT_EQ(out.answers[1].name, "cdn.example.org");
    EXPECT_EQ(out.answers[1].type_name, "A");
    EXPECT_EQ(out.answers[1].data, "203.0.113.7");
    EXPECT_EQ(out.answers[2].data, "203.0.113.8");
    ASSERT_EQ(out.authority.size(), 1u);
    EXPECT_EQ(out.authority[0].name, "example.org");
    EXPECT_EQ(out.authority[0].data,
              "mname: ns1.example.org, rname: hostmaster.example.org, serial: 2026121401, "
              "refresh: 7200, retry: 3600, expire: 1209600, min: -1");
    ASSERT_EQ(out.additional.size(), 2u);
    EXPECT_EQ(out.additional[0].name, "");
    EXPECT_EQ(out.additional[0].type, 41);
    EXPECT_EQ(out.additional[0].type_name, "OPTS");
    EXPECT_EQ(out.additional[0].cls, 0);
    EXPECT_EQ(out.additional[0].ttl, 0u);
    EXPECT_EQ(out.additional[0].data, "size:4096,rcode:0x00008000,");
    EXPECT_EQ(out.additional[1].data, "192.0.2.1");

    char qname[256];
    std::uint16_t qtype = 0;
    int count = -1;
    char slots[kDnsAnswerSlots][kDnsAnswerSlotSize];
    ASSERT_EQ(dns_answer_addresses(m.data(), m.size(), qname, &qtype, &count, slots), 0);
    EXPECT_STREQ(qname, "game.example.org");
    EXPECT_EQ(qtype, 1);
    ASSERT_EQ(count, 2);  // the CNAME is skipped, the additional A is no answer
    EXPECT_STREQ(slots[0], "203.0.113.7");
    EXPECT_STREQ(slots[1], "203.0.113.8");
}

// Every prefix of a good response, each in a buffer of exactly its size (the
// sanitizer build reports any read past it); a cut message never parses.
TEST(DnsParser, EveryTruncationFailsWithoutReadingPastTheEnd) {
    Bytes m = full_response();
    for (std::size_t n = 0; n < m.size(); ++n) {
        std::unique_ptr<std::uint8_t[]> exact(new std::uint8_t[n ? n : 1]);
        if (n > 0)
            std::memcpy(exact.get(), m.data(), n);
        DnsMessage out;
        EXPECT_EQ(parse_dns_packet(exact.get(), n, out), 0u) << "prefix " << n;
        char qname[256];
        std::uint16_t type;
        int count;
        char slots[kDnsAnswerSlots][kDnsAnswerSlotSize];
        EXPECT_EQ(dns_answer_addresses(exact.get(), n, qname, &type, &count, slots), -1);
    }
}

TEST(DnsParser, NameBytesAndDataBytesAreEscapedDifferently) {
    Bytes m = header(7, 0x0100, 1, 1, 0, 0);
    Bytes q = {3, 'a', ' ', 'b', 4, 'c', 'a', 'f', 0xe9, 2, '\\', '.', 0};
    m = cat(m, q);
    u16(m, 16);
    u16(m, 1);
    pointer(m, 12);
    Bytes txt = {11, 'h', 'e', 'l', 'l', 'o', ' ', 'w', 'o', 'r', 'l', 'd', '\\', 0x7f};
    rr_tail(m, 16, 1, 0, txt);
    DnsMessage out;
    ASSERT_EQ(parse(m, out), m.size());
    EXPECT_EQ(out.questions[0].name, "a\\x20b.caf\\xe9.\\x5c.");
    EXPECT_EQ(out.answers[0].type_name, "TEXT");
    EXPECT_EQ(out.answers[0].data, "\\x0bhello world\\x5c\\x7f");
}

TEST(DnsParser, CompressionLoopsAndBadLabelsMakeBadRrName) {
    struct Case {
        const char* what;
        Bytes name_bytes;  // written at offset 12
    };
    const Case cases[] = {
        {"pointer to itself", {0xc0, 12}},
        {"two pointers to each other", {0xc0, 14, 0xc0, 12}},
        {"label then pointer back (growing name)", {1, 'a', 0xc0, 12}},
        {"pointer beyond the message", {0xc0, 0xff}},
        {"pointer cut after its first byte", {0xc0}},
        {"label 0x41 running past the end", {0x41, 'a', 'b'}},
        {"no terminating zero", {1, 'a', 1, 'b'}},
    };
    for (const Case& c : cases) {
        Bytes m = header(1, 0x8180, 0, 1, 0, 0);
        m = cat(m, c.name_bytes);
        DnsMessage out;
        EXPECT_EQ(parse(m, out), 0u) << c.what;
        ASSERT_EQ(out.answers.size(), 1u) << c.what;
        EXPECT_EQ(out.answers[0].name, "Bad rr name") << c.what;
        EXPECT_EQ(out.answers[0].type, 0) << c.what;
        EXPECT_EQ(out.answers[0].data, dns_escape(m.data(), 12, m.size())) << c.what;
    }
}

TEST(DnsParser, ReadNameMovesPastFirstPointerOrZero) {
    Bytes m = header(1, 0, 0, 0, 0, 0);
    name(m, "example.org");  // 12..24
    Bytes tail = {3, 'w', 'w', 'w', 0xc0, 12, 0xff};
    m = cat(m, tail);
    std::size_t pos = 12;
    EXPECT_EQ(dns_read_name(m.data(), &pos, 0, m.size()), "example.org");
    EXPECT_EQ(pos, 25u);
    EXPECT_EQ(dns_read_name(m.data(), &pos, 0, m.size()), "www.example.org");
    EXPECT_EQ(pos, 31u);
    // The root name is the empty text.
    Bytes root = {0};
    pos = 0;
    EXPECT_EQ(dns_read_name(root.data(), &pos, 0, 1), "");
    EXPECT_EQ(pos, 1u);
    // A name is never read at or beyond its limit.
    pos = 12;
    EXPECT_EQ(dns_read_name(m.data(), &pos, 0, 20), std::nullopt);
    EXPECT_EQ(pos, 12u);
}

TEST(DnsParser, TruncatedRecordAndQuestion) {
    Bytes m = header(1, 0x8180, 0, 1, 0, 0);
    name(m, "a.org");
    u16(m, 1);
    u16(m, 1);
    u32(m, 5);
    u16(m, 10);  // ten bytes announced, four present
    Bytes four = ipv4(1, 2, 3, 4);
    m = cat(m, four);
    DnsMessage out;
    EXPECT_EQ(parse(m, out), 0u);
    ASSERT_EQ(out.answers.size(), 1u);
    EXPECT_EQ(out.answers[0].data, "Truncated rr: " + dns_escape(m.data(), 12, m.size()));

    Bytes q = header(1, 0x0100, 1, 0, 0, 0);
    name(q, "a.org");
    u16(q, 1);  // the class is missing
    char qname[256];
    std::uint16_t type;
    EXPECT_EQ(parse(q, out), 0u);
    ASSERT_EQ(out.questions.size(), 1u);
    EXPECT_TRUE(out.questions[0].has_name);
    EXPECT_EQ(dns_question_name(q.data(), q.size(), qname, &type), -1);

    // A failure in the answers leaves the later lists empty.
    Bytes later = header(1, 0x8180, 0, 1, 1, 0);
    later = cat(later, Bytes{0xc0, 12});
    EXPECT_EQ(parse(later, out), 0u);
    EXPECT_TRUE(out.authority.empty());
}

TEST(DnsParser, ResponseCodes) {
    Bytes nx = header(9, 0x8183, 1, 1, 0, 0);
    name(nx, "gone.example");
    u16(nx, 1);
    u16(nx, 1);
    pointer(nx, 12);
    rr_tail(nx, 1, 1, 0, ipv4(10, 0, 0, 1));
    DnsMessage out;
    EXPECT_EQ(parse(nx, out), nx.size());
    EXPECT_EQ(out.rcode, 3);
    EXPECT_EQ(out.questions.size(), 1u);
    EXPECT_EQ(out.answers.size(), 1u);

    Bytes bad = nx;
    bad[3] = 0x86;  // rcode 6: an empty message, parsed successfully
    EXPECT_NE(parse(bad, out), 0u);
    EXPECT_EQ(out.rcode, 6);
    EXPECT_EQ(out.qdcount, 0);
    EXPECT_TRUE(out.questions.empty());
    EXPECT_TRUE(out.answers.empty());
    char qname[256];
    std::uint16_t type;
    int count = 5;
    char slots[kDnsAnswerSlots][kDnsAnswerSlotSize];
    EXPECT_EQ(dns_answer_addresses(bad.data(), bad.size(), qname, &type, &count, slots), -1);
    EXPECT_EQ(count, 0);
    EXPECT_EQ(dns_question_name(bad.data(), bad.size(), qname, &type), -1);

    Bytes three = {0, 1, 0x81};
    EXPECT_EQ(parse(three, out), 0u);
}

TEST(DnsParser, FormatterTexts) {
    struct Case {
        const char* what;
        unsigned type, cls;
        Bytes data;
        std::string text;
    };
    Bytes mx = {0, 10};
    mx = cat(mx, named("mail.example.org"));
    Bytes srv = {0, 0, 0, 5, 0x13, 0xc4};
    srv = cat(srv, named("sip.example.org"));
    Bytes srv_open = {0, 0, 0, 5, 0x13, 0xc4, 3, 's', 'i', 'p'};  // name runs past the data
    Bytes rrsig = {0, 1, 8, 2, 0, 0, 0x0e, 0x10, 0x80, 0, 0, 0, 0, 0, 0, 1, 0x30, 0x39};
    rrsig = cat(rrsig, named("example.org"));
    rrsig.push_back('a');
    rrsig.push_back('b');
    Bytes nsec = named("b.example.org");
    nsec.insert(nsec.end(), {0, 1, 0x40});
    Bytes aaaa_lo(16, 0);
    aaaa_lo[15] = 1;
    Bytes aaaa = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    Bytes soa_short = named("ns.x");
    soa_short = cat(soa_short, named("h.x"));
    soa_short.insert(soa_short.end(), {0, 0, 0, 1});
    const Case cases[] = {
        {"A", 1, 1, ipv4(10, 1, 2, 3), "10.1.2.3"},
        {"A of 5 bytes", 1, 1, {1, 2, 3, 4, 5}, "Bad A record: \\x01\\x02\\x03\\x04\\x05"},
        {"A of class CH: default", 1, 3, ipv4(65, 66, 67, 68), "ABCD"},
        {"AAAA loopback", 28, 1, aaaa_lo, "0:0:0:0:0:0:0:1"},
        {"AAAA", 28, 1, aaaa, "2001:db8:0:0:0:0:0:1"},
        {"AAAA short", 28, 1, {0x20, 0x01}, "Bad AAAA record \\x01"},
        {"MX", 15, 1, mx, "10,mail.example.org"},
        {"MX short", 15, 1, {0x0a}, "Bad MX: \\x0a"},
        {"SRV", 33, 1, srv, "0,5,5060 sip.example.org"},
        {"SRV name past the data", 33, 1, srv_open,
         "Bad SRV\\x00\\x00\\x00\\x05\\x13\\xc4\\x03sip"},
        {"DNSKEY", 48, 1, {1, 1, 3, 8, 1, 2, 3}, "257,3,8,AQID"},
        {"DS", 43, 1, {0xec, 0x45, 5, 1, 0xff, 0xee}, "60485,5,1,/+4="},
        {"RRSIG", 46, 1, rrsig, "1,8,2,3600,-2147483648,1,12345,example.org,YWI="},
        {"RRSIG short", 46, 1, {0, 1, 8}, "Bad Signer name\\x00\\x01\\x08"},
        {"NSEC", 47, 1, nsec, "b.example.org,\\x00\\x01@"},
        {"NSEC bad name", 47, 1, {5, 'a'}, "Bad NSEC domain\\x05a"},
        {"PTR bad name", 12, 1, {0xc0, 0xff}, "Bad DNS name: \\xc0\\xff"},
        {"SOA without its numbers", 6, 1, soa_short,
         "Bad SOA: " + dns_escape(soa_short.data(), 0, soa_short.size())},
        {"NULL", 10, 1, {'a', 0}, "a\\x00"},
        {"unknown type", 99, 1, {'z', ' '}, "z "},
    };
    for (const Case& c : cases)
        EXPECT_EQ(answer_text(c.type, c.cls, c.data), c.text) << c.what;

    Bytes m = one_answer(99, 1, {1});
    DnsMessage out;
    ASSERT_NE(parse(m, out), 0u);
    EXPECT_EQ(out.answers[0].type_name, "");
    Bytes ch = one_answer(28, 3, aaaa);
    ASSERT_NE(parse(ch, out), 0u);
    EXPECT_EQ(out.answers[0].type_name, "");  // AAAA is listed for class IN only
}

TEST(DnsParser, Base64) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},        {"f", "Zg=="},          {"fo", "Zm8="},
        {"foo", "Zm9v"}, {"foobar", "Zm9vYmFy"}, {"\xff\xfe\xfd", "//79"}};
    for (const auto& [in, want] : cases) {
        auto* p = reinterpret_cast<const std::uint8_t*>(in.data());
        EXPECT_EQ(base64_encode(p, 0, in.size()), want);
    }
}

TEST(DnsParser, AnswerAddressesTakesTheFirstThirty) {
    Bytes m = header(2, 0x8180, 1, 40, 0, 0);
    name(m, "many.example");
    u16(m, 1);
    u16(m, 1);
    for (int i = 0; i < 40; ++i) {
        pointer(m, 12);
        rr_tail(m, 1, 1, 0, ipv4(10, 0, 0, i));
    }
    char qname[256];
    std::uint16_t type = 0;
    int count = 0;
    char slots[kDnsAnswerSlots][kDnsAnswerSlotSize];
    ASSERT_EQ(dns_answer_addresses(m.data(), m.size(), qname, &type, &count, slots), 0);
    EXPECT_EQ(count, 30);
    EXPECT_STREQ(slots[0], "10.0.0.0");
    EXPECT_STREQ(slots[29], "10.0.0.29");

    // A response without answers has no address.
    Bytes none = header(2, 0x8180, 1, 0, 0, 0);
    name(none, "many.example");
    u16(none, 1);
    u16(none, 1);
    EXPECT_EQ(dns_answer_addresses(none.data(), none.size(), qname, &type, &count, slots), -1);
    EXPECT_EQ(count, 0);
}

TEST(DnsParser, QuestionNameIsCutAt255) {
    Bytes m = header(3, 0x0100, 1, 0, 0, 0);
    // 5 labels of 63 bytes: a 319-character name
    for (int l = 0; l < 5; ++l) {
        m.push_back(63);
        m.insert(m.end(), 63, static_cast<std::uint8_t>('a' + l));
    }
    m.push_back(0);
    u16(m, 28);
    u16(m, 1);
    char qname[256];
    std::memset(qname, 'Z', sizeof(qname));
    std::uint16_t type = 0;
    ASSERT_EQ(dns_question_name(m.data(), m.size(), qname, &type), 0);
    EXPECT_EQ(std::strlen(qname), 255u);
    EXPECT_EQ(type, 28);
    Bytes shorty(m.begin(), m.begin() + 11);
    EXPECT_EQ(dns_question_name(shorty.data(), shorty.size(), qname, &type), -1);
}

// After 100,000 lookups the table moves the most used type to the front; the
// others keep their order (no hits between them). The table is the process's:
// it starts afresh whatever the tests before this one parsed.
TEST(DnsParser, TypeTableReordersByUse) {
    dns_rr_type_table_reset();
    const std::vector<std::uint16_t> start = {1,  2,  5,  6,  12, 33, 28, 15,
                                              46, 16, 47, 43, 10, 48, 255};
    ASSERT_EQ(dns_rr_type_order(), start);
    Bytes m = header(4, 0x8180, 0, 200, 0, 0);
    Bytes lo(16, 0);
    lo[15] = 1;
    for (int i = 0; i < 200; ++i) {
        m.push_back(0);
        rr_tail(m, 28, 1, 0, lo);
    }
    DnsMessage out;
    for (int i = 0; i < 500; ++i)
        ASSERT_NE(parse(m, out), 0u);
    EXPECT_EQ(dns_rr_type_order(), start);  // 100,000 lookups: not yet
    ASSERT_NE(parse(m, out), 0u);
    std::vector<std::uint16_t> moved = {28, 1, 2, 5, 6, 12, 33, 15, 46, 16, 47, 43, 10, 48, 255};
    EXPECT_EQ(dns_rr_type_order(), moved);
    EXPECT_EQ(out.answers[199].data, "0:0:0:0:0:0:0:1");
}
