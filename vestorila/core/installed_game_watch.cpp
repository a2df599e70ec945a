// The installed-game watchers: four threads, each with an inotify instance
// over the folders of one kind of source. A folder is watched rather than a
// file, so that a file replaced by rename (Wine saves its registry files that
// way, Steam its manifests) or created later is seen; a folder that does not
// exist yet is waited for at its nearest existing parent.
#include <dirent.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <set>
#include <system_error>
#include <thread>

#include "utilities/util/util_log.h"
#include "vestorila/core/installed_game_mgr.h"
#include "vestorila/core/window_messages.h"

namespace core {
namespace {

constexpr const char* kUninstallKey = "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall";
// Time a writer gets to finish a save (several steps) before the rescan.
constexpr int kSettleMs = 50;
// A watched source folder: names that come, go or are written.
constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_CLOSE_WRITE | IN_MOVED_FROM |
                                      IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;
// A parent that a missing folder is awaited in (often $HOME): only names
// that come, so that the files written there do not wake the watcher.
constexpr std::uint32_t kParentMask =
    IN_CREATE | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// Which names of a watched folder matter.
enum class Names {
    system_reg,  // a prefix's "system.reg" (the machine's entries)
    user_reg,    // a prefix's "user.reg" (the user's entries)
    steam,       // "appmanifest_N.acf" and "libraryfolders.vdf" of a steamapps folder
    desktop,     // "*.desktop"
    prefixes,    // a folder whose new sub-folders are new prefixes (Steam's compatdata)
};

bool ends_with(const std::string& s, const char* tail) {
    const std::string t(tail);
    return s.size() > t.size() && s.compare(s.size() - t.size(), t.size(), t) == 0;
}

bool wanted(Names names, const std::string& name) {
    switch (names) {
        case Names::system_reg:
            return name == "system.reg";
        case Names::user_reg:
            return name == "user.reg";
        case Names::steam:
            return name == "libraryfolders.vdf" ||
                   (name.rfind("appmanifest_", 0) == 0 && ends_with(name, ".acf"));
        case Names::desktop:
            return ends_with(name, ".desktop");
        case Names::prefixes:
            return false;
    }
    return false;
}

bool is_dir(const std::string& path) {
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool holds_wanted(const std::string& folder, Names names) {
    DIR* d = opendir(folder.c_str());
    if (d == nullptr)
        return false;
    bool found = false;
    while (dirent* e = readdir(d))
        if (wanted(names, e->d_name)) {
            found = true;
            break;
        }
    closedir(d);
    return found;
}

std::string trimmed(std::string path) {
    while (path.size() > 1 && path.back() == '/')
        path.pop_back();
    return path;
}

struct Target {
    std::string folder;
    Names names;
};

// What one watch descriptor stands for: the folder itself, or the nearest
// existing parent of a folder that is still missing (then `awaited` is the
// name of the next folder on the way down).
struct Role {
    std::string folder;
    Names names;
    std::string awaited;
};

}  // namespace

class SourceWatcher {
public:
    SourceWatcher(std::string name, std::function<std::vector<Target>()> targets,
                  std::function<void()> on_change,
                  std::function<void(const std::string&, bool)> observer, int stop_fd)
        : name_(std::move(name)),
          targets_(std::move(targets)),
          on_change_(std::move(on_change)),
          observer_(std::move(observer)),
          stop_fd_(stop_fd) {}

    ~SourceWatcher() {
        join();
        if (fd_ >= 0)
            close(fd_);
    }

    // False (logged) when no inotify instance or no thread could be had.
    bool start() {
        fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ < 0) {
            LOG_ERROR("RegOpenKeyEx failed for %s. Error: %d", name_.c_str(), errno);
            return false;
        }
        rebuild(true);
        try {
            thread_ = std::thread([this] { run(); });
        } catch (const std::system_error&) {
            LOG_ERROR("Failed to create thread for %s", name_.c_str());
            close(fd_);
            fd_ = -1;
            return false;
        }
        return true;
    }

    void join() {
        if (thread_.joinable())
            thread_.join();
    }

private:
    void run() {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
            if (poll(p, 2, -1) < 0) {
                if (errno == EINTR)
                    continue;
                LOG_ERROR("watch %s: poll error %d", name_.c_str(), errno);
                return;
            }
            if (p[1].revents != 0)
                return;
            bool changed = false, moved = false;
            read_events(changed, moved);
            if (changed || moved) {
                // A save is several steps (temporary file, write, rename):
                // let it finish, then take what came meanwhile with it.
                pollfd stop = {stop_fd_, POLLIN, 0};
                if (poll(&stop, 1, kSettleMs) > 0)
                    return;
                read_events(changed, moved);
                if (rebuild(false))
                    changed = true;
                if (changed)
                    on_change_();
            }
            if (observer_)
                observer_(name_, changed);
        }
    }

    // Takes every queued event. changed: a wanted name came, went or was
    // written; moved: the folders to watch may be others now.
    void read_events(bool& changed, bool& moved) {
        alignas(inotify_event) char buf[16384];
        for (;;) {
            const ssize_t n = read(fd_, buf, sizeof(buf));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                return;
            for (ssize_t at = 0; at + static_cast<ssize_t>(sizeof(inotify_event)) <= n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (at > n)
                    break;
                handle(*ev, changed, moved);
            }
        }
    }

    void handle(const inotify_event& ev, bool& changed, bool& moved) {
        if ((ev.mask & IN_Q_OVERFLOW) != 0) {
            changed = moved = true;
            return;
        }
        const auto it = roles_.find(ev.wd);
        if (it == roles_.end())
            return;
        if ((ev.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0) {
            moved = true;
            return;
        }
        const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
        for (const Role& role : it->second) {
            if (!role.awaited.empty()) {
                if (name == role.awaited && (ev.mask & (IN_CREATE | IN_MOVED_TO)) != 0)
                    moved = true;
            } else if (role.names == Names::prefixes) {
                if ((ev.mask & IN_ISDIR) != 0)
                    moved = true;
            } else if (wanted(role.names, name)) {
                changed = true;
                if (role.names == Names::steam)
                    moved = true;  // the library list may have changed
            }
        }
    }

    // Watches the folders of the current sources (and the nearest parents
    // of missing ones), dropping the watches no longer needed. After the
    // first time: true when a folder newly watched already holds a wanted
    // name (it appeared, or came into the sources, with its files).
    bool rebuild(bool initial) {
        std::map<std::string, std::vector<Role>> by_path;
        for (const Target& t : targets_()) {
            std::string path = trimmed(t.folder);
            if (path.empty() || path.front() != '/')
                continue;
            if (is_dir(path)) {
                by_path[path].push_back(Role{path, t.names, std::string()});
                continue;
            }
            while (path.size() > 1) {
                const std::size_t slash = path.rfind('/');
                const std::string parent = slash == 0 ? std::string("/") : path.substr(0, slash);
                const std::string child = path.substr(slash + 1);
                if (is_dir(parent)) {
                    by_path[parent].push_back(Role{t.folder, t.names, child});
                    break;
                }
                path = parent;
            }
        }
        // One watch per folder, also where two paths lead to it (a link):
        // the kernel keeps one mask per folder, so it is the union.
        struct Folder {
            std::string path;
            std::uint32_t mask = 0;
            std::vector<Role> roles;
        };
        std::map<std::pair<dev_t, ino_t>, Folder> folders;
        for (auto& [path, list] : by_path) {
            struct stat st {};
            if (stat(path.c_str(), &st) != 0)
                continue;
            Folder& f = folders[{st.st_dev, st.st_ino}];
            if (f.path.empty())
                f.path = path;
            for (const Role& role : list)
                f.mask |= role.awaited.empty() ? kFolderMask : kParentMask;
            f.roles.insert(f.roles.end(), list.begin(), list.end());
        }
        std::map<int, std::vector<Role>> roles;
        for (auto& [id, f] : folders) {
            const int wd = inotify_add_watch(fd_, f.path.c_str(), f.mask);
            if (wd < 0)
                continue;  // not readable: nothing to see there
            auto& into = roles[wd];
            into.insert(into.end(), f.roles.begin(), f.roles.end());
        }
        for (const auto& [wd, list] : roles_)
            if (roles.count(wd) == 0)
                inotify_rm_watch(fd_, wd);
        roles_ = std::move(roles);

        std::set<std::string> watched;
        bool found = false;
        for (const auto& [wd, list] : roles_)
            for (const Role& role : list) {
                if (!role.awaited.empty() || role.names == Names::prefixes)
                    continue;
                watched.insert(role.folder);
                if (!initial && watched_.count(role.folder) == 0 &&
                    holds_wanted(role.folder, role.names))
                    found = true;
            }
        watched_ = std::move(watched);
        return found;
    }

    const std::string name_;
    const std::function<std::vector<Target>()> targets_;
    const std::function<void()> on_change_;
    const std::function<void(const std::string&, bool)> observer_;
    const int stop_fd_;
    int fd_ = -1;
    std::thread thread_;
    std::map<int, std::vector<Role>> roles_;  // by watch descriptor
    std::set<std::string> watched_;           // folders watched as themselves
};

InstalledGameMgr::InstalledGameMgr(std::function<const model::GameConfig&()> catalogue,
                                   std::function<GameSources()> sources)
    : catalogue_(std::move(catalogue)), sources_(std::move(sources)) {}

InstalledGameMgr::~InstalledGameMgr() {
    stop_uninstall_reg_watch();
}

void InstalledGameMgr::start_uninstall_reg_watch(MainWindowPoster* poster) {
    std::lock_guard<std::mutex> lock(watch_mu_);
    if (!watchers_.empty())
        return;
    stop_fd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (stop_fd_ < 0) {
        LOG_ERROR("RegOpenKeyEx failed for %s. Error: %d", kUninstallKey, errno);
        return;
    }
    const auto registry = [this](Names names) {
        return [this, names] {
            const GameSources s = sources_();
            std::vector<Target> out;
            for (const std::string& p : s.wine_prefixes)
                out.push_back({p, names});
            for (const std::string& library : s.steam_libraries)
                out.push_back({library + "/steamapps/compatdata", Names::prefixes});
            return out;
        };
    };
    const auto steam = [this] {
        const GameSources s = sources_();
        std::vector<Target> out;
        for (const std::string& root : s.steam_roots)
            out.push_back({root + "/steamapps", Names::steam});
        for (const std::string& library : s.steam_libraries)
            out.push_back({library + "/steamapps", Names::steam});
        return out;
    };
    const auto shortcuts = [this] {
        const GameSources s = sources_();
        std::vector<Target> out;
        if (!s.user_desktop.empty())
            out.push_back({s.user_desktop, Names::desktop});
        for (const std::string& folder : s.common_desktops)
            out.push_back({folder, Names::desktop});
        return out;
    };
    const auto on_change = [this, poster] {
        update_installed_game();
        if (poster != nullptr)
            (void)poster->post(WM_INSTALLED_GAMES_CHANGED, 0, nullptr);
    };
    const std::pair<std::string, std::function<std::vector<Target>()>> kinds[] = {
        {std::string("HKEY_LOCAL_MACHINE\\") + kUninstallKey, registry(Names::system_reg)},
        {std::string("HKEY_CURRENT_USER\\") + kUninstallKey, registry(Names::user_reg)},
        {"steamapps", steam},
        {"applications", shortcuts},
    };
    for (const auto& [name, targets] : kinds) {
        auto watcher =
            std::make_unique<SourceWatcher>(name, targets, on_change, watch_observer, stop_fd_);
        if (watcher->start())
            watchers_.push_back(std::move(watcher));
    }
    if (watchers_.empty()) {
        close(stop_fd_);
        stop_fd_ = -1;
    }
}

void InstalledGameMgr::stop_uninstall_reg_watch() {
    std::lock_guard<std::mutex> lock(watch_mu_);
    if (stop_fd_ < 0)
        return;
    const std::uint64_t one = 1;
    while (write(stop_fd_, &one, sizeof(one)) < 0 && errno == EINTR) {
    }
    watchers_.clear();  // joins each thread, closes its inotify instance
    close(stop_fd_);
    stop_fd_ = -1;
}

}  // namespace core
