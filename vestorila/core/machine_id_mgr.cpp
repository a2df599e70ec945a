#include "vestorila/core/machine_id_mgr.h"

#include <dirent.h>
#include <openssl/sha.h>
#include <sys/stat.h>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fstream>
#include <random>
#include <sstream>
#include <vector>

#include "platform/win_errors.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/util_log.h"

namespace core {
namespace {

// The file's first line without surrounding blanks; "" when unreadable.
std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::string();
    std::string line;
    std::getline(in, line);
    const auto blank = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\r' || c == 0; };
    while (!line.empty() && blank(static_cast<unsigned char>(line.back())))
        line.pop_back();
    std::size_t i = 0;
    while (i < line.size() && blank(static_cast<unsigned char>(line[i])))
        ++i;
    return line.substr(i);
}

std::vector<std::string> entries(const std::string& folder) {
    std::vector<std::string> names;
    DIR* d = opendir(folder.c_str());
    if (d == nullptr)
        return names;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
            names.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(names.begin(), names.end());
    return names;
}

bool exists(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0;
}

std::u16string u16(const std::string& ascii) {
    return std::u16string(ascii.begin(), ascii.end());
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : digest) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

// Printable ASCII only: sysfs texts are ASCII, anything else is noise.
std::string printable(const std::string& s) {
    std::string out;
    for (unsigned char c : s)
        if (c >= 0x20 && c < 0x7f)
            out += static_cast<char>(c);
    return out;
}

}  // namespace

MachineIdMgr& MachineIdMgr::instance() {
    static MachineIdMgr* mgr = new MachineIdMgr();
    return *mgr;
}

MachineIdMgr::MachineIdMgr(std::string sys_root, std::string machine_store, std::string user_store)
    : sys_root_(std::move(sys_root)),
      machine_store_(std::move(machine_store)),
      user_store_(std::move(user_store)) {}

int reg_query_string(const plat::RegKey& key, const std::string& name, std::string& out) {
    if (!key.is_open())
        return -1;
    plat::RegValue v;
    const std::uint32_t rc = key.query(name, &v);
    if (rc != 0) {
        plat::set_last_error(rc);
        return -1;
    }
    if (v.type != plat::kRegSz) {
        plat::set_last_error(plat::kErrorInvalidData);
        return -1;
    }
    out = v.data;
    if (!out.empty() && out.back() == '\0')
        out.pop_back();
    return 0;
}

bool is_machine_id_form(const std::string& id) {
    return id.size() == 64 && id.find_first_not_of("0123456789abcdef") == std::string::npos;
}

namespace {

// Moves a store that cannot be read out of the way under a name with the
// time, so that a fresh one can take its place. True when it was moved.
bool set_store_aside(const std::string& file) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    char stamp[32] = {};
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const std::string aside = file + ".bad-" + stamp + "-" + std::to_string(getpid());
    if (std::rename(file.c_str(), aside.c_str()) != 0) {
        LOG_ERROR("the damaged store %s cannot be set aside: %s", file.c_str(),
                  std::strerror(errno));
        return false;
    }
    LOG_ERROR("the damaged store %s was set aside as %s", file.c_str(), aside.c_str());
    return true;
}

}  // namespace

std::string MachineIdMgr::get_machine_id() {
    const std::string machine_file =
        machine_store_.empty() ? plat::machine_registry_file() : machine_store_;
    const std::string user_file = user_store_.empty() ? plat::user_registry_file() : user_store_;

    // A stored identity of the right form: the machine store first, then the
    // user's. Anything else stored is damage: it is replaced, never sent.
    plat::RegValue probe;
    for (const std::string& file : {machine_file, user_file}) {
        plat::RegKey key;
        const std::uint32_t rc = key.open(file, kMachineIdKey, false, false);
        if (rc != 0) {
            struct stat st {};
            // A store that is there but does not open (garbage, a folder, no
            // permission): the user's own is set aside for a fresh one.
            if (rc != plat::kErrorFileNotFound && !file.empty() && lstat(file.c_str(), &st) == 0) {
                LOG_ERROR("获取注册表失败 error：%d", static_cast<int>(rc));
                if (file == user_file)
                    set_store_aside(file);
            }
            continue;
        }
        if (key.query(kMachineIdValue, &probe) != 0)
            continue;
        std::string id;
        if (reg_query_string(key, kMachineIdValue, id) != 0) {
            LOG_ERROR("获取注册表失败 error：%d", static_cast<int>(plat::get_last_error()));
            continue;
        }
        if (is_machine_id_form(id))
            return id;
        LOG_ERROR("the stored machine id in %s is damaged (%zu characters): made afresh",
                  file.c_str(), id.size());
    }

    std::u16string board, macs, disks;
    (void)get_base_board_serial(board);
    (void)get_mac_address(macs);
    (void)get_disk_serial(disks);
    std::string hardware = cpu_brand_string() + util::wide_to_oem(board + macs + disks);
    if (hardware.empty()) {
        std::random_device rd;
        std::uniform_int_distribution<int> digit(0, 9);
        for (int i = 0; i < 100; ++i)
            hardware += static_cast<char>('0' + digit(rd));
    }
    const std::string id = sha256_hex(hardware);

    // Where the new identity goes: the machine store when writable, else the
    // user's, so that it stays the same at the next start. Where neither can
    // be written the identity is still used for this run.
    plat::RegKey key;
    if (key.open(machine_file, kMachineIdKey, true, true) != 0 &&
        key.open(user_file, kMachineIdKey, true, true) != 0) {
        LOG_ERROR("无法打开注册表键 error：%d", static_cast<int>(plat::get_last_error()));
        return id;
    }
    const std::uint32_t rc = key.set(kMachineIdValue, plat::reg_sz(id));
    if (rc != 0)
        LOG_ERROR("设置注册表失败 error：%d", static_cast<int>(rc));
    return id;
}

std::int32_t MachineIdMgr::get_base_board_serial(std::u16string& out) const {
    const std::string serial = printable(read_text(sys_root_ + "/class/dmi/id/board_serial"));
    if (serial.empty())
        return kEFail;
    out = u16(serial);
    return 0;
}

std::int32_t MachineIdMgr::get_mac_address(std::u16string& out) const {
    bool taken = false;
    const std::string net = sys_root_ + "/class/net/";
    for (const std::string& name : entries(net)) {
        // Physical interfaces have a device behind them; bridges, tunnels,
        // veth pairs and loopback do not.
        if (!exists(net + name + "/device") || is_virtual_adapter(name))
            continue;
        std::string mac = printable(read_text(net + name + "/address"));
        if (mac.empty())
            continue;
        std::transform(mac.begin(), mac.end(), mac.begin(), ::toupper);
        out += u16(mac);
        taken = true;
    }
    return taken ? 0 : kEFail;
}

std::int32_t MachineIdMgr::get_disk_serial(std::u16string& out) const {
    bool taken = false;
    const std::string block = sys_root_ + "/block/";
    for (const std::string& name : entries(block)) {
        const std::string device = block + name + "/device/";
        std::string serial = printable(read_text(device + "serial"));
        if (serial.empty()) {
            // SCSI/SATA: the unit serial number page (4-byte header, then text).
            std::ifstream in(device + "vpd_pg80", std::ios::binary);
            std::string page((std::istreambuf_iterator<char>(in)),
                             std::istreambuf_iterator<char>());
            if (page.size() > 4)
                serial = printable(page.substr(4));
            while (!serial.empty() && serial.back() == ' ')
                serial.pop_back();
            serial.erase(0, serial.find_first_not_of(' ') == std::string::npos
                                ? serial.size()
                                : serial.find_first_not_of(' '));
        }
        if (serial.empty())
            continue;
        out += u16(serial);
        taken = true;
    }
    return taken ? 0 : kEFail;
}

bool MachineIdMgr::is_virtual_adapter(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
    for (const char* mark : {"tap", "tun", "virtual", "vmware", "virtualbox", "vpn"})
        if (lower.find(mark) != std::string::npos)
            return true;
    return false;
}

std::string MachineIdMgr::cpu_brand_string() {
#if defined(__x86_64__) || defined(__i386__)
    unsigned int max = __get_cpuid_max(0x80000000u, nullptr);
    if (max < 0x80000004u)
        return std::string();
    char brand[49] = {};
    for (unsigned int leaf = 0; leaf < 3; ++leaf) {
        unsigned int r[4] = {};
        __cpuid(0x80000002u + leaf, r[0], r[1], r[2], r[3]);
        std::memcpy(brand + leaf * 16, r, 16);
    }
    return std::string(brand, strnlen(brand, 48));
#else
    return std::string();
#endif
}

}  // namespace core
