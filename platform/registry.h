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
#include <vector>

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

// A read-only view of one registry file of a Wine prefix ("system.reg" holds
// HKEY_LOCAL_MACHINE, "user.reg" HKEY_CURRENT_USER). The file is outside
// input: any text parses without reading out of bounds; lines that do not
// read are skipped. Key names and texts are UTF-8 (Wine's "\x" escapes of
// UTF-16 units decoded); a key that appears only through its sub keys (Wine
// writes no line for it) is present.
class WineRegFile {
public:
    // False when the file cannot be read (the view is then empty).
    bool load(const std::string& path);
    void parse(const std::string& text);

    // Whether the prefix is 64-bit ("#arch=win64"): its 32-bit view of
    // "Software\X" is "Software\Wow6432Node\X".
    bool is_win64() const { return win64_; }
    // key as a registry path below the file's root ("\" separated); view 0
    // the 64-bit view, 1 the 32-bit view.
    std::string view_path(const std::string& key, int view) const;
    bool has_key(const std::string& key) const;
    // The names of key's direct sub keys, in the file's order.
    std::vector<std::string> sub_keys(const std::string& key) const;
    // 0, or kErrorFileNotFound when the key or value is missing.
    std::uint32_t query(const std::string& key, const std::string& name, RegValue* out) const;

private:
    struct Key {
        std::string name;
        std::map<std::string, RegValue> values;  // lower-case value name
    };
    bool win64_ = false;
    std::map<std::string, Key> keys_;  // lower-case path
    std::vector<std::string> order_;   // lower-case paths in file order
};

}  // namespace plat
