/*
 * Keeps a small registry of keys and typed values in a text file, and reads Wine's registry files.
 * RegKey::open reads the whole store into keys_, indexed by lower-cased key name, checks the
 * rights asked for and creates the key when asked. query answers from that copy; set and remove
 * change it, rewrite the whole file through save, and undo the change in memory when the write
 * fails. WineRegFile::load and parse turn a Wine registry text into keys and values, decoding its
 * escaped UTF-16 texts into UTF-8 and keeping keys in the order first met for sub_keys; view_path
 * maps a key into the 32-bit view.
 */
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "platform/folders.h"
#include "platform/win_errors.h"

namespace plat {
namespace {

// Appended to both the user and the machine configuration folder, so both stores share the same
// relative name.
constexpr const char* kStoreName = "ves_tor_ila/registry";

// Only A to Z are folded, so key names match without regard to case for ASCII letters alone; bytes
// of UTF-8 names stay as they are.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// "a/b/c" gives "a/b" and a name without '/' gives "."; "/x" gives an empty string, which
// make_folders refuses.
std::string folder_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// Each prefix that ends before a slash is created in turn, then the whole path:
// "/home/u/.config/v" creates "/home", "/home/u" and so on. Starting the search at pos + 1 skips
// the leading slash, so the first part is never empty. EEXIST is accepted at every step, which is
// also returned for a non-folder, so the final stat checks that the path really is a directory.
bool make_folders(const std::string& folder) {
    if (folder.empty())
        return false;
    std::string part;
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = folder.find('/', pos + 1);
        part = folder.substr(0, pos);
        if (part.empty())
            continue;
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    struct stat st {};
    return stat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Two lower-case digits per byte, high nibble first: a byte 0x3f becomes "3f", and an empty string
// gives empty text.
std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

int nibble(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// An odd length or any character that is not a hexadecimal digit fails; *out may then hold the
// bytes decoded before the bad pair.
bool unhex(const std::string& text, std::string* out) {
    if (text.size() % 2 != 0)
        return false;
    out->clear();
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = nibble(text[i]), lo = nibble(text[i + 1]);
        if (hi < 0 || lo < 0)
            return false;
        *out += static_cast<char>(hi * 16 + lo);
    }
    return true;
}

// Tab separates fields and newline separates records in the store, so a key or value name
// containing either, or CR or NUL, would corrupt the file and is refused.
bool plain_text(const std::string& s) {
    for (char c : s)
        if (c == '\t' || c == '\n' || c == '\r' || c == '\0')
            return false;
    return true;
}

}  // namespace

// Empty when no configuration folder is known, which open then rejects because the path is not
// absolute.
std::string user_registry_file() {
    const std::string base = user_config_home();
    return base.empty() ? std::string() : base + "/" + kStoreName;
}

// Takes the first entry of XDG_CONFIG_DIRS and drops trailing slashes: "/etc/xdg/:/usr/etc" gives
// "/etc/xdg". An unset or empty variable, or a relative first entry, falls back to "/etc/xdg".
std::string machine_registry_file() {
    const char* dirs = getenv("XDG_CONFIG_DIRS");
    std::string first = dirs ? std::string(dirs) : std::string();
    first = first.substr(0, first.find(':'));
    if (first.empty() || first.front() != '/')
        first = "/etc/xdg";
    while (first.size() > 1 && first.back() == '/')
        first.pop_back();
    return first + "/" + kStoreName;
}

// The text is stored with its terminating NUL, the same layout parse gives string values.
RegValue reg_sz(const std::string& text) {
    RegValue v;
    v.type = kRegSz;
    v.data = text;
    v.data += '\0';
    return v;
}

// The state is reset first, so a failed open leaves the handle closed. Each line of the store is
// either a bare key name (a key without values) or "key, value name, decimal type, hexadecimal
// data" separated by tabs; any other shape rejects the whole file as invalid data.
std::uint32_t RegKey::open(const std::string& store_file, const std::string& key, bool create,
                           bool write) {
    open_ = false;
    writable_ = false;
    keys_.clear();
    file_ = store_file;
    key_ = lower(key);
    auto fail = [](std::uint32_t code) {
        set_last_error(code);
        return code;
    };
    if (store_file.empty() || store_file.front() != '/' || key.empty() || !plain_text(key))
        return fail(kErrorInvalidParameter);

    struct stat st {};
    // A missing file or folder (ENOENT, ENOTDIR) counts as an empty store; any other stat failure
    // is reported, EACCES as access denied.
    const bool present = stat(store_file.c_str(), &st) == 0;
    if (!present && errno != ENOENT && errno != ENOTDIR)
        return fail(errno == EACCES ? kErrorAccessDenied : kErrorFileNotFound);
    std::ifstream in;
    if (present) {
        in.open(store_file, std::ios::binary);
        // Something that is not a regular file is refused even when it could be opened.
        if (!in || !S_ISREG(st.st_mode))
            return fail(kErrorAccessDenied);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty())
                continue;
            std::vector<std::string> parts;
            std::size_t start = 0;
            // Splits at every tab: "K\tv\t1\t00" gives four parts and "K" one; an empty field
            // between two tabs still counts.
            for (;;) {
                const std::size_t tab = line.find('\t', start);
                parts.push_back(line.substr(start, tab - start));
                if (tab == std::string::npos)
                    break;
                start = tab + 1;
            }
            if (parts[0].empty() || (parts.size() != 1 && parts.size() != 4))
                return fail(kErrorInvalidData);
            // Records of one key may differ in case; the first spelling met is kept as the key's
            // name.
            Key& k = keys_[lower(parts[0])];
            if (k.name.empty())
                k.name = parts[0];
            if (parts.size() == 4) {
                RegValue v;
                char* end = nullptr;
                errno = 0;
                const unsigned long type = std::strtoul(parts[2].c_str(), &end, 10);
                // The type must be a decimal number that fits in 32 bits and the data must decode
                // as hexadecimal, else the whole file is invalid.
                if (parts[2].empty() || *end != '\0' || errno != 0 || type > 0xffffffffUL ||
                    !unhex(parts[3], &v.data))
                    return fail(kErrorInvalidData);
                v.type = static_cast<std::uint32_t>(type);
                // Value names are kept as written and looked up exactly, unlike key names; a
                // repeated value name keeps its last record.
                k.values[parts[1]] = std::move(v);
            }
        }
    }

    const bool exists = keys_.count(key_) != 0;
    if (!exists && !create)
        return fail(kErrorFileNotFound);
    // Writing needs a writable folder for the temporary file and the rename, creating the folder
    // only when create is asked, and, when the file already exists, write access to it.
    if (write || create) {
        const std::string folder = folder_of(store_file);
        const bool can_write =
            (access(folder.c_str(), W_OK) == 0 ||
             (create && make_folders(folder) && access(folder.c_str(), W_OK) == 0)) &&
            (access(store_file.c_str(), F_OK) != 0 || access(store_file.c_str(), W_OK) == 0);
        if (!can_write)
            return fail(kErrorAccessDenied);
        writable_ = true;
    }
    // A new key is written out at once, so it persists even without values; if that fails keys_ is
    // emptied and open_ stays false.
    if (!exists) {
        keys_[key_].name = key;
        const std::uint32_t rc = save();
        if (rc != 0) {
            keys_.clear();
            return fail(rc);
        }
    }
    open_ = true;
    set_last_error(0);
    return 0;
}

// Value names are compared exactly, so "Path" and "path" are different values.
std::uint32_t RegKey::query(const std::string& name, RegValue* out) const {
    if (!open_)
        return kErrorInvalidHandle;
    const auto k = keys_.find(key_);
    if (k == keys_.end())
        return kErrorFileNotFound;
    const auto v = k->second.values.find(name);
    if (v == k->second.values.end())
        return kErrorFileNotFound;
    *out = v->second;
    return 0;
}

std::uint32_t RegKey::set(const std::string& name, const RegValue& value) {
    if (!open_)
        return kErrorInvalidHandle;
    if (!writable_)
        return kErrorAccessDenied;
    if (!plain_text(name))
        return kErrorInvalidParameter;
    // The previous value, or its absence, is kept so that the memory copy still matches the file
    // when save fails.
    Key& k = keys_[key_];
    const auto old = k.values.find(name);
    const bool had = old != k.values.end();
    const RegValue before = had ? old->second : RegValue();
    k.values[name] = value;
    const std::uint32_t rc = save();
    if (rc != 0) {
        if (had)
            k.values[name] = before;
        else
            k.values.erase(name);
    }
    return rc;
}

std::uint32_t RegKey::remove(const std::string& name) {
    if (!open_)
        return kErrorInvalidHandle;
    if (!writable_)
        return kErrorAccessDenied;
    // As in set, the removed value is put back when the file cannot be rewritten.
    Key& k = keys_[key_];
    const auto v = k.values.find(name);
    if (v == k.values.end())
        return kErrorFileNotFound;
    const RegValue before = v->second;
    k.values.erase(v);
    const std::uint32_t rc = save();
    if (rc != 0)
        k.values[name] = before;
    return rc;
}

// The file is rebuilt from keys_, everything read at open plus this handle's changes, and replaces
// the old file whole.
std::uint32_t RegKey::save() {
    std::string text;
    for (const auto& [lk, k] : keys_) {
        // A key without values gets a bare line so it is still there after the next load.
        if (k.values.empty())
            text += k.name + "\n";
        for (const auto& [name, v] : k.values)
            text +=
                k.name + "\t" + name + "\t" + std::to_string(v.type) + "\t" + hex(v.data) + "\n";
    }
    // The temporary file sits in the same folder with the pid in its name, so rename replaces the
    // store within one filesystem and two processes do not share a temporary file.
    const std::string tmp = file_ + ".tmp" + std::to_string(getpid());
    // The user's own store is created readable by its owner alone (0600); any other store gets
    // 0644.
    const mode_t mode = file_ == user_registry_file() ? 0600 : 0644;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0)
        return set_last_error_from_errno();
    std::size_t done = 0;
    bool ok = true;
    // Partial writes continue from where they stopped and EINTR is retried; a write of zero bytes
    // ends the loop as a failure.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += static_cast<std::size_t>(n);
    }
    // fsync runs before the rename, so the new contents are on disk before they replace the old
    // file.
    ok = ok && fsync(fd) == 0;
    // The errno of a failed write or fsync is saved because close may overwrite it, and it is
    // restored when close itself succeeded.
    const int saved = errno;
    ok = (::close(fd) == 0) && ok;
    // On any failure the temporary file is removed and the old store is left unchanged; a failure
    // that left errno at 0 is reported as access denied.
    if (!ok || rename(tmp.c_str(), file_.c_str()) != 0) {
        if (ok)
            errno = saved;
        const std::uint32_t rc = set_last_error_from_errno();
        unlink(tmp.c_str());
        return rc == 0 ? kErrorAccessDenied : rc;
    }
    return 0;
}

}  // namespace plat

namespace plat {
namespace {

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// Standard UTF-8 encoding by range: 0x41 stays one byte, 0xE9 becomes C3 A9, and 0x1F600 takes
// four bytes.
void append_utf8(std::uint32_t cp, std::string* out) {
    if (cp < 0x80) {
        *out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out += static_cast<char>(0xc0 | (cp >> 6));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else if (cp < 0x10000) {
        *out += static_cast<char>(0xe0 | (cp >> 12));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    } else {
        *out += static_cast<char>(0xf0 | (cp >> 18));
        *out += static_cast<char>(0x80 | ((cp >> 12) & 0x3f));
        *out += static_cast<char>(0x80 | ((cp >> 6) & 0x3f));
        *out += static_cast<char>(0x80 | (cp & 0x3f));
    }
}

// Wine writes its UTF-16 texts (key names and values) with escapes:
// "\xHHHH" (1 to 4 hexadecimal digits) for every unit above 127, a pair of
// them for a character beyond U+FFFF; C escapes (\a \b \t \n \v \f \r \e)
// and octal ones (1 to 3 digits) for other control units; "\" before the
// backslash and before the text's own delimiters. Reads from s[i] up to the
// first unescaped `end`, decoding into UTF-8; i ends after `end`. False when
// the text ends first. A lone surrogate becomes U+FFFD.
bool read_escaped(const std::string& s, std::size_t& i, char end, std::string* out) {
    out->clear();
    std::uint32_t high = 0;  // a high surrogate waiting for its pair
    // A high surrogate that is not directly followed by a low one is written as U+FFFD before
    // anything else is output.
    auto settle = [&] {
        if (high != 0)
            append_utf8(0xfffd, out);
        high = 0;
    };
    auto put = [&](std::uint32_t unit) {
        // A surrogate pair joins into one code point: D83D then DE00 gives 0x10000 + (0x3D << 10)
        // + 0x200 = 0x1F600.
        if (high != 0 && unit >= 0xdc00 && unit <= 0xdfff) {
            append_utf8(0x10000 + ((high - 0xd800) << 10) + (unit - 0xdc00), out);
            high = 0;
            return;
        }
        settle();
        if (unit >= 0xd800 && unit <= 0xdbff)
            high = unit;
        else if (unit >= 0xdc00 && unit <= 0xdfff)
            append_utf8(0xfffd, out);
        else
            append_utf8(unit, out);
    };
    while (i < s.size()) {
        const char c = s[i++];
        if (c == end) {
            settle();
            return true;
        }
        if (c != '\\') {
            settle();
            *out += c;  // as written (UTF-8 of a file not written by Wine stays)
            continue;
        }
        // A backslash as the last character means the text ended inside an escape.
        if (i >= s.size())
            return false;
        const char e = s[i++];
        switch (e) {
            case 'a':
                put('\a');
                break;
            case 'b':
                put('\b');
                break;
            case 't':
                put('\t');
                break;
            case 'n':
                put('\n');
                break;
            case 'v':
                put('\v');
                break;
            case 'f':
                put('\f');
                break;
            case 'r':
                put('\r');
                break;
            case 'e':
                put(0x1b);
                break;
            case 'x': {
                std::uint32_t v = 0;
                int n = 0;
                // At most four hexadecimal digits are read, so "\x00e9z" gives U+00E9 followed by
                // 'z'; "\x" with no digit after it stands for 'x'.
                while (n < 4 && i < s.size() && std::isxdigit(static_cast<unsigned char>(s[i]))) {
                    v = v * 16 + static_cast<std::uint32_t>(nibble(s[i++]));
                    ++n;
                }
                put(n == 0 ? 'x' : v);
                break;
            }
            default:
                if (e >= '0' && e <= '7') {
                    std::uint32_t v = static_cast<std::uint32_t>(e - '0');
                    // At most three octal digits are read: "\033" gives 27, the escape character.
                    for (int n = 1; n < 3 && i < s.size() && s[i] >= '0' && s[i] <= '7'; ++n)
                        v = v * 8 + static_cast<std::uint32_t>(s[i++] - '0');
                    put(v);
                } else {
                    settle();
                    *out += e;  // \\ \" \] and anything else as itself
                }
        }
    }
    return false;
}

// A quoted text starting at s[i] == '"'; i ends after the closing quote.
bool read_quoted(const std::string& s, std::size_t& i, std::string* out) {
    if (i >= s.size() || s[i] != '"')
        return false;
    ++i;
    return read_escaped(s, i, '"', out);
}

}  // namespace

// False only when the file cannot be opened; parse itself never fails, and lines it cannot read
// are skipped.
bool WineRegFile::load(const std::string& path) {
    keys_.clear();
    order_.clear();
    win64_ = false;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream text;
    text << in.rdbuf();
    parse(text.str());
    return true;
}

void WineRegFile::parse(const std::string& text) {
    keys_.clear();
    order_.clear();
    win64_ = false;
    Key* current = nullptr;
    std::size_t pos = 0;
    std::string pending;  // a value line continued with a final "\"
    while (pos < text.size()) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(pos, end - pos);
        pos = end + 1;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        // A continued hex line is joined with the next one after that line's leading blanks are
        // dropped: "hex:01,02,\" then "  03" becomes "hex:01,02,03".
        if (!pending.empty()) {
            std::size_t lead = line.find_first_not_of(" \t");
            line = pending + (lead == std::string::npos ? std::string() : line.substr(lead));
            pending.clear();
        }
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '#') {
            // Only this exact line marks a 64-bit file, which is what lets view_path add
            // Wow6432Node.
            if (line == "#arch=win64")
                win64_ = true;
            continue;
        }
        if (line[0] == '[') {
            // [Key\\Path] timestamp
            std::string name;
            std::size_t i = 1;
            // current is cleared before the name is read, so values after an unreadable header are
            // skipped rather than added to the previous key.
            current = nullptr;
            if (!read_escaped(line, i, ']', &name) || name.empty())
                continue;
            // Wine writes no line for a key that holds sub keys only: every
            // key above a written one exists too.
            for (std::size_t sep = name.find('\\'); sep != std::string::npos;
                 sep = name.find('\\', sep + 1)) {
                // A leading backslash would give an empty parent name, so it is skipped.
                if (sep == 0)
                    continue;
                const std::string above = name.substr(0, sep);
                // try_emplace keeps the first spelling and position of a key that is met again
                // later.
                auto [it, fresh] = keys_.try_emplace(lower_ascii(above));
                if (fresh) {
                    it->second.name = above;
                    order_.push_back(it->first);
                }
            }
            const std::string lk = lower_ascii(name);
            auto [it, fresh] = keys_.try_emplace(lk);
            if (fresh) {
                it->second.name = name;
                order_.push_back(lk);
            }
            current = &it->second;
            continue;
        }
        if (current == nullptr)
            continue;
        // Only a line holding "=hex" and ending in a backslash is continued on the next line.
        if (line.back() == '\\' && line.find("=hex") != std::string::npos) {
            line.pop_back();
            pending = line;
            continue;
        }
        std::string name;
        std::size_t i = 0;
        // "@" names the key's default value, stored under an empty name.
        if (line[0] == '@') {
            i = 1;
        } else if (!read_quoted(line, i, &name)) {
            continue;
        }
        if (i >= line.size() || line[i] != '=')
            continue;
        ++i;
        RegValue v;
        const std::string rest = line.substr(i);
        if (!rest.empty() && rest[0] == '"') {
            std::size_t j = 0;
            if (!read_quoted(rest, j, &v.data))
                continue;
            v.type = kRegSz;
        } else if (rest.rfind("str(", 0) == 0) {
            const std::size_t close = rest.find("):");
            if (close == std::string::npos)
                continue;
            const unsigned long type = std::strtoul(rest.c_str() + 4, nullptr, 16);
            std::size_t j = close + 2;
            if (!read_quoted(rest, j, &v.data))
                continue;
            v.type = type > 0xffffffffUL ? static_cast<std::uint32_t>(kRegNone)
                                         : static_cast<std::uint32_t>(type);
        } else if (rest.rfind("dword:", 0) == 0) {
            // Exactly eight hexadecimal digits, stored low byte first: "dword:00000102" gives the
            // bytes 02 01 00 00.
            const std::string digits = rest.substr(6);
            if (digits.size() != 8 ||
                digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos)
                continue;
            const unsigned long d = std::strtoul(digits.c_str(), nullptr, 16);
            for (int b = 0; b < 4; ++b)
                v.data += static_cast<char>((d >> (8 * b)) & 0xff);
            v.type = kRegDword;
        } else if (rest.rfind("hex", 0) == 0) {
            std::size_t colon = rest.find(':');
            if (colon == std::string::npos)
                continue;
            // Plain "hex:" is binary; "hex(N):" takes N in hexadecimal as the type, so
            // "hex(7):41,00" gives type 7 and the bytes 41 00.
            v.type = kRegBinary;
            if (rest.size() > 4 && rest[3] == '(')
                v.type = static_cast<std::uint32_t>(std::strtoul(rest.c_str() + 4, nullptr, 16));
            std::string bytes;
            bool ok = true;
            // Commas and spaces are skipped and every byte takes two digits; a lone final digit or
            // a character that is not a digit drops the whole value.
            for (std::size_t j = colon + 1; j < rest.size() && ok;) {
                if (rest[j] == ',' || rest[j] == ' ') {
                    ++j;
                    continue;
                }
                if (j + 1 >= rest.size()) {
                    ok = false;
                    break;
                }
                const int hi = nibble(rest[j]), lo = nibble(rest[j + 1]);
                ok = hi >= 0 && lo >= 0;
                if (ok)
                    bytes += static_cast<char>(hi * 16 + lo);
                j += 2;
            }
            if (!ok)
                continue;
            v.data = std::move(bytes);
        } else {
            continue;
        }
        // String and expandable-string data gets a terminating NUL however it was written,
        // matching reg_sz.
        if (v.type == kRegSz || v.type == kRegExpandSz)
            v.data += '\0';
        // Value names are lower-cased so query matches them without regard to case; a repeated
        // name keeps its last value.
        current->values[lower_ascii(name)] = std::move(v);
    }
}

// With view 1 in a 64-bit file, "Software\Foo" becomes "Software\Wow6432Node\Foo"; keys already
// under Wow6432Node and keys outside Software are returned unchanged. substr(0, 9) keeps the
// caller's spelling of "Software\".
std::string WineRegFile::view_path(const std::string& key, int view) const {
    if (view != 1 || !win64_)
        return key;
    const std::string lk = lower_ascii(key);
    if (lk.rfind("software\\", 0) == 0 && lk.rfind("software\\wow6432node", 0) != 0)
        return key.substr(0, 9) + "Wow6432Node\\" + key.substr(9);
    return key;
}

bool WineRegFile::has_key(const std::string& key) const {
    return keys_.count(lower_ascii(key)) != 0;
}

// Only direct children are listed, in the order they were first met and spelled as first seen:
// under "Software", "software\a" gives "a" while "software\a\b" is skipped. Parent keys that parse
// added without a line of their own are included.
std::vector<std::string> WineRegFile::sub_keys(const std::string& key) const {
    const std::string prefix = lower_ascii(key) + "\\";
    std::vector<std::string> names;
    for (const std::string& lk : order_) {
        if (lk.size() <= prefix.size() || lk.compare(0, prefix.size(), prefix) != 0 ||
            lk.find('\\', prefix.size()) != std::string::npos)
            continue;
        names.push_back(keys_.at(lk).name.substr(prefix.size()));
    }
    return names;
}

// Both the key and the value name are matched without regard to ASCII case, since parse stored
// both lower-cased.
std::uint32_t WineRegFile::query(const std::string& key, const std::string& name,
                                 RegValue* out) const {
    const auto k = keys_.find(lower_ascii(key));
    if (k == keys_.end())
        return kErrorFileNotFound;
    const auto v = k->second.values.find(lower_ascii(name));
    if (v == k->second.values.end())
        return kErrorFileNotFound;
    *out = v->second;
    return 0;
}

}  // namespace plat
