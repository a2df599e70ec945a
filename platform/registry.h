// The program's own registry: keys and typed values kept in a text file, one
// file per store. The per-user store is $XDG_CONFIG_HOME/ves_tor_ila/registry;
// the machine store is ves_tor_ila/registry in the first folder of
// $XDG_CONFIG_DIRS (default /etc/xdg). A machine store the running user
// cannot write is opened read-only; callers then keep what they write in the
// per-user store.
//
// File format: one value per line, "key<TAB>name<TAB>type<TAB>hex of data";
// a key with no values is a line "key" alone. Key names compare ignoring
// ASCII case, as the registry does; "\" separates their parts. Writes replace
// the whole file through a synced temporary file renamed over it (mode 0600
// for the per-user store, 0644 for the machine store).
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace plat {

inline constexpr std::uint32_t kErrorInvalidData = 13;

enum RegType : std::uint32_t {
    kRegNone = 0,
    kRegSz = 1,
    kRegExpandSz = 2,
    kRegBinary = 3,
    kRegDword = 4,
};

struct RegValue {
    std::uint32_t type = kRegNone;
    std::string data;  // bytes as stored (REG_SZ: the text and its NUL)
};

std::string user_registry_file();
std::string machine_registry_file();

class RegKey {
public:
    // Opens key in the store file. With create, a missing key is made (and
    // the file's folder); with write, the key must be writable. Returns 0, or
    // kErrorFileNotFound (no such key), kErrorAccessDenied (not writable),
    // kErrorInvalidData (13: the file does not read) or another error value; the
    // per-thread last error is set to the same.
    std::uint32_t open(const std::string& store_file, const std::string& key, bool create,
                       bool write);
    bool is_open() const { return open_; }
    void close() { open_ = false; }

    // 0, or kErrorFileNotFound when the value does not exist.
    std::uint32_t query(const std::string& name, RegValue* out) const;
    // Writes the value and the whole store; 0 or an error value.
    std::uint32_t set(const std::string& name, const RegValue& value);
    // 0, kErrorFileNotFound when the value did not exist, or an error value.
    std::uint32_t remove(const std::string& name);

private:
    std::uint32_t save();

    bool open_ = false;
    bool writable_ = false;
    std::string file_;
    std::string key_;
    // lower-case key -> (key as first written, values)
    struct Key {
        std::string name;
        std::map<std::string, RegValue> values;  // value names as written
    };
    std::map<std::string, Key> keys_;
};

// A REG_SZ value from text (the stored bytes end in NUL).
RegValue reg_sz(const std::string& text);

}  // namespace plat
