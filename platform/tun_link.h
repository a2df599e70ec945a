// Persistent TUN links tagged through their alias, as the two adapter
// installers make them (the adapter library and the TAP mode's devcon).
// Self-contained: the adapter library compiles this file into itself.
#pragma once

#include <cstdint>
#include <string>

namespace plat {

// One route-netlink link request on interface `index`, carrying the string
// attribute `attr` with `value` when attr >= 0. True when the kernel
// acknowledged it; false with errno otherwise.
bool tun_link_request(std::uint16_t type, unsigned index, int attr, const std::string& value);

// The step of create_tagged_tun that failed.
enum class TunStep { create, keep, tag, guard };

// Who may attach to a TUN link of ours (TUNSETIFF) and so read, write and
// change it: the kernel lets a process attach when its effective uid is the
// link's owner and it is in the link's group (either where set), or when it
// holds CAP_NET_ADMIN over the link's network namespace. A link with neither
// is open to every process that can open /dev/net/tun. Ours are owned by
// root and root's group: only root or a holder of the capability attaches.
constexpr unsigned kTunOwner = 0;
constexpr unsigned kTunGroup = 0;

// Sets the owner and group of the link `fd` is attached to (TUNSETOWNER,
// TUNSETGROUP). False with errno.
bool guard_tun(int fd);

// What the kernel keeps of a TUN link: owner and group (-1: none), whether it
// is persistent and how many descriptors are attached.
struct TunInfo {
    long long owner = -1;
    long long group = -1;
    bool persistent = false;
    unsigned queues = 0;
};

// The TUN details of link `index`. False with errno (ENODEV: no such link,
// EOPNOTSUPP: not a TUN link, or a kernel that does not report them).
bool tun_link_info(unsigned index, TunInfo& out);

// True when only root or a holder of CAP_NET_ADMIN may attach to the link.
inline bool tun_guarded(const TunInfo& info) {
    return info.owner == kTunOwner && info.group == kTunGroup;
}

// Creates the TUN link `name` (failing when the name is taken), gives it the
// owner and group above while the creating descriptor is its only one, makes
// it persistent and sets its alias. True with index set; false with errno and
// `failed` set. A link made but not guarded, kept or tagged is removed again.
//
// With `held`, the link is not made persistent: its descriptor (close-on-exec)
// is handed back in *held, and the link lives exactly as long as a descriptor
// of it stays open; when the process holding it dies, the kernel removes the
// link and every route through it. Its owner and group are set as well,
// where the calling user namespace can name root (never a failure).
//
// `extra_flags` are added to the link's TUNSETIFF flags (IFF_VNET_HDR, say).
bool create_tagged_tun(const std::string& name, const std::string& alias, unsigned& index,
                       TunStep& failed, int* held = nullptr, int extra_flags = 0);

}  // namespace plat
