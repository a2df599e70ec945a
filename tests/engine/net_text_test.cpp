#include <arpa/inet.h>

#include <gtest/gtest.h>
#include <string>

#include "utilities/util/net_text.h"

TEST(NetText, IsIpv4Text) {
    struct Case {
        const char* text;
        bool want;
    } cases[] = {
        {"10.0.0.1", true},   {"255.255.255.255", true}, {"0.0.0.0", true},
        {"001.02.3.4", true}, {"10.0.0", false},         {"10..0.1", false},
        {"256.1.1.1", false}, {"1.2.3.a", false},        {"1.2.3.12345678901234567890", false},
        {"1.2.3.4.", false},  {".1.2.3", false},         {"1.2.3.4.5", false},
        {"", false},          {"1.2.3.-4", false},       {" 1.2.3.4", false},
        {"1.2.3.+4", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(util::is_ipv4_text(c.text), c.want) << c.text;
}

TEST(NetText, AddressTexts) {
    EXPECT_EQ(util::inet_ntoa_string(inet_addr("192.0.2.7")), "192.0.2.7");
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = inet_addr("127.0.0.1");
    sa.sin_port = htons(50000);
    EXPECT_EQ(util::sockaddr_to_text(sa), "127.0.0.1:50000");
    EXPECT_EQ(util::ip_port_to_text(inet_addr("203.0.113.9"), 65535), "203.0.113.9:65535");
    EXPECT_EQ(util::ip_port_to_text("198.51.100.1", 0), "198.51.100.1:0");
}
