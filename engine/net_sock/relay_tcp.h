// What an accelerated TCP flow sends to a line server's TCP relay port: the
// relay_tcp_header first (never scrambled), then the application's bytes,
// scrambled as the flow's encrypt_type says.
//
// relay_tcp_header (lengths little-endian, address and port network order):
//   0  u16 total length (14 + n + tag length)   2 u8 reserved 0
//   3  u32 destination IPv4                     7 u16 destination port
//   9  u8  encrypt_type                        10 u16 n (text length, always 0)
//   12 n bytes text   12+n u16 tag length       14+n the tag ("game+process")
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// 0: nothing scrambled; 1: only the application's first byte; 2: every byte,
// both directions.
enum encrypt_type : std::uint8_t {
    kEncryptNone = 0,
    kEncryptFirstByte = 1,
    kEncryptAll = 2,
};

inline constexpr std::size_t kRelayTcpHeaderBuffer = 2000;
inline constexpr std::size_t kRelayTcpHeaderFixed = 14;
// The longest tag a header carries; a longer one is cut to this length.
inline constexpr std::size_t kRelayTagMax = kRelayTcpHeaderBuffer - kRelayTcpHeaderFixed;

// The header for a flow to dst_ip (network order) and dst_port (host order).
std::vector<std::uint8_t> build_relay_tcp_header(std::uint32_t dst_ip, std::uint16_t dst_port,
                                                 std::uint8_t encrypt, std::string_view tag);

// XORs every byte with key, in place.
void scramble(std::uint8_t* data, std::size_t length, std::uint8_t key);

// The setting "relay_scramble_byte" (vestorila.conf, or the environment's
// VESTORILA_RELAY_SCRAMBLE_BYTE): decimal or 0x-hexadecimal, 0 to 255.
// Nothing when unset or not such a number.
std::optional<std::uint8_t> relay_scramble_byte();
// The same rule on a text (blanks around it are ignored).
std::optional<std::uint8_t> parse_scramble_byte(std::string_view text);
