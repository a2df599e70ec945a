// devcon: the device installer of the TAP adapter mode.
//
//   devcon install DESCRIPTOR HARDWARE_ID   creates one adapter described by
//                                           the descriptor file
//   devcon remove HARDWARE_ID               removes every adapter tagged with
//                                           the hardware id (ours only)
//
// An adapter is a persistent TUN link whose alias is
// "<hardware id> <description> <link name>", owned by root and root's group
// before it is made persistent, so only root or a process holding
// CAP_NET_ADMIN over its network namespace can attach to it. Links of other
// software, TUN or not, are never touched. Exit code 0 on success, 1 on a
// failure, 2 on a usage or descriptor error.
#include <fcntl.h>
#include <linux/if_tun.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "platform/netlink.h"
#include "platform/tun_link.h"

namespace {

bool iequal(const std::string& a, const std::string& b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i];
        char y = b[i];
        if (x >= 'A' && x <= 'Z')
            x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z')
            y = static_cast<char>(y - 'A' + 'a');
        if (x != y)
            return false;
    }
    return true;
}

// The descriptor: "key=value" lines, '#' comments.
bool read_descriptor(const std::string& path, std::map<std::string, std::string>& out) {
    std::ifstream in(path);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        const std::size_t eq = line.find('=');
        if (eq == std::string::npos || eq == 0)
            return false;
        out[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return true;
}

bool valid_word(const std::string& s, std::size_t max) {
    if (s.empty() || s.size() > max)
        return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-'))
            return false;
    return true;
}

int install(const std::string& descriptor, const std::string& hardware_id) {
    std::map<std::string, std::string> d;
    if (!read_descriptor(descriptor, d)) {
        std::printf("devcon failed: cannot read descriptor %s\n", descriptor.c_str());
        return 2;
    }
    const std::string id = d["hardware_id"];
    const std::string prefix = d["name_prefix"];
    const std::string description = d["description"];
    if (!valid_word(id, 32) || !valid_word(prefix, 8) || description.empty() ||
        description.size() > 128 || description.find('\n') != std::string::npos) {
        std::printf("devcon failed: descriptor %s is not valid\n", descriptor.c_str());
        return 2;
    }
    if (id != hardware_id) {
        std::printf("devcon failed: %s does not describe %s\n", descriptor.c_str(),
                    hardware_id.c_str());
        return 2;
    }
    for (int n = 0; n < 100; ++n) {
        const std::string name = prefix + std::to_string(n);
        if (if_nametoindex(name.c_str()) != 0)
            continue;
        unsigned index = 0;
        plat::TunStep failed = plat::TunStep::create;
        if (!plat::create_tagged_tun(name, id + " " + description + " " + name, index, failed)) {
            const int e = errno;
            if (failed == plat::TunStep::create && (e == EEXIST || e == EBUSY))
                continue;  // taken since the look-up
            static const char* const kStep[] = {"create", "keep", "tag", "guard"};
            std::printf("devcon failed: %s %s: %s\n", kStep[static_cast<int>(failed)], name.c_str(),
                        std::strerror(e));
            return 1;
        }
        std::printf("Device node created. Install is complete: %s\n", name.c_str());
        return 0;
    }
    std::printf("devcon failed: no free adapter name\n");
    return 1;
}

int remove_tagged(const std::string& hardware_id) {
    std::vector<plat::LinkEntry> links;
    if (plat::list_links(links) != 0) {
        std::printf("devcon failed: cannot list the links\n");
        return 1;
    }
    int removed = 0;
    int failed = 0;
    for (const plat::LinkEntry& link : links) {
        if (link.kind != "tun")
            continue;
        const std::string tag = link.alias.substr(0, link.alias.find(' '));
        if (tag.empty() || !iequal(tag, hardware_id))
            continue;
        if (plat::tun_link_request(RTM_DELLINK, link.index, -1, std::string())) {
            std::printf("%s: Removed\n", link.name.c_str());
            ++removed;
        } else {
            std::printf("%s: Remove failed: %s\n", link.name.c_str(), std::strerror(errno));
            ++failed;
        }
    }
    std::printf("%d device(s) removed.\n", removed);
    return failed == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> args(argv + 1, argv + argc);
    if (args.size() == 3 && args[0] == "install")
        return install(args[1], args[2]);
    if (args.size() == 2 && args[0] == "remove")
        return remove_tagged(args[1]);
    std::printf("usage: devcon install DESCRIPTOR HARDWARE_ID | devcon remove HARDWARE_ID\n");
    return 2;
}
