// The choice of the physical adapter and the IPv6 switch-off: the filter as a
// table, the system listing and the connect probe in the network lab.
#include <arpa/inet.h>
#include <linux/capability.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/accmgr.h"
#include "engine/ipv6_switch.h"
#include "engine/local_network.h"
#include "tests/lab/lab_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/temp_folder.h"

namespace {

using engine::AdapterEntry;

AdapterEntry adapter(std::uint32_t type, const std::string& description, const std::string& address,
                     const std::string& gateway, const std::string& name) {
    AdapterEntry a;
    a.type = type;
    a.description = description;
    a.address = address;
    a.gateway = gateway;
    a.if_index = static_cast<std::uint32_t>(name.size());
    a.name = name;
    return a;
}

std::vector<std::string> names(const std::vector<LocalNetRecord>& list) {
    std::vector<std::string> out;
    for (const LocalNetRecord& r : list)
        out.push_back(r.name);
    return out;
}

TEST(AdapterChoice, FilterKeepsUsablePhysicalAdaptersOnly) {
    const std::vector<AdapterEntry> adapters = {
        adapter(6, "e1000e", "192.0.2.5", "192.0.2.1", "eth0"),
        adapter(71, "iwlwifi", "198.51.100.7", "198.51.100.1", "wlan0"),
        adapter(6, "veth", "203.0.113.2", "203.0.113.1", "veth0"),
        adapter(6, "r8169", "0.0.0.0", "192.0.2.1", "unplugged"),  // no address yet
        adapter(6, "r8169", "192.0.2.9", "0.0.0.0", "nogateway"),
        adapter(6, "VMware vmnet", "192.0.2.10", "192.0.2.1", "vmnet8"),
        adapter(6, "VirtualBox vboxnet", "192.0.2.11", "192.0.2.1", "vboxnet0"),
        adapter(6, "Virtual bridge", "192.0.2.12", "192.0.2.1", "virbr0"),
        adapter(6, "tap", "192.0.2.13", "192.0.2.1", "tap0"),
        adapter(0, "tun", "192.0.2.14", "192.0.2.1", "tun0"),
        adapter(6, "OpenVPN client", "192.0.2.15", "192.0.2.1", "ovpn"),
        adapter(0, "ipip", "192.0.2.16", "192.0.2.1", "tunl0"),
    };
    std::vector<LocalNetRecord> ethernet;
    std::vector<LocalNetRecord> wifi;
    test_log::LogMark mark;
    engine::choose_physical_adapters(adapters, ethernet, wifi);
    EXPECT_EQ(names(ethernet), (std::vector<std::string>{"eth0", "veth0"}));
    EXPECT_EQ(names(wifi), (std::vector<std::string>{"wlan0"}));
    ASSERT_EQ(ethernet.size(), 2u);
    EXPECT_EQ(ethernet[0].address, "192.0.2.5");
    EXPECT_EQ(ethernet[0].gateway, "192.0.2.1");
    EXPECT_EQ(ethernet[0].type, 6u);
    EXPECT_EQ(wifi[0].type, 71u);
    EXPECT_TRUE(
        mark.has("get local ip ETHERNET 192.0.2.5 if_index:4 gate_way:192.0.2.1 descrip:e1000e"));
    EXPECT_TRUE(mark.has(
        "get local ip wifi 198.51.100.7 if_index:5 gate_way:198.51.100.1 descrip:iwlwifi"));
}

TEST(AdapterChoice, DescriptionOfLinks) {
    struct Case {
        const char* kind;
        const char* driver;
        const char* bus;
        const char* description;
    } cases[] = {
        {"veth", "veth", "", "veth"},
        {"tun", "tun", "tun", "tun"},
        {"tun", "tun", "tap", "tap"},
        {"bridge", "bridge", "N/A", "Virtual bridge"},
        {"wireguard", "", "", "Virtual wireguard"},
        {"", "e1000e", "0000:00:19.0", "e1000e"},
        {"", "vmnet", "", "VMware vmnet"},
        {"", "", "", "ethernet"},
        {"vlan", "802.1Q VLAN Support", "", "802.1Q VLAN Support"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(engine::link_description(c.kind, c.driver, c.bus), c.description) << c.kind;
}

class LocalNetworkLab : public vlab::LabTest {
protected:
    void SetUp() override {
        vlab::LabTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(lab().add_wan_host("203.0.113.10"));
    }
    static std::uint32_t addr(const char* text) { return vlab::ipv4(text); }
    std::string sysctl(const std::string& link) {
        auto r = lab().client().run({"cat", "/proc/sys/net/ipv6/conf/" + link + "/disable_ipv6"});
        return r.out;
    }
};

TEST_F(LocalNetworkLab, SystemListingKeepsTheVethAndLeavesVirtualLinksOut) {
    auto& c = lab().client();
    std::string why;
    // A TUN link and a bridge, each with an address and a default route of a
    // higher metric, as VPN and VM software leave them; a veth without one.
    ASSERT_TRUE(c.ip({"tuntap", "add", "dev", "tun7", "mode", "tun"}, &why)) << why;
    ASSERT_TRUE(c.ip({"link", "add", "br7", "type", "bridge"}, &why)) << why;
    ASSERT_TRUE(c.ip({"link", "add", "dm7", "type", "veth", "peer", "name", "dm7p"}, &why)) << why;
    const char* links[][2] = {{"tun7", "192.0.2.7"}, {"br7", "192.0.2.71"}, {"dm7", "192.0.2.72"}};
    int metric = 100;
    for (auto& l : links) {
        ASSERT_TRUE(c.ip({"addr", "add", std::string(l[1]) + "/24", "dev", l[0]}, &why)) << why;
        ASSERT_TRUE(c.ip({"link", "set", l[0], "up"}, &why)) << why;
        if (std::string(l[0]) != "dm7") {
            ASSERT_TRUE(c.ip(
                {"route", "add", "default", "dev", l[0], "metric", std::to_string(metric++)}, &why))
                << why;
        }
    }
    std::vector<AdapterEntry> adapters;
    ASSERT_EQ(c.in([&] { return engine::list_system_adapters(adapters); }), 0u);
    auto find = [&](const std::string& name) -> const AdapterEntry* {
        for (const AdapterEntry& a : adapters)
            if (a.name == name)
                return &a;
        return nullptr;
    };
    const AdapterEntry* veth = find(vlab::kClientLink);
    ASSERT_NE(veth, nullptr);
    EXPECT_EQ(veth->type, 6u);
    EXPECT_EQ(veth->description, "veth");
    EXPECT_EQ(veth->address, vlab::kClientAddr);
    EXPECT_EQ(veth->gateway, vlab::kGatewayAddr);
    ASSERT_NE(find("tun7"), nullptr);
    EXPECT_EQ(find("tun7")->type, 0u);
    ASSERT_NE(find("br7"), nullptr);
    EXPECT_EQ(find("br7")->description, "Virtual bridge");
    ASSERT_NE(find("dm7"), nullptr);
    EXPECT_EQ(find("dm7")->gateway, "0.0.0.0");
    EXPECT_EQ(find("lo"), nullptr);

    std::vector<LocalNetRecord> ethernet;
    std::vector<LocalNetRecord> wifi;
    c.in([&] { AccMgr::instance().get_physical_ip(ethernet, wifi); });
    EXPECT_EQ(names(ethernet), (std::vector<std::string>{vlab::kClientLink}));
    EXPECT_TRUE(wifi.empty());
}

TEST_F(LocalNetworkLab, ConnectProbeGivesTheBoundAddressEvenWhenRefused) {
    // Nothing listens on 203.0.113.10:9: wan refuses the connection.
    const std::uint32_t got = lab().client().in([] {
        return AccMgr::instance().get_local_ip(addr("203.0.113.10"), 9, addr(vlab::kClientAddr));
    });
    EXPECT_EQ(got, addr(vlab::kClientAddr));
    const std::uint32_t any = lab().client().in(
        [] { return AccMgr::instance().get_local_ip(addr("203.0.113.10"), 9, 0); });
    EXPECT_EQ(any, addr(vlab::kClientAddr));
    // An address the machine does not have cannot be bound.
    test_log::LogMark mark;
    const std::uint32_t foreign = lab().client().in([] {
        return AccMgr::instance().get_local_ip(addr("203.0.113.10"), 9, addr("192.0.2.99"));
    });
    EXPECT_EQ(foreign, 0u);
    EXPECT_TRUE(mark.has("bind failed.errorcode:10049"));
}

TEST_F(LocalNetworkLab, WiredIsPreferredAndWirelessIsTheFallback) {
    LocalNetRecord wired{vlab::kClientAddr, vlab::kGatewayAddr, 6, 2, "vc0"};
    LocalNetRecord wireless{vlab::kClientAddr, vlab::kGatewayAddr, 71, 3, "wl0"};
    LocalNetRecord unusable{"192.0.2.99", vlab::kGatewayAddr, 6, 4, "eth9"};
    const std::uint32_t server = addr("203.0.113.10");
    struct Case {
        std::vector<LocalNetRecord> ethernet;
        std::vector<LocalNetRecord> wifi;
        int result;
        const char* chosen;
        std::vector<const char*> logs;
    } cases[] = {
        {{wired}, {wireless}, 0, "vc0", {"net_ethernet 198.51.100.2 be used as a local ip"}},
        {{unusable},
         {wireless},
         0,
         "wl0",
         {"net_ethernet 192.0.2.99 is not suitable as a local ip",
          "not net_ethernet is suitable as a local ip. try wifi net",
          "net_wifi 198.51.100.2 be used as a local ip"}},
        {{}, {}, -1, "", {"not net_ethernet is suitable as a local ip. try wifi net"}},
        {{}, {unusable}, -1, "", {"net_wifi 192.0.2.99 is not suitable as a local ip"}},
    };
    for (const Case& c : cases) {
        test_log::LogMark mark;
        LocalNetRecord out;
        out.name = "untouched";
        int rc = lab().client().in([&] {
            return AccMgr::instance().choose_local_ip(c.ethernet, c.wifi, server, 80, out);
        });
        EXPECT_EQ(rc, c.result);
        EXPECT_EQ(out.name, c.result == 0 ? std::string(c.chosen) : std::string("untouched"));
        for (const char* log : c.logs)
            EXPECT_TRUE(mark.has(log)) << log << "\n" << mark.since();
    }
}

TEST_F(LocalNetworkLab, Ipv6SwitchedOffIsRecordedAndSwitchedBackOn) {
    const std::string dir = test_tmp::make_folder("ipv6-journal");
    ASSERT_FALSE(dir.empty());
    engine::Ipv6Switch sw(dir + "/ipv6_off");
    auto& c = lab().client();
    std::string why;
    ASSERT_TRUE(c.ip({"link", "add", "dm8", "type", "veth", "peer", "name", "dm8p"}, &why)) << why;
    // dm8 has IPv6 off already, by its user: it is neither recorded nor switched on.
    ASSERT_EQ(c.run({"sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/dm8/disable_ipv6"}).status, 0);
    ASSERT_EQ(sysctl(vlab::kClientLink), "0\n");

    EXPECT_EQ(c.in([&] { return sw.switch_off(vlab::kClientLink); }), 0);
    EXPECT_EQ(c.in([&] { return sw.switch_off("dm8"); }), 0);
    EXPECT_EQ(sysctl(vlab::kClientLink), "1\n");
    std::ifstream journal(sw.journal_path());
    std::string line;
    ASSERT_TRUE(std::getline(journal, line));
    EXPECT_NE(line.find(" vc0"), std::string::npos);
    EXPECT_FALSE(std::getline(journal, line)) << line;
    // The host's namespace holds no such entry: nothing is switched there.
    EXPECT_EQ(sw.restore(), 0);
    EXPECT_TRUE(std::filesystem::exists(sw.journal_path()));

    EXPECT_EQ(c.in([&] { return sw.restore(); }), 1);
    EXPECT_EQ(sysctl(vlab::kClientLink), "0\n");
    EXPECT_EQ(sysctl("dm8"), "1\n");
    EXPECT_FALSE(std::filesystem::exists(sw.journal_path()));
    // Names that are no plain link name never reach a path.
    EXPECT_EQ(c.in([&] { return sw.switch_off("../all"); }), -1);
    std::filesystem::remove_all(dir);
}

// The link's IPv6 configuration as `ip` shows it, one sorted line per
// address (without its lifetimes) and route, of every table: what a restore
// must give back exactly. The kernel's own link-local address may still be
// in duplicate address detection: its state and the local route it gets
// after it are left out.
std::string ipv6_configuration(const vlab::Namespace& ns, const std::string& link) {
    std::vector<std::string> lines;
    std::istringstream addresses(ns.run({"ip", "-6", "-o", "addr", "show", "dev", link}).out);
    for (std::string line; std::getline(addresses, line);) {
        const std::size_t from = line.find("inet6 ");
        const std::size_t to = line.find("\\");
        if (from == std::string::npos)
            continue;
        line = line.substr(from, to == std::string::npos ? to : to - from);
        if (const std::size_t at = line.find("tentative "); at != std::string::npos)
            line.erase(at, 10);
        lines.push_back(line);
    }
    std::istringstream routes(
        ns.run({"ip", "-6", "route", "show", "table", "all", "dev", link}).out);
    for (std::string line; std::getline(routes, line);)
        if (line.rfind("local fe80::", 0) != 0 || line.rfind("local fe80::77 ", 0) == 0)
            lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    std::string out;
    for (const std::string& l : lines)
        out += l + "\n";
    return out;
}

// Switching IPv6 off drops the link's addresses and routes; what the system
// would not give back (set by hand, of any table, with their flags, metrics
// and preferences) is there again after the switch back on, and what it does
// give back (the kernel's link-local address and its prefix routes) is there
// once, not twice. An address with a lifetime and a route of router
// advertisements belong to whoever gave them, who gives them again: they are
// not put back.
TEST_F(LocalNetworkLab, Ipv6SwitchPutsBackTheStaticConfigurationItTook) {
    const std::string dir = test_tmp::make_folder("ipv6-static");
    ASSERT_FALSE(dir.empty());
    engine::Ipv6Switch sw(dir + "/ipv6_off");
    auto& c = lab().client();
    const std::string link = vlab::kClientLink;
    const std::vector<std::vector<std::string>> by_hand = {
        {"-6", "addr", "add", "2001:db8:1::2/64", "dev", link, "nodad"},
        {"-6", "addr", "add", "2001:db8:5::7/64", "dev", link, "noprefixroute", "nodad"},
        {"-6", "addr", "add", "2001:db8:6::8/64", "dev", link, "metric", "333", "nodad"},
        {"-6", "addr", "add", "fe80::77/64", "dev", link, "nodad"},
        {"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", link, "metric", "300"},
        {"-6", "route", "add", "2001:db8:5::/64", "dev", link, "proto", "static"},
        {"-6", "route", "add", "2001:db8:9::/48", "dev", link, "proto", "static", "table", "100"},
        {"-6", "route", "add", "2001:db8:a::/48", "via", "fe80::1", "dev", link, "pref", "high",
         "proto", "dhcp"},
        {"-6", "route", "add", "2001:db8:b::/48", "via", "2001:db8:77::1", "dev", link, "onlink"},
    };
    const std::vector<std::vector<std::string>> given_again = {
        {"-6", "addr", "add", "2001:db8:7::9/64", "dev", link, "valid_lft", "600", "preferred_lft",
         "600", "nodad"},
        {"-6", "route", "add", "2001:db8:8::/48", "dev", link, "proto", "ra"},
    };
    std::string why;
    for (const auto& args : by_hand)
        ASSERT_TRUE(c.ip(args, &why)) << why;
    const std::string expected = ipv6_configuration(c, link);
    for (const auto& args : given_again)
        ASSERT_TRUE(c.ip(args, &why)) << why;
    ASSERT_NE(expected.find("2001:db8:1::2/64"), std::string::npos) << expected;

    EXPECT_EQ(c.in([&] { return sw.switch_off(link); }), 0);
    EXPECT_EQ(sysctl(link), "1\n");
    EXPECT_EQ(ipv6_configuration(c, link), "");
    // The records are the namespace's own: one for the link, one for each
    // address and route put back (the lifetimed address and the route of
    // router advertisements have none).
    const std::string records = c.run({"ip", "-6", "rule", "show", "priority", "2663"}).out;
    EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 9) << records;

    test_log::LogMark mark;
    EXPECT_EQ(c.in([&] { return sw.restore(); }), 1);
    EXPECT_EQ(sysctl(link), "0\n");
    EXPECT_EQ(ipv6_configuration(c, link), expected) << mark.since();
    EXPECT_TRUE(mark.has("ipv6 address 2001:db8:1::2/64 put back on vc0")) << mark.since();
    EXPECT_TRUE(mark.has("ipv6 route ::/0 put back on vc0")) << mark.since();
    EXPECT_EQ(c.run({"ip", "-6", "rule", "show", "priority", "2663"}).out, "");
    EXPECT_EQ(c.run({"ip", "-4", "rule", "show", "priority", "2663"}).out, "");
    // Nothing recorded any more: a second restore adds nothing.
    EXPECT_EQ(c.in([&] { return sw.restore(); }), 0);
    EXPECT_EQ(ipv6_configuration(c, link), expected);
    std::filesystem::remove_all(dir);
}

// A link whose IPv6 the engine switched off is renamed before the restore
// (after a crash), and a new link takes its old name: the restore switches
// IPv6 back on and puts the address and route back on the renamed link, the
// one it recorded, and leaves the newcomer as it is. A record of the form
// made before the link's index was kept (no mark: an upgrade after a crash)
// is still followed by its name.
TEST_F(LocalNetworkLab, Ipv6RecordsFollowTheLinkThroughARename) {
    const std::string dir = test_tmp::make_folder("ipv6-rename");
    ASSERT_FALSE(dir.empty());
    engine::Ipv6Switch sw(dir + "/ipv6_off");
    auto& c = lab().client();
    struct Case {
        const char* what;
        bool old_record;  // the link's record replaced by one without its index
    };
    for (const Case& k : {Case{"renamed", false}, Case{"recorded by name", true}}) {
        SCOPED_TRACE(k.what);
        std::string why;
        ASSERT_TRUE(c.ip({"link", "add", "dm9", "type", "veth", "peer", "name", "dm9p"}, &why))
            << why;
        for (const char* l : {"dm9", "dm9p"})
            ASSERT_TRUE(c.ip({"link", "set", l, "up"}, &why)) << why;
        ASSERT_TRUE(c.ip({"-6", "addr", "add", "2001:db8:9::2/64", "dev", "dm9", "nodad"}, &why))
            << why;
        ASSERT_TRUE(c.ip(
            {"-6", "route", "add", "2001:db8:99::/48", "via", "2001:db8:9::1", "dev", "dm9"}, &why))
            << why;
        const auto configured = [&](const std::string& link) {
            const std::string a = c.run({"ip", "-6", "addr", "show", "dev", link}).out;
            const std::string r = c.run({"ip", "-6", "route", "show", "dev", link}).out;
            return a.find("2001:db8:9::2/64") != std::string::npos &&
                   r.find("2001:db8:99::/48 via 2001:db8:9::1") != std::string::npos;
        };
        ASSERT_TRUE(configured("dm9"));
        ASSERT_EQ(c.in([&] { return sw.switch_off("dm9"); }), 0);
        ASSERT_EQ(sysctl("dm9"), "1\n");
        ASSERT_FALSE(configured("dm9"));

        std::string renamed = "dm9";
        if (k.old_record) {
            ASSERT_TRUE(c.ip({"-4", "rule", "del", "priority", "2663"}, &why)) << why;
            ASSERT_TRUE(c.ip(
                {"-4", "rule", "add", "priority", "2663", "iif", "dm9", "nop", "protocol", "211"},
                &why))
                << why;
        } else {
            renamed = "dm9r";
            ASSERT_TRUE(c.ip({"link", "set", "dm9", "down"}, &why)) << why;
            ASSERT_TRUE(c.ip({"link", "set", "dm9", "name", renamed}, &why)) << why;
            ASSERT_TRUE(c.ip({"link", "set", renamed, "up"}, &why)) << why;
            // The newcomer under the old name, its IPv6 off by its own user.
            ASSERT_TRUE(c.ip({"link", "add", "dm9", "type", "veth", "peer", "name", "dm9q"}, &why))
                << why;
            ASSERT_EQ(
                c.run({"sh", "-c", "echo 1 > /proc/sys/net/ipv6/conf/dm9/disable_ipv6"}).status, 0);
        }

        test_log::LogMark mark;
        EXPECT_EQ(c.in([&] { return sw.restore(); }), 1) << mark.since();
        EXPECT_EQ(sysctl(renamed), "0\n");
        EXPECT_TRUE(configured(renamed)) << mark.since();
        if (!k.old_record) {
            EXPECT_EQ(sysctl("dm9"), "1\n");
            EXPECT_FALSE(configured("dm9"));
            EXPECT_TRUE(mark.has("ipv6 record of dm9 names link")) << mark.since();
            EXPECT_TRUE(mark.has("ipv6 address 2001:db8:9::2/64 put back on dm9r")) << mark.since();
        }
        EXPECT_EQ(c.run({"ip", "-6", "rule", "show", "priority", "2663"}).out, "");
        EXPECT_EQ(c.run({"ip", "-4", "rule", "show", "priority", "2663"}).out, "");
        c.ip({"link", "del", renamed});
        c.ip({"link", "del", "dm9"});
    }
    std::filesystem::remove_all(dir);
}

TEST_F(LocalNetworkLab, JournalOfAnElevatedEngineStaysTheUsersOwn) {
    // An engine elevated through pkexec (root, PKEXEC_UID of the user) records
    // the switch; the user's next engine, not root, must be able to read and
    // rewrite the journal to switch IPv6 back on.
    const std::string dir = test_tmp::make_folder("ipv6-owner");
    ASSERT_FALSE(dir.empty());
    ASSERT_EQ(chown(dir.c_str(), 65534, 65534), 0);
    const std::string journal = dir + "/state/ipv6_off";
    setenv("PKEXEC_UID", "65534", 1);
    engine::Ipv6Switch elevated(journal);
    const int off = lab().client().in([&] { return elevated.switch_off(vlab::kClientLink); });
    unsetenv("PKEXEC_UID");
    ASSERT_EQ(off, 0);
    struct stat st {};
    ASSERT_EQ(stat(journal.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    ASSERT_EQ(stat((dir + "/state").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);

    const int ns = lab().client().fd();
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (setns(ns, CLONE_NEWNET) != 0)
            _exit(90);
        prctl(PR_SET_KEEPCAPS, 1, 0, 0, 0);
        if (setresgid(65534, 65534, 65534) != 0 || setresuid(65534, 65534, 65534) != 0)
            _exit(91);
        __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
        __user_cap_data_struct data[2] = {};
        data[0].permitted = data[0].effective = (1u << CAP_NET_ADMIN) | (1u << CAP_NET_RAW);
        if (syscall(SYS_capset, &header, data) != 0)
            _exit(92);
        engine::Ipv6Switch user(journal);
        _exit(user.restore() == 1 ? 0 : 93);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(sysctl(vlab::kClientLink), "0\n");
    EXPECT_FALSE(std::filesystem::exists(journal));
    std::filesystem::remove_all(dir);
}

}  // namespace
