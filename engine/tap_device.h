// The TAP adapter layer: the adapter's spec text, the look-up of its device
// through read-only key views over the link table (the TUN links and aliases
// that sysfs shows, read over rtnetlink), and the device itself (a
// persistent TUN link tagged as ours, attached through /dev/net/tun) with
// its three control codes.
#pragma once

#include <cstdint>
#include <string>

// Control codes understood by tap_device_io_control.
constexpr std::uint32_t kTapIoctlConfigTun = 0x220028;
constexpr std::uint32_t kTapIoctlGetMtu = 0x22000C;
constexpr std::uint32_t kTapIoctlSetMediaStatus = 0x220018;

// Splits "a:b:c:d:rest" into five newly allocated texts (the fifth holds
// every further ':'); false (nothing left allocated) with fewer than four ':'.
bool split_tap_spec(const char* spec, char** out1, char** out2, char** out3, char** out4,
                    char** out5);

// Parses the spec text: component id and connection name (texts the caller
// frees with free()) and 12 address bytes (local address, remote network,
// remote netmask, network order). False (nothing allocated) on any failure.
bool parse_tap_spec(const char* spec, char** component_id, char** connection_name,
                    std::uint8_t (&addresses)[12]);

// Finds the device whose component id and connection name are exactly these
// and writes its path "\\.\Global\<instance id>.tap". False when none, or
// when a key path or the device path does not fit 256 characters.
bool find_tap_adapter(const char* component_id, const char* connection_name,
                      char (&device_path)[256]);

// The read-only key views: the instance ids of the class key in enumeration
// order, and one value of a subkey. False when missing.
bool tap_class_subkeys(std::string* names, std::size_t capacity, std::size_t& count);
bool tap_read_value(const std::string& key_path, const std::string& value, std::string& out);

// Opens an existing device by its path for reading and writing (not shared:
// a device already attached fails). The descriptor, or -1 with the last error.
int tap_open_device(const char* device_path);

// True when only root or a process holding CAP_NET_ADMIN over the network
// namespace may attach to the adapter `name` (its owner and group are
// root's: see plat::kTunOwner). False when any user may, or when it cannot
// be told.
bool tap_adapter_guarded(const std::string& name);

// True when fd is still attached to the device of that path in the calling
// thread's network namespace.
bool tap_device_attached(int fd, const char* device_path);

// One control code on the opened device, the buffer used for input and
// output; *returned gets the bytes written back. False with the last error.
//   kTapIoctlConfigTun: 12 address bytes; the local address must lie in the
//     remote network (a contiguous mask); the address is put on the link.
//   kTapIoctlGetMtu: 4 bytes out, the link's MTU.
//   kTapIoctlSetMediaStatus: 4 bytes in; non-zero brings the link up with the
//     carrier on, 0 turns the carrier off.
bool tap_device_io_control(int fd, std::uint32_t code, void* buffer, std::uint32_t length,
                           std::uint32_t* returned);
