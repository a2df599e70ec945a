// The machine's identity (`device_id` of every service request): SHA-256 of
// the processor brand string and the hardware texts (board serial, MAC
// addresses of physical interfaces, disk serials) read from sysfs, made once
// and kept as "midv2" under "Software\vestorila" in the machine registry
// store, or in the per-user store when the machine store is not writable.
#pragma once

#include <cstdint>
#include <string>

#include "platform/registry.h"

namespace core {

inline constexpr const char* kMachineIdKey = "Software\\vestorila";
inline constexpr const char* kMachineIdValue = "midv2";
inline constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005);

class MachineIdMgr {
public:
    static MachineIdMgr& instance();

    // sys_root: where "class/dmi/id", "class/net" and "block" are ("/sys");
    // the stores: registry files (plat::machine_registry_file() and
    // plat::user_registry_file() when empty).
    explicit MachineIdMgr(std::string sys_root = "/sys", std::string machine_store = "",
                          std::string user_store = "");

    // The stored identity when it has the identity's form (64 lowercase hex
    // digits), else a new one, stored now. A stored value of another form is
    // replaced; a per-user store that does not open (garbage, a folder, no
    // permission) is set aside as "<file>.bad-<time>-<pid>" and made afresh.
    // Never empty: where no store can be written the new identity serves
    // this run (logged).
    std::string get_machine_id();

    // 0 when a value was taken, kEFail when none.
    std::int32_t get_base_board_serial(std::u16string& out) const;
    std::int32_t get_mac_address(std::u16string& out) const;
    std::int32_t get_disk_serial(std::u16string& out) const;
    static bool is_virtual_adapter(const std::string& name);

    // The processor's brand string (CPUID 0x80000002-4 up to the first NUL);
    // "" where the processor has none.
    static std::string cpu_brand_string();

private:
    std::string sys_root_;
    std::string machine_store_;
    std::string user_store_;
};

// 64 lowercase hexadecimal digits: the form of every identity made here.
bool is_machine_id_form(const std::string& id);

// The REG_SZ value name of key as text without its final NUL; 0, or -1 when
// the key is not open, the value is missing, or it is not REG_SZ.
int reg_query_string(const plat::RegKey& key, const std::string& name, std::string& out);

}  // namespace core
