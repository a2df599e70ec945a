#include "engine/dns_config.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gio/gio.h>
#include <net/if.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>

#include "engine/state_files.h"
#include "platform/folders.h"
#include "platform/owned_folder.h"
#include "platform/win_errors.h"
#include "utilities/util/program_config.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_path.h"

namespace engine {
namespace {

constexpr std::size_t kMaxResolverFile = 64 * 1024;
constexpr const char* kResolvedSocket = "/run/systemd/resolve/io.systemd.Resolve";

std::mutex g_mutex;
std::set<int> g_resolved_links;  // links given a DNS server through resolved

// Root's own folder for what an engine that is root keeps for another user.
constexpr const char* kRootStateDir = "/run/vestorila";

std::string backup_path() {
    return engine_state_dir() + "/resolv.conf.saved";
}

// An engine that is root acting for another user (pkexec) never copies
// content of that user's folder into the resolver file, a system file every
// user reads: it keeps the resolver file's text in root's own folder instead.
bool root_for_a_user() {
    return geteuid() == 0 && plat::folder_owner_uid() != 0;
}

// Root's folder (made 0700 when missing), only when root's alone; -1 with
// errno.
int open_root_dir(bool create) {
    const int dir = plat::open_owned_folder(kRootStateDir, 0, create);
    if (dir < 0)
        return -1;
    struct stat st {};
    if (fstat(dir, &st) != 0 || st.st_uid != 0 || (st.st_mode & 022) != 0) {
        close(dir);
        errno = EACCES;
        return -1;
    }
    return dir;
}

// The name of root's copy of the resolver file: by the file's device and
// inode, so that resolver files of other mount namespaces (a bind mount over
// /etc/resolv.conf) keep copies of their own. A missing file is made empty
// first with `create` (restoring it writes it empty). "" when it cannot be
// told.
std::string root_copy_name(const std::string& path, bool create) {
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        if (!create || errno != ENOENT)
            return {};
        const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0)
            return {};
        const int rc = fstat(fd, &st);
        close(fd);
        if (rc != 0)
            return {};
    }
    return "resolv.conf.saved-" + std::to_string(static_cast<unsigned long long>(st.st_dev)) + "-" +
           std::to_string(static_cast<unsigned long long>(st.st_ino));
}

// Reads the whole descriptor, at most max_size bytes; false otherwise.
bool read_all(int fd, std::string& text, std::size_t max_size) {
    text.clear();
    char buffer[4096];
    for (;;) {
        const ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return false;
        if (n == 0)
            return true;
        if (text.size() + static_cast<std::size_t>(n) > max_size)
            return false;
        text.append(buffer, static_cast<std::size_t>(n));
    }
}

bool read_file(const std::string& path, std::string& text) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream s;
    s << in.rdbuf();
    text = s.str();
    return true;
}

// Writes the file in place (it may be a symbolic link or a bind mount that a
// rename would break). 0 or the error value.
std::uint32_t write_in_place(const std::string& path, const std::string& text) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return plat::set_last_error_from_errno();
    std::uint32_t err = 0;
    if (write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || fsync(fd) != 0)
        err = plat::set_last_error_from_errno();
    close(fd);
    return err;
}

// One call on the system bus, over a connection of its own (the shared bus
// connection would end the process when the bus goes). The reply (nullptr
// when the call failed, logged with `what`).
GVariant* bus_call(const char* name, const char* path, const char* interface, const char* method,
                   GVariant* args, const char* what) {
    g_variant_ref_sink(args);
    GError* error = nullptr;
    gchar* address = g_dbus_address_get_for_bus_sync(G_BUS_TYPE_SYSTEM, nullptr, &error);
    GDBusConnection* bus =
        address
            ? g_dbus_connection_new_for_address_sync(
                  address,
                  static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                                    G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
                  nullptr, nullptr, &error)
            : nullptr;
    g_free(address);
    if (!bus) {
        LOG_ERROR("system bus error:%s", error ? error->message : "");
        if (error)
            g_error_free(error);
        g_variant_unref(args);
        return nullptr;
    }
    GVariant* reply = g_dbus_connection_call_sync(bus, name, path, interface, method, args, nullptr,
                                                  G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_variant_unref(args);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) {
        LOG_ERROR("%s error:%s", what, error ? error->message : "");
        if (error)
            g_error_free(error);
    }
    return reply;
}

// One call of resolved's manager. 0 or an error value (logged).
std::uint32_t resolved_call(const char* method, GVariant* args) {
    const std::string what = std::string("resolved ") + method;
    GVariant* reply = bus_call("org.freedesktop.resolve1", "/org/freedesktop/resolve1",
                               "org.freedesktop.resolve1.Manager", method, args, what.c_str());
    if (!reply)
        return plat::kErrorAccessDenied;
    g_variant_unref(reply);
    return 0;
}

}  // namespace

bool dns_uses_resolved() {
    if (util::program_setting("resolv_conf"))
        return false;
    return access(kResolvedSocket, F_OK) == 0;
}

std::optional<uid_t> resolved_uid() {
    if (!dns_uses_resolved())
        return std::nullopt;
    // The bus daemon's word for who holds resolved's name: not a name or a
    // file anyone else could claim.
    GVariant* reply =
        bus_call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                 "GetConnectionUnixUser", g_variant_new("(s)", "org.freedesktop.resolve1"),
                 "the user of resolved");
    if (!reply)
        return std::nullopt;
    guint32 uid = 0;
    g_variant_get(reply, "(u)", &uid);
    g_variant_unref(reply);
    return static_cast<uid_t>(uid);
}

std::string resolv_conf_path() {
    auto v = util::program_setting("resolv_conf");
    return v && !v->empty() ? *v : std::string("/etc/resolv.conf");
}

namespace {

// Saves the resolver file's text in root's folder, unless a copy is there
// already (the file is ours still). 0, or the error value (logged).
std::uint32_t save_root_copy(const std::string& path) {
    const std::string name = root_copy_name(path, true);
    const int dir = name.empty() ? -1 : open_root_dir(true);
    if (dir < 0) {
        const std::uint32_t err = plat::set_last_error_from_errno();
        LOG_ERROR("resolver file %s cannot be saved in %s:%u", path.c_str(), kRootStateDir, err);
        return err;
    }
    struct stat st {};
    std::uint32_t err = 0;
    if (fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        std::string old;
        if (!read_file(path, old))
            old.clear();
        if (plat::replace_owned_file(dir, name.c_str(), 0, old.data(), old.size(), 0600) != 0) {
            err = plat::set_last_error_from_errno();
            LOG_ERROR("resolver file backup %s/%s error:%u", kRootStateDir, name.c_str(), err);
        }
    }
    close(dir);
    return err;
}

// Writes root's copy of the resolver file back and removes it.
void restore_root_copy(const std::string& path) {
    const int dir = open_root_dir(false);
    if (dir < 0)
        return;  // never made: nothing was saved
    const std::string name = root_copy_name(path, false);
    const int fd = name.empty() ? -1 : plat::open_owned_file_for_read(dir, name.c_str(), 0);
    if (fd < 0) {
        close(dir);
        return;
    }
    std::string saved;
    const bool read_whole = read_all(fd, saved, kMaxResolverFile + 1);
    close(fd);
    // Root's copy holds what root read from that very file: it goes back as
    // it was.
    if (!read_whole) {
        LOG_ERROR("resolver file backup %s/%s cannot be read: %s not restored", kRootStateDir,
                  name.c_str(), path.c_str());
    } else if (std::uint32_t err = write_in_place(path, saved)) {
        LOG_ERROR("restore resolver file %s error:%u", path.c_str(), err);
        close(dir);
        return;
    } else {
        LOG_INFO("resolver file %s restored", path.c_str());
    }
    unlinkat(dir, name.c_str(), 0);
    close(dir);
}

// Sets the link's DNS server through resolved; the caller holds g_mutex.
std::uint32_t resolved_link_dns(int index, in_addr server) {
    GVariantBuilder servers;
    g_variant_builder_init(&servers, G_VARIANT_TYPE("a(iay)"));
    GVariant* bytes = g_variant_new_fixed_array(G_VARIANT_TYPE_BYTE, &server, 4, 1);
    g_variant_builder_add(&servers, "(i@ay)", AF_INET, bytes);
    std::uint32_t err = resolved_call("SetLinkDNS", g_variant_new("(ia(iay))", index, &servers));
    if (!err)
        g_resolved_links.insert(index);
    return err;
}

}  // namespace

std::uint32_t resolved_set_link_dns(int if_index, const std::string& dns_server) {
    in_addr server{};
    if (inet_pton(AF_INET, dns_server.c_str(), &server) != 1)
        return plat::kErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(g_mutex);
    return resolved_link_dns(if_index, server);
}

std::uint32_t set_link_dns(const std::string& link, const std::string& dns_server) {
    in_addr server{};
    if (inet_pton(AF_INET, dns_server.c_str(), &server) != 1)
        return plat::kErrorInvalidParameter;
    std::lock_guard<std::mutex> lock(g_mutex);
    if (dns_uses_resolved()) {
        const unsigned index = if_nametoindex(link.c_str());
        if (index == 0) {
            LOG_ERROR("set dns of %s: no such link", link.c_str());
            return plat::kErrorNotFound;
        }
        return resolved_link_dns(static_cast<int>(index), server);
    }
    const std::string path = resolv_conf_path();
    const std::string backup = backup_path();
    if (root_for_a_user()) {
        if (std::uint32_t err = save_root_copy(path))
            return err;
    } else if (!state_file_exists(backup)) {
        // Only the text is saved: the file it goes back to is always the one
        // the settings name, never a path read from the user's folder.
        std::string old;
        if (!read_file(path, old))
            old.clear();  // no file yet: restoring writes it empty
        if (std::uint32_t err = write_state_file(backup, old)) {
            LOG_ERROR("resolver file backup %s error:%u", backup.c_str(), err);
            return err;
        }
    }
    std::uint32_t err = write_in_place(
        path, "# written by ove_trin while accelerating\nnameserver " + dns_server + "\n");
    if (err)
        LOG_ERROR("write resolver file %s error:%u", path.c_str(), err);
    return err;
}

bool reads_as_resolver_file(const std::string& text) {
    if (text.size() > kMaxResolverFile || text.find('\0') != std::string::npos)
        return false;
    static const char* const kKeywords[] = {"nameserver", "domain", "search", "sortlist",
                                            "options"};
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        for (unsigned char c : line) {
            if ((c < 0x20 && c != '\t') || c == 0x7f)
                return false;
        }
        const std::size_t first = line.find_first_not_of(" \t");
        if (first == std::string::npos || line[first] == '#' || line[first] == ';')
            continue;
        const std::size_t end = line.find_first_of(" \t", first);
        const std::string word = line.substr(first, end == std::string::npos ? end : end - first);
        bool known = false;
        for (const char* keyword : kKeywords)
            known = known || word == keyword;
        if (!known)
            return false;
    }
    return true;
}

void restore_resolver_file(const std::string& backup, const std::string& path) {
    std::string saved;
    if (!read_state_file(backup, saved, kMaxResolverFile + 1)) {
        if (errno != ENOENT) {
            LOG_ERROR("resolver file backup %s cannot be read:%u", backup.c_str(),
                      plat::error_from_errno(errno));
            remove_state_file(backup);
        }
        return;
    }
    if (!reads_as_resolver_file(saved)) {
        LOG_ERROR("resolver file backup %s is not a resolver file: %s not restored", backup.c_str(),
                  path.c_str());
        remove_state_file(backup);
        return;
    }
    if (std::uint32_t err = write_in_place(path, saved)) {
        LOG_ERROR("restore resolver file %s error:%u", path.c_str(), err);
        return;
    }
    LOG_INFO("resolver file %s restored", path.c_str());
    remove_state_file(backup);
}

void restore_dns() {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (int index : g_resolved_links)
        resolved_call("RevertLink", g_variant_new("(i)", index));
    g_resolved_links.clear();
    if (!root_for_a_user()) {
        restore_resolver_file(backup_path(), resolv_conf_path());
        return;
    }
    if (state_file_exists(backup_path()))
        LOG_INFO(
            "resolver file backup %s is the user's: an engine that is root does not copy it "
            "into %s",
            backup_path().c_str(), resolv_conf_path().c_str());
    restore_root_copy(resolv_conf_path());
}

void flush_dns_cache() {
    // What "resolvectl flush-caches" asks of resolved, asked directly: no
    // program is started for it.
    if (dns_uses_resolved())
        resolved_call("FlushCaches", g_variant_new("()"));
}

}  // namespace engine
