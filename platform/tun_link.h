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
enum class TunStep { create, keep, tag };

// Creates the TUN link `name` (failing when the name is taken), makes it
// persistent and sets its alias. True with index set; false with errno and
// `failed` set. A link made but not kept or tagged is removed again.
//
// With `held`, the link is not made persistent: its descriptor (close-on-exec)
// is handed back in *held, and the link lives exactly as long as a descriptor
// of it stays open; when the process holding it dies, the kernel removes the
// link and every route through it.
//
// `extra_flags` are added to the link's TUNSETIFF flags (IFF_VNET_HDR, say).
bool create_tagged_tun(const std::string& name, const std::string& alias, unsigned& index,
                       TunStep& failed, int* held = nullptr, int extra_flags = 0);

}  // namespace plat
