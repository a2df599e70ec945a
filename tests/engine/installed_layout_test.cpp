// The program as installed for real use: scripts/install puts the whole
// program folder into a root-owned PREFIX and the menu entry and icon into a
// share folder (both the test's own), a user of the group "vestorila" starts
// the client from the entry's Exec line, and the client's engine controller
// accelerates from that folder without root; --remove takes away exactly what
// was installed. Root runs these tests (to install, and to act as the users);
// the users are uids without an account, and everything of the network runs
// in namespaces the test makes.
#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/process.h"
#include "tests/engine/accel_lab.h"
#include "tests/peers/service/lab_service.h"
#include "tests/ui/xvfb_support.h"
#include "utilities/util/json.h"

using namespace std::chrono_literals;
using accel_lab::count_own;
using accel_lab::FileServer;
using accel_lab::listen_on;
using accel_lab::pattern;

// The lab service draws its pictures with cairo, whose font library keeps
// caches for the life of the process: no leak of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\n";
}

namespace {

constexpr int kIconSizes[] = {16, 22, 24, 32, 48, 64, 128, 256};
constexpr const char* kWeb = "203.0.113.80";
constexpr std::uint16_t kWebPort = 8080;

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs a shell command line; its exit status, its output in *out.
int sh(const std::string& command, std::string* out = nullptr) {
    std::string text;
    FILE* p = popen((command + " 2>&1").c_str(), "r");
    if (p == nullptr)
        return -1;
    char buf[4096];
    std::size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0)
        text.append(buf, n);
    const int status = pclose(p);
    if (out)
        *out = text;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string install_command(const std::string& args, const std::string& share) {
    return "VESTORILA_SHARE_DIR='" + share + "' bash '" VESTORILA_SOURCE_DIR "/scripts/install' " +
           args;
}

uid_t free_id(uid_t from) {
    for (uid_t id = from; id < from + 1000; ++id)
        if (getpwuid(id) == nullptr && getgrgid(id) == nullptr)
            return id;
    return 0;
}

// Every entry below `top`: path, owner, group and mode.
std::map<std::string, std::string> snapshot(const std::string& top) {
    std::map<std::string, std::string> all;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        struct stat st {};
        if (lstat(it->path().c_str(), &st) != 0)
            continue;
        char text[64];
        std::snprintf(text, sizeof text, "%u:%u:%o", st.st_uid, st.st_gid, st.st_mode);
        all[it->path().string()] = text;
    }
    return all;
}

// The keys of a desktop entry's main group.
std::map<std::string, std::string> desktop_keys(const std::string& path) {
    std::map<std::string, std::string> keys;
    std::istringstream in(read_text(path));
    for (std::string line; std::getline(in, line);) {
        const std::size_t eq = line.find('=');
        if (eq != std::string::npos && line[0] != '#' && line[0] != '[')
            keys[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return keys;
}

// Width and height of a PNG file (its IHDR), 0 when it is none.
std::pair<int, int> png_size(const std::string& path) {
    const std::string b = read_text(path);
    if (b.size() < 24 || b.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0)
        return {0, 0};
    auto be32 = [&](std::size_t at) {
        return (static_cast<unsigned char>(b[at]) << 24) |
               (static_cast<unsigned char>(b[at + 1]) << 16) |
               (static_cast<unsigned char>(b[at + 2]) << 8) | static_cast<unsigned char>(b[at + 3]);
    };
    return {be32(16), be32(20)};
}

gid_t accelerating_group() {
    const group* g = getgrnam("vestorila");
    return g ? g->gr_gid : static_cast<gid_t>(-1);
}

class Installed : public ::testing::Test {
protected:
    void SetUp() override {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root: installs into a root-owned folder and acts as users";
        group_ = accelerating_group();
        if (group_ == static_cast<gid_t>(-1)) {
            if (vlab::under_ci())
                FAIL() << "the group vestorila is missing: scripts/setup makes it";
            GTEST_SKIP() << "the group vestorila is missing (scripts/setup makes it)";
        }
        char tmpl[] = "/tmp/vestorila-installed-XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        top_ = tmpl;
        ASSERT_EQ(chmod(top_.c_str(), 0755), 0);
        prefix_ = top_ + "/opt";
        bin_ = prefix_ + "/bin/";
        share_ = top_ + "/share";
    }
    void TearDown() override {
        if (!top_.empty())
            std::filesystem::remove_all(top_);
    }

    int install(std::string* out = nullptr) {
        return sh(install_command("'" VESTORILA_BUILD_DIR "' '" + prefix_ + "'", share_), out);
    }

    // A build folder for the script: the build's programs and files through
    // links, without data files, and with `conf` as its settings file.
    std::string linked_build(const std::string& conf) {
        const std::string build = top_ + "/build";
        std::filesystem::create_directories(build + "/bin");
        std::filesystem::create_directories(build + "/provider");
        for (const char* name :
             {"Vestorila", "VestorilaUpdate", "ove_trin", "ove_trin_driver", "Pellimar64",
              "Pellimar32", "skin.zip", "render", "icons", "tap", "libwintun.so"})
            std::filesystem::create_symlink(VESTORILA_BUILD_DIR "/bin/" + std::string(name),
                                            build + "/bin/" + name);
        std::filesystem::create_symlink(VESTORILA_BUILD_DIR "/provider/libvprovider64.so",
                                        build + "/provider/libvprovider64.so");
        std::ofstream(build + "/bin/vestorila.conf") << conf;
        return build;
    }

    int install_from(const std::string& build, std::string* out) {
        return sh(install_command("'" + build + "' '" + prefix_ + "'", share_), out);
    }

    int uninstall(std::string* out) {
        return sh(install_command("--remove '" + prefix_ + "'", share_), out);
    }

    // The client's program as the menu entry starts it.
    std::string exec_line() {
        return desktop_keys(share_ + "/applications/vestorila.desktop")["Exec"];
    }

    // A home folder of uid's own, with the per-user folders.
    std::string make_home(uid_t uid) {
        const std::string homes = top_ + "/home";
        mkdir(homes.c_str(), 0711);
        const std::string home = homes + "/" + std::to_string(uid);
        for (const std::string& d : {home, home + "/data", home + "/config", home + "/cache"}) {
            mkdir(d.c_str(), 0700);
            if (chown(d.c_str(), uid, uid) != 0)
                return {};
        }
        return home;
    }

    gid_t group_ = 0;
    std::string top_, prefix_, bin_, share_;
};

TEST_F(Installed, ProgramFolderMenuEntryAndIconAreRootsAndRemovedExactly) {
    // Folders of the desktop that hold others' files already, with the
    // desktop's icon cache and menu database; the database still names the
    // program from an earlier install whose caches were not refreshed.
    ASSERT_TRUE(std::filesystem::create_directories(share_ + "/applications"));
    ASSERT_TRUE(std::filesystem::create_directories(share_ + "/icons/hicolor/48x48/apps"));
    {
        std::ofstream(share_ + "/applications/other.desktop")
            << "[Desktop Entry]\nType=Application\nName=Other\nExec=other\n"
               "MimeType=application/x-other;\n";
    }
    { std::ofstream(share_ + "/icons/hicolor/48x48/apps/other.png") << "png"; }
    const std::string icon_cache = share_ + "/icons/hicolor/icon-theme.cache";
    const std::string menu_cache = share_ + "/applications/mimeinfo.cache";
    const bool have_cache_tools =
        sh("command -v gtk-update-icon-cache && command -v update-desktop-database") == 0;
    if (have_cache_tools) {
        ASSERT_EQ(sh("gtk-update-icon-cache -q -t -f '" + share_ + "/icons/hicolor'"), 0);
        std::ofstream(menu_cache) << "[MIME Cache]\napplication/x-other=other.desktop;\n"
                                     "x-scheme-handler/vestorila=vestorila.desktop;\n";
    }
    const auto before = snapshot(top_);

    std::string out;
    ASSERT_EQ(install(&out), 0) << out;

    struct Expected {
        const char* path;
        bool group_vestorila;
        unsigned mode;
    } expected[] = {
        {"Vestorila", false, 0755},
        {"ove_trin", true, 0750},
        {"ove_trin_driver", false, 0755},
        {"VestorilaUpdate", false, 0755},
        {"Pellimar64", false, 0755},
        {"Pellimar32", false, 0755},
        {"libvprovider64.so", false, 0755},
        {"libwintun.so", false, 0644},
        {"skin.zip", false, 0644},
        {"render/libVestorilaRender.so", false, 0644},
        {"tap/driver_x64/devcon", false, 0755},
        {"tap/driver_x64/OemWin2k.inf", false, 0644},
        {"update", false, 0700},
    };
    for (const Expected& e : expected) {
        struct stat st {};
        ASSERT_EQ(lstat((bin_ + e.path).c_str(), &st), 0) << e.path;
        EXPECT_EQ(st.st_uid, 0u) << e.path;
        EXPECT_EQ(st.st_gid, e.group_vestorila ? group_ : 0u) << e.path;
        EXPECT_EQ(st.st_mode & 07777, e.mode) << e.path;
    }
    std::string caps;
    EXPECT_EQ(sh("getcap '" + bin_ + "ove_trin'", &caps), 0);
    EXPECT_NE(caps.find("cap_net_admin,cap_net_raw=ep"), std::string::npos) << caps;
    // Nobody but root may change anything that was installed.
    const std::string manifest = prefix_ + "/install-manifest";
    std::istringstream listed(read_text(manifest));
    int entries = 0;
    for (std::string kind, path; listed >> kind >> path; ++entries) {
        std::string rest;
        std::getline(listed, rest);
        struct stat st {};
        ASSERT_EQ(lstat(path.c_str(), &st), 0) << path;
        EXPECT_FALSE(S_ISLNK(st.st_mode)) << path;
        EXPECT_EQ(st.st_uid, 0u) << path;
        EXPECT_EQ(st.st_mode & 022, 0u) << path;
    }
    EXPECT_GT(entries, 20);

    // The menu entry: valid for the desktop's own checker, without a hint,
    // and starting the installed client, whose window class it names.
    const std::string entry = share_ + "/applications/vestorila.desktop";
    std::string checked;
    EXPECT_EQ(sh("desktop-file-validate '" + entry + "'", &checked), 0) << checked;
    EXPECT_EQ(checked, "");
    auto keys = desktop_keys(entry);
    EXPECT_EQ(keys["Type"], "Application");
    EXPECT_EQ(keys["Name"], "Vestorila");
    EXPECT_FALSE(keys["Comment"].empty());
    EXPECT_EQ(keys["Exec"], bin_ + "Vestorila");
    EXPECT_EQ(keys["Icon"], "vestorila");
    EXPECT_EQ(keys["StartupWMClass"], "Vestorila");
    EXPECT_FALSE(keys["Categories"].empty());
    for (const int size : kIconSizes) {
        const std::string icon = share_ + "/icons/hicolor/" + std::to_string(size) + "x" +
                                 std::to_string(size) + "/apps/vestorila.png";
        EXPECT_EQ(png_size(icon), std::make_pair(size, size)) << icon;
    }
    // The desktop's caches list what is there now.
    if (have_cache_tools) {
        EXPECT_NE(read_text(icon_cache).find("vestorila"), std::string::npos);
        EXPECT_NE(read_text(icon_cache).find("other"), std::string::npos);
        EXPECT_EQ(read_text(menu_cache).find("vestorila"), std::string::npos)
            << read_text(menu_cache);
    }

    // Again, over a settings file the administrator wrote: the same folder,
    // the settings untouched.
    const std::string conf = bin_ + "vestorila.conf";
    const std::string first_manifest = read_text(manifest);
    const auto installed = snapshot(top_);
    { std::ofstream(conf) << "service_url=https://service.example/\n"; }
    ASSERT_EQ(install(&out), 0) << out;
    EXPECT_EQ(read_text(conf), "service_url=https://service.example/\n");
    EXPECT_EQ(read_text(manifest), first_manifest);
    auto again = snapshot(top_);
    again.erase(conf);
    EXPECT_EQ(again, installed);

    // Removed: everything installed goes, the others' files and the
    // administrator's settings stay, and the desktop's caches no longer
    // list the program.
    ASSERT_EQ(uninstall(&out), 0) << out;
    EXPECT_NE(out.find("kept the settings file " + conf + ": this script did not install it"),
              std::string::npos)
        << out;
    auto after = snapshot(top_);
    EXPECT_EQ(after.erase(conf), 1u);
    after.erase(bin_.substr(0, bin_.size() - 1));
    after.erase(prefix_);
    after.erase(manifest);
    EXPECT_EQ(after, before);
    if (have_cache_tools) {
        EXPECT_EQ(read_text(icon_cache).find("vestorila"), std::string::npos);
        EXPECT_NE(read_text(icon_cache).find("other"), std::string::npos);
        EXPECT_EQ(read_text(menu_cache).find("vestorila"), std::string::npos)
            << read_text(menu_cache);
        EXPECT_NE(read_text(menu_cache).find("other.desktop"), std::string::npos);
    }
}

// Runs what a removal said would take the kept things away ("  sudo ..."
// lines after "to take that away too"), as root; their exit statuses.
std::vector<int> follow_advice(const std::string& out) {
    std::vector<int> statuses;
    const std::size_t at = out.find("to take that away too");
    if (at == std::string::npos)
        return statuses;
    std::istringstream lines(out.substr(at));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("  sudo ", 0) == 0)
            statuses.push_back(sh(line.substr(7)));
    return statuses;
}

// Removals over a settings file the administrator edited keep it, and each
// of them, however many, says what it kept and how to take that away; doing
// so leaves nothing. Between them, an install keeps the edited file.
TEST_F(Installed, RemovalsOverAnEditedSettingsFileSayWhatTheyKeptEachTime) {
    const std::string build = linked_build("relay_scramble_byte=0x5c\n");
    const auto before = snapshot(top_);
    const std::string conf = bin_ + "vestorila.conf";
    std::string out;
    ASSERT_EQ(install_from(build, &out), 0) << out;
    // Without data files the client cannot reach the service: the install
    // says what to do, and promises no download.
    EXPECT_NE(out.find("without product.qb"), std::string::npos) << out;
    EXPECT_EQ(out.find("downloads them"), std::string::npos) << out;
    ASSERT_EQ(read_text(conf), "relay_scramble_byte=0x5c\n");
    { std::ofstream(conf) << "relay_scramble_byte=0x21\n"; }

    for (const char* round : {"first removal", "removal after a new install", "removal again"}) {
        SCOPED_TRACE(round);
        if (std::string(round) == "removal after a new install") {
            ASSERT_EQ(install_from(build, &out), 0) << out;
            EXPECT_EQ(read_text(conf), "relay_scramble_byte=0x21\n");
            EXPECT_TRUE(std::filesystem::exists(bin_ + "Vestorila"));
        }
        ASSERT_EQ(uninstall(&out), 0) << out;
        EXPECT_EQ(read_text(conf), "relay_scramble_byte=0x21\n");
        EXPECT_FALSE(std::filesystem::exists(bin_ + "Vestorila"));
        EXPECT_NE(out.find("kept the settings file " + conf), std::string::npos) << out;
        EXPECT_NE(out.find("kept the folder " + prefix_ + "/bin"), std::string::npos) << out;
        EXPECT_NE(out.find("kept the folder " + prefix_ + "\n"), std::string::npos) << out;
        EXPECT_NE(out.find("  sudo rm -- " + conf), std::string::npos) << out;
        // Only what was kept is left, besides the list of it.
        auto left = snapshot(top_);
        for (const std::string& kept :
             {conf, prefix_ + "/bin", prefix_, prefix_ + "/install-manifest"})
            EXPECT_EQ(left.erase(kept), 1u) << kept;
        EXPECT_EQ(left, before);
    }
    // What it said takes the rest away.
    const std::vector<int> done = follow_advice(out);
    EXPECT_EQ(done, std::vector<int>({0, 0})) << out;
    EXPECT_EQ(snapshot(top_), before);
}

// Members open /dev/net/tun themselves (with the engine's capabilities):
// where it is not open to users, or missing, the install says so with the
// fix; where it is, nothing. Each case installs in a mount namespace of its
// own holding such a device.
TEST_F(Installed, SaysWhenTheTunDeviceIsNotOpenToUsers) {
    const std::string build = linked_build("");
    const struct {
        const char* what;
        const char* make;
        std::vector<std::string> said;
    } cases[] = {
        {"root's alone",
         "mknod -m 0600 /dev/net/tun c 10 200",
         {"/dev/net/tun is not open to users here (mode 600)", "sudo chmod 0666 /dev/net/tun",
          "echo 'KERNEL==\"tun\", MODE=\"0666\"' | sudo tee /etc/udev/rules.d/"}},
        {"open to users", "mknod -m 0666 /dev/net/tun c 10 200", {}},
        {"missing", ":", {"there is no /dev/net/tun here", "sudo modprobe tun"}},
    };
    const std::string with_tun = top_ + "/with-tun";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        {
            std::ofstream(with_tun) << "mount -t tmpfs -o mode=0755 tmpfs /dev/net || exit 90\n"
                                    << c.make << " || exit 91\nexec \"$@\"\n";
        }
        std::string out;
        ASSERT_EQ(
            sh("unshare -m --propagation private sh '" + with_tun + "' env VESTORILA_SHARE_DIR='" +
                   share_ + "' bash '" VESTORILA_SOURCE_DIR "/scripts/install' '" + build + "' '" +
                   prefix_ + "'",
               &out),
            0)
            << out;
        for (const std::string& text : c.said)
            EXPECT_NE(out.find(text), std::string::npos) << text << "\n" << out;
        if (c.said.empty()) {
            EXPECT_EQ(out.find("/dev/net/tun"), std::string::npos) << out;
        }
    }
}

// Starts `argv` as uid (primary group uid, further groups) with the
// environment `env`, its output into the file `output`. In a network
// namespace of its own (loopback only: nothing it does leaves it), or, with
// `netns` a namespace's descriptor, in that one: then also in a mount
// namespace of its own whose /sys shows that namespace's links and whose
// /dev/net/tun is open to users (mode 0666, as a desktop's udev makes it,
// where this machine keeps it root's alone). The child's pid.
pid_t start_as_user(uid_t uid, const std::vector<gid_t>& groups,
                    const std::vector<std::string>& argv, const std::vector<std::string>& env,
                    const std::string& output, int netns = -1) {
    // Everything the child needs is made before the fork: the test process
    // has threads.
    std::vector<char*> args, envs;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (const std::string& e : env)
        envs.push_back(const_cast<char*>(e.c_str()));
    envs.push_back(nullptr);
    struct stat tun {};
    const bool have_tun = stat("/dev/net/tun", &tun) == 0;
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const int fd = open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd >= 0) {
        dup2(fd, 1);
        dup2(fd, 2);
    }
    if (netns < 0) {
        if (unshare(CLONE_NEWNET) != 0)
            _exit(120);
    } else {
        if (setns(netns, CLONE_NEWNET) != 0 || unshare(CLONE_NEWNS) != 0 ||
            mount(nullptr, "/", nullptr, MS_SLAVE | MS_REC, nullptr) != 0)
            _exit(121);
        if (umount2("/sys", MNT_DETACH) != 0 || mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0)
            _exit(122);
        if (have_tun && (tun.st_mode & 0666) != 0666 &&
            (mount("tmpfs", "/dev/net", "tmpfs", MS_NOSUID | MS_NOEXEC, "mode=0755") != 0 ||
             mknod("/dev/net/tun", S_IFCHR | 0666, tun.st_rdev) != 0 ||
             chmod("/dev/net/tun", 0666) != 0))
            _exit(123);
    }
    close_range(3, ~0u, 0);  // as a menu starts it: nothing of this process open
    if (setgroups(groups.size(), groups.data()) != 0 || setresgid(uid, uid, uid) != 0 ||
        setresuid(uid, uid, uid) != 0)
        _exit(124);
    execve(args[0], args.data(), envs.data());
    _exit(127);
}

// The first top-level window of class `wm_class` on the display, "" when
// none shows within the time.
std::string find_window(const std::string& wm_class, std::chrono::seconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string ids;
        if (sh("xdotool search --onlyvisible --class '^" + wm_class + "$'", &ids) == 0 &&
            !ids.empty())
            return ids.substr(0, ids.find('\n'));
        std::this_thread::sleep_for(200ms);
    }
    return {};
}

TEST_F(Installed, AGroupMemberStartsTheClientFromItsMenuEntry) {
    std::string out;
    ASSERT_EQ(install(&out), 0) << out;
    const std::string exec = exec_line();
    ASSERT_EQ(exec, bin_ + "Vestorila");
    const uid_t member = free_id(64500);
    ASSERT_NE(member, 0u);
    const std::string home = make_home(member);
    ASSERT_FALSE(home.empty());

    // An acceleration of an earlier run did not end cleanly: the client's
    // controller starts the installed engine at once for its restore (as
    // this user, by the file's capabilities; a stand-in pkexec first in
    // PATH records any request for elevation).
    const std::string state = home + "/data/ves_tor_ila/state";
    for (const std::string& d : {home + "/data/ves_tor_ila", state}) {
        ASSERT_EQ(mkdir(d.c_str(), 0700), 0);
        ASSERT_EQ(chown(d.c_str(), member, member), 0);
    }
    { std::ofstream(state + "/acc_running") << "running\n"; }
    ASSERT_EQ(chown((state + "/acc_running").c_str(), member, member), 0);
    const std::string fake_bin = top_ + "/fakebin";
    const std::string asked = top_ + "/pkexec-asked";
    ASSERT_EQ(mkdir(fake_bin.c_str(), 0755), 0);
    { std::ofstream(fake_bin + "/pkexec") << "#!/bin/sh\necho \"$@\" > '" << asked << "'\n"; }
    ASSERT_EQ(chmod((fake_bin + "/pkexec").c_str(), 0755), 0);
    const int record = open(asked.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
    ASSERT_GE(record, 0);
    close(record);
    ASSERT_EQ(chmod(asked.c_str(), 0666), 0);

    pid_t xvfb = -1;
    uitest::start_xvfb("1280x800x24", &xvfb);
    ASSERT_GT(xvfb, 0);
    const std::string console = top_ + "/client-console.txt";
    const pid_t client = start_as_user(
        member, {group_}, {exec},
        {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
         "XDG_CACHE_HOME=" + home + "/cache", "DISPLAY=" + std::string(getenv("DISPLAY")),
         "PATH=" + fake_bin + ":/usr/bin:/bin", "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory",
         "ASAN_OPTIONS=detect_leaks=0"},
        console);
    ASSERT_GT(client, 0);

    // Its window carries the class the entry names, and the program's icon.
    const std::string window = find_window("Vestorila", 120s);
    std::string props;
    if (!window.empty()) {
        sh("xprop -id " + window + " WM_CLASS _NET_WM_ICON", &props);
        // A picture of the client as its menu entry started it, once it has
        // painted (more than one colour on the screen).
        const std::string picture = VESTORILA_BUILD_DIR "/test-artifacts/installed-client.png";
        std::filesystem::create_directories(VESTORILA_BUILD_DIR "/test-artifacts");
        const auto deadline = std::chrono::steady_clock::now() + 60s;
        std::string colours;
        do {
            std::this_thread::sleep_for(300ms);
            sh("import -window root '" + picture + "'");
            sh("identify -format %k '" + picture + "'", &colours);
        } while (colours == "1" && std::chrono::steady_clock::now() < deadline);
    }
    // What the client has open comes from the installed folder, nothing from
    // the build tree.
    // The restore's engine ran and removed the mark.
    const auto restore_deadline = std::chrono::steady_clock::now() + 120s;
    while (std::filesystem::exists(state + "/acc_running") &&
           std::chrono::steady_clock::now() < restore_deadline)
        std::this_thread::sleep_for(100ms);
    const bool restored = !std::filesystem::exists(state + "/acc_running");
    std::string maps = read_text("/proc/" + std::to_string(client) + "/maps");
    std::error_code ec;
    for (const auto& f :
         std::filesystem::directory_iterator("/proc/" + std::to_string(client) + "/fd", ec))
        maps += std::filesystem::read_symlink(f.path(), ec).string() + "\n";
    const std::string exe =
        std::filesystem::read_symlink("/proc/" + std::to_string(client) + "/exe");
    struct stat st {};
    const bool running = stat(("/proc/" + std::to_string(client)).c_str(), &st) == 0;
    // Its log says the skin and the settings came from its folder.
    std::string log;
    for (const auto& f : std::filesystem::recursive_directory_iterator(home + "/data"))
        if (f.is_regular_file() && f.path().extension() == ".log")
            log += read_text(f.path());
    // Installed again and removed while it runs: each names it before
    // changing anything, says what its user does, and goes on.
    std::string reinstalled, removed;
    const int reinstall_status = install(&reinstalled);
    const int remove_status = uninstall(&removed);
    kill(client, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(client, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    if (waitpid(client, &status, WNOHANG) == 0) {
        kill(client, SIGKILL);
        waitpid(client, &status, 0);
    }
    uitest::end_child(xvfb);

    ASSERT_FALSE(window.empty()) << "no window of class Vestorila; console:\n"
                                 << read_text(console);
    EXPECT_TRUE(running);
    EXPECT_EQ(st.st_uid, member);
    EXPECT_NE(props.find("WM_CLASS(STRING) = \"Vestorila\", \"Vestorila\""), std::string::npos)
        << props;
    EXPECT_NE(props.find("Icon (16 x 16)"), std::string::npos) << props.substr(0, 300);
    EXPECT_NE(props.find("Icon (48 x 48)"), std::string::npos) << props.substr(0, 300);
    EXPECT_EQ(exe, exec);
    EXPECT_NE(maps.find(bin_ + "skin.zip"), std::string::npos)
        << "the skin is not the installed one";
    EXPECT_EQ(maps.find(VESTORILA_BUILD_DIR), std::string::npos) << maps;
    EXPECT_TRUE(restored) << "the installed engine did not run its restore";
    EXPECT_EQ(read_text(asked), "") << "elevation was asked for";
    const std::string named = "  pid " + std::to_string(client) +
                              ", user without an account (uid " + std::to_string(member) +
                              "): " + exec + "\n";
    EXPECT_EQ(reinstall_status, 0) << reinstalled;
    EXPECT_LT(reinstalled.find(named), reinstalled.find("install: the program folder"))
        << reinstalled;
    EXPECT_NE(reinstalled.find("starts it again"), std::string::npos) << reinstalled;
    EXPECT_EQ(remove_status, 0) << removed;
    EXPECT_NE(removed.find(named), std::string::npos) << removed;
    EXPECT_NE(removed.find("ends the client"), std::string::npos) << removed;
    EXPECT_FALSE(std::filesystem::exists(exec));
    EXPECT_NE(log.find("load skin finish!"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("cannot be opened"), std::string::npos) << log.substr(0, 2000);
    EXPECT_EQ(log.find("does not hold"), std::string::npos)
        << "the page module: " << log.substr(0, 2000);
    EXPECT_EQ(log.find(VESTORILA_BUILD_DIR), std::string::npos) << log.substr(0, 2000);
    EXPECT_NE(log.find("did not end cleanly"), std::string::npos) << log.substr(0, 2000);
}

TEST_F(Installed, TheClientsControllerAcceleratesFromTheInstalledFolderWithoutRoot) {
    // The settings a capability-bearing engine takes: the file beside it
    // (the lab's relay scrambles with 0x5c; the lab's resolver file).
    std::string why;
    bool no_lab = false;
    accel_lab::Setup setup;
    setup.wan_hosts = {kWeb};
    auto accel = accel_lab::AccelLab::create(setup, &why, &no_lab);
    if (no_lab)
        GTEST_SKIP() << "no network lab here: " << why;
    ASSERT_NE(accel, nullptr) << why;
    constexpr std::size_t kBytes = 4u << 20;
    const int fd = accel->lab().wan().in([] { return listen_on(kWeb, kWebPort); });
    ASSERT_GE(fd, 0);
    FileServer web(fd, kBytes);

    const uid_t member = free_id(64600);
    const uid_t outsider = free_id(member + 1);
    ASSERT_NE(outsider, 0u);
    const std::string member_home = make_home(member);
    const std::string outsider_home = make_home(outsider);
    ASSERT_FALSE(member_home.empty());
    ASSERT_FALSE(outsider_home.empty());
    const std::string resolv = member_home + "/resolv.conf";
    { std::ofstream(resolv) << "nameserver 192.0.2.53\n"; }
    ASSERT_EQ(chown(resolv.c_str(), member, member), 0);
    ASSERT_TRUE(std::filesystem::create_directories(bin_));
    {
        std::ofstream(bin_ + "vestorila.conf")
            << "relay_scramble_byte=0x5c\nresolv_conf=" << resolv << "\n";
    }
    std::string out;
    ASSERT_EQ(install(&out), 0) << out;
    const std::string exec = exec_line();
    ASSERT_EQ(exec, bin_ + "Vestorila");
    const std::string program_dir = exec.substr(0, exec.rfind('/') + 1);
    const std::string url =
        "http://" + std::string(kWeb) + ":" + std::to_string(kWebPort) + "/game";

    auto run_peer = [&](uid_t uid, const std::string& groups, const std::string& home) {
        return accel->lab().client().run(
            {"/usr/bin/env", "-i", "HOME=" + home, "XDG_DATA_HOME=" + home + "/data",
             "PATH=/usr/bin:/bin", "ASAN_OPTIONS=detect_leaks=0",
             std::string(VESTORILA_BUILD_DIR) + "/bin/vinst_peer", std::to_string(uid),
             std::to_string(uid), groups, program_dir, url, std::to_string(kBytes)},
            240000);
    };

    // Outside the group: the controller says who may run the engine, and
    // nothing is started.
    const vlab::RunResult refused = run_peer(outsider, "-", outsider_home);
    EXPECT_EQ(refused.status, 3) << refused.out << refused.err;
    EXPECT_NE(refused.out.find("may only be run by members of the group \"vestorila\""),
              std::string::npos)
        << refused.out;

    // A member: the installed engine with its capabilities, mode 16 end to
    // end through node-a's relay, and nothing left after the stop.
    const vlab::RunResult r = run_peer(member, std::to_string(group_), member_home);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("engine: " + program_dir + "ove_trin pid"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("download: " + std::to_string(kBytes) + " of"), std::string::npos)
        << r.out;
    std::uint64_t relayed = 0;
    for (const peers::RelayedFlow& f : accel->relay().flows())
        relayed += f.bytes_down;
    EXPECT_GE(relayed, kBytes);
    EXPECT_EQ(web.last_peer(), accel_lab::kRelay);
    EXPECT_EQ(
        count_own(accel->lab().client(), {"route", "show", "table", "all"}, "protocol", {"211"}),
        0u);
    EXPECT_EQ(count_own(accel->lab().client(), {"rule", "show"}, "table", {"2661", "2662"}), 0u);
    EXPECT_NE(accel->lab().client().run({"ip", "link", "show", "vestorilatun"}).status, 0);
}

// The screen of the test's Xvfb as seen from outside the client: pictures,
// pixels, the client's windows and the pointer, through the X server's own
// tools (import, convert, xdotool).
class Screen {
public:
    explicit Screen(std::string pictures) : pictures_(std::move(pictures)) {
        std::error_code ec;
        std::filesystem::remove_all(pictures_, ec);
        std::filesystem::create_directories(pictures_, ec);
    }

    // Takes a picture of the whole screen and keeps its pixels.
    bool take() {
        const std::string png = pictures_ + "/last.png";
        std::string raw;
        if (sh("import -window root '" + png + "'") != 0 ||
            sh("convert '" + png + "' -depth 8 rgb:'" + pictures_ + "/last.rgb'") != 0)
            return false;
        rgb_ = read_text(pictures_ + "/last.rgb");
        return rgb_.size() == std::size_t{kWidth} * kHeight * 3;
    }
    // Keeps the last picture as the step's own.
    void keep(const std::string& name) {
        const std::string to = pictures_ + "/" + std::to_string(++count_) + "-" + name + ".png";
        std::error_code ec;
        std::filesystem::copy_file(pictures_ + "/last.png", to,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        kept_.push_back(to);
    }
    const std::vector<std::string>& kept() const { return kept_; }

    // The colour at a screen point as 0xRRGGBB, -1 outside the picture.
    long pixel(int x, int y) const {
        if (x < 0 || y < 0 || x >= kWidth || y >= kHeight || rgb_.empty())
            return -1;
        const std::size_t at = (std::size_t(y) * kWidth + x) * 3;
        auto c = [&](std::size_t i) { return static_cast<unsigned char>(rgb_[at + i]); };
        return (long(c(0)) << 16) | (c(1) << 8) | c(2);
    }
    // The first run of pixels for which `is(colour)` holds, in the column x
    // from y0 to y1: its top and bottom; {-1, -1} when there is none.
    template <typename Is>
    std::pair<int, int> run_in_column(int x, int y0, int y1, Is is) const {
        int top = -1;
        for (int y = y0; y <= y1; ++y) {
            const long c = pixel(x, y);
            if (c >= 0 && is(c)) {
                if (top < 0)
                    top = y;
            } else if (top >= 0) {
                return {top, y - 1};
            }
        }
        return {top, top < 0 ? -1 : y1};
    }

    struct Window {
        std::string id;
        int x = 0, y = 0, width = 0, height = 0;
    };
    // The shown window of the client (class Vestorila) of that size.
    std::optional<Window> client_window(int width, int height) const {
        std::string ids;
        if (sh("xdotool search --onlyvisible --class '^Vestorila$'", &ids) != 0)
            return std::nullopt;
        std::istringstream list(ids);
        for (std::string id; std::getline(list, id);) {
            std::string geometry;
            if (id.empty() || sh("xdotool getwindowgeometry --shell " + id, &geometry) != 0)
                continue;
            std::map<std::string, int> g;
            std::istringstream lines(geometry);
            for (std::string line; std::getline(lines, line);)
                if (const auto eq = line.find('='); eq != std::string::npos)
                    g[line.substr(0, eq)] = std::atoi(line.c_str() + eq + 1);
            if (g["WIDTH"] == width && g["HEIGHT"] == height)
                return Window{id, g["X"], g["Y"], width, height};
        }
        return std::nullopt;
    }

    static void move_to(int x, int y) {
        sh("xdotool mousemove --sync " + std::to_string(x) + " " + std::to_string(y));
    }
    static void click_at(int x, int y) {
        move_to(x, y);
        sh("xdotool click 1");
    }

    ~Screen() {
        std::error_code ec;
        std::filesystem::remove(pictures_ + "/last.rgb", ec);
        std::filesystem::remove(pictures_ + "/last.png", ec);
    }

    static constexpr int kWidth = 1280;
    static constexpr int kHeight = 800;

private:
    std::string pictures_;
    std::string rgb_;
    int count_ = 0;
    std::vector<std::string> kept_;
};

// Polls `ready` (a picture of the screen taken before each poll) until it
// holds or `within` has passed.
template <typename Ready>
bool wait_on_screen(Screen& screen, std::chrono::seconds within, Ready ready) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    do {
        if (screen.take() && ready())
            return true;
        std::this_thread::sleep_for(250ms);
    } while (std::chrono::steady_clock::now() < deadline);
    return false;
}

// The lab card's picture (a light blue at its top left); the hover panel's
// status icon and the page's start button (#3A56E4 to #6C4CF0, #5478FF):
// blue with some red.
bool card_blue(long c) {
    return (c & 0xff) > 0xd0 && (c >> 16) < 0x40 && ((c >> 8) & 0xff) > 0x70;
}
bool button_blue(long c) {
    return (c & 0xff) > 0xd8 && (c >> 16) > 0x30 && (c >> 16) < 0x80 && ((c >> 8) & 0xff) < 0x80;
}

// The engine processes of the installed program folder: pids.
std::vector<pid_t> engines_of(const std::string& engine_path) {
    return accel_lab::processes_of(engine_path);
}

std::string status_line(pid_t pid, const char* key) {
    std::istringstream in(read_text("/proc/" + std::to_string(pid) + "/status"));
    for (std::string line; std::getline(in, line);)
        if (line.rfind(key, 0) == 0)
            return line.substr(std::strlen(key));
    return {};
}

// The whole road of a user of the group, from outside: scripts/install, then
// the real installed client started by the menu entry's Exec line as that
// user, in the lab's client namespace, against the lab service (in "wan",
// with its catalogue of one game, the lab's downloader, and node-a as its
// line), on the test's own Xvfb, driven by the pointer only. The windows are
// of fixed size and laid out by the skin; each click point is found on the
// screen (the window's place from the X server, the control's from its
// colour along a column the layout puts it in), and each step waits for what
// the screen shows. The pictures of the steps go to
// test-artifacts/installed_accel/ in the build tree.
TEST_F(Installed, AGroupMemberAcceleratesFromTheMenuEntrysClientByPointerAlone) {
    if (sh("command -v Xvfb && command -v xdotool && command -v import && command -v convert") !=
        0) {
        if (vlab::under_ci())
            FAIL() << "Xvfb, xdotool or imagemagick is missing: scripts/setup installs them";
        GTEST_SKIP() << "needs Xvfb, xdotool and imagemagick to drive the client from outside";
    }
    std::string why;
    bool no_lab = false;
    accel_lab::Setup setup;
    setup.wan_hosts = {kWeb};
    auto accel = accel_lab::AccelLab::create(setup, &why, &no_lab);
    if (no_lab) {
        if (vlab::under_ci())
            FAIL() << "network lab cannot be built under CI: " << why;
        GTEST_SKIP() << "no network lab here: " << why;
    }
    ASSERT_NE(accel, nullptr) << why;
    constexpr std::size_t kBytes = 2u << 20;
    const int fd = accel->lab().wan().in([] { return listen_on(kWeb, kWebPort); });
    ASSERT_GE(fd, 0);
    FileServer web(fd, kBytes);

    // The lab service in "wan", on the client's gateway address; its
    // catalogue names node-a (kRelay:kRelayPort) as the game's line.
    const std::string service_dir = top_ + "/service";
    ASSERT_EQ(mkdir(service_dir.c_str(), 0700), 0);
    peer::LabConfig lab_config;
    lab_config.folder = service_dir;
    lab_config.host = vlab::kGatewayAddr;
    lab_config.port = 8443;
    lab_config.data_key = "installed-lab-data-file-key";
    ASSERT_EQ(lab_config.data_key.size(), 27u);
    lab_config.relay_ip = accel_lab::kRelay;
    lab_config.relay_port = accel_lab::kRelayPort;
    peer::LabService service(lab_config);
    ASSERT_TRUE(accel->lab().wan().in([&] { return service.start(&why); })) << why;
    const std::string requests = service_dir + "/requests.log";
    service.peer().set_log_file(requests);
    const std::string ca = top_ + "/lab-ca.pem";
    std::filesystem::copy_file(service.ca_file(), ca);
    ASSERT_EQ(chmod(ca.c_str(), 0644), 0);

    // A new user of the group: a home with the lab account remembered (the
    // main window signs in by itself), the lab game in its games, and the
    // game's start program set: the lab's downloader.
    const uid_t member = free_id(64700);
    ASSERT_NE(member, 0u);
    const std::string home = make_home(member);
    ASSERT_FALSE(home.empty());
    const std::string data_dir = home + "/data/ves_tor_ila/data";
    std::filesystem::create_directories(data_dir);
    ASSERT_TRUE(service.write_client_data(data_dir, &why)) << why;
    const std::string settings_file = data_dir + "/user_data.qb";
    auto settings = nlohmann::json::parse(peer::rc4(lab_config.data_key, read_text(settings_file)));
    const auto area_id =
        service.game()["mobile_game_info"][0]["area_game_info"][0]["area_game_id"].get<int>();
    const std::string downloader = home + "/lab-download";
    settings["area_game_start_path"] =
        nlohmann::json::array({nlohmann::json::array({area_id, downloader})});
    settings["acc_show_close_process_tip"] = 2;  // a curl of the machine's is none of ours
    { std::ofstream(settings_file) << peer::rc4(lab_config.data_key, settings.dump()); }
    {
        std::ofstream(downloader) << "#!/bin/sh\ncurl -sS --max-time 120 -o '" << home
                                  << "/download.bin' -w '%{size_download}' http://" << kWeb << ":"
                                  << kWebPort << "/file >'" << home << "/download.part' 2>'" << home
                                  << "/download.err' && mv '" << home << "/download.part' '" << home
                                  << "/download.txt'\n";
    }
    ASSERT_EQ(chmod(downloader.c_str(), 0755), 0);
    const std::string resolv = home + "/resolv.conf";
    { std::ofstream(resolv) << "nameserver 192.0.2.53\n"; }
    const std::string runtime = home + "/runtime";
    ASSERT_EQ(mkdir(runtime.c_str(), 0700), 0);
    for (const auto& e : std::filesystem::recursive_directory_iterator(home))
        ASSERT_EQ(lchown(e.path().c_str(), member, member), 0) << e.path();

    // The administrator's settings: the lab's data-file key, its certificate
    // authority, the relay's scramble byte, the lab's resolver file.
    ASSERT_TRUE(std::filesystem::create_directories(bin_));
    {
        std::ofstream(bin_ + "vestorila.conf")
            << "data_file_key=" << lab_config.data_key << "\nservice_ca_file=" << ca
            << "\nrelay_scramble_byte=0x5c\nresolv_conf=" << resolv << "\n";
    }
    std::string out;
    ASSERT_EQ(install(&out), 0) << out;
    const std::string exec = exec_line();
    ASSERT_EQ(exec, bin_ + "Vestorila");
    const std::string engine_path = bin_ + "ove_trin";

    // A stand-in pkexec first in PATH records any request for elevation.
    const std::string fake_bin = top_ + "/fakebin";
    const std::string asked = top_ + "/pkexec-asked";
    ASSERT_EQ(mkdir(fake_bin.c_str(), 0755), 0);
    { std::ofstream(fake_bin + "/pkexec") << "#!/bin/sh\necho \"$@\" > '" << asked << "'\n"; }
    ASSERT_EQ(chmod((fake_bin + "/pkexec").c_str(), 0755), 0);
    { std::ofstream{asked}; }
    ASSERT_EQ(chmod(asked.c_str(), 0666), 0);

    pid_t xvfb = -1;
    uitest::start_xvfb("1280x800x24", &xvfb);
    ASSERT_GT(xvfb, 0);
    const std::string console = top_ + "/client-console.txt";
    const pid_t client = start_as_user(
        member, {group_}, {exec},
        {"HOME=" + home, "XDG_DATA_HOME=" + home + "/data", "XDG_CONFIG_HOME=" + home + "/config",
         "XDG_CACHE_HOME=" + home + "/cache", "XDG_RUNTIME_DIR=" + runtime,
         "DISPLAY=" + std::string(getenv("DISPLAY")), "PATH=" + fake_bin + ":/usr/bin:/bin",
         "NO_AT_BRIDGE=1", "GSETTINGS_BACKEND=memory", "ASAN_OPTIONS=detect_leaks=0"},
        console, accel->lab().client().fd());
    ASSERT_GT(client, 0);

    Screen screen(VESTORILA_BUILD_DIR "/test-artifacts/installed_accel");
    std::vector<std::string> failed;
    std::optional<Screen::Window> main_wnd, node_wnd;
    int card_x = 0, card_y = 0, start_x = 0, start_y = 0;
    pid_t engine = 0;
    std::string engine_uid, engine_caps;
    // Runs one step: waits for what it shows, keeps its picture; on a step
    // not reached, the rest is skipped.
    auto step = [&](const char* name, std::chrono::seconds within, auto ready) {
        if (!failed.empty())
            return false;
        const bool reached = wait_on_screen(screen, within, ready);
        screen.keep(reached ? name : std::string(name) + "-not-reached");
        if (!reached)
            failed.push_back(name);
        return reached;
    };

    // The pop-up panel (#14152A) over the middle of the main window.
    auto popup_shown = [&] {
        return screen.pixel(main_wnd->x + 378, main_wnd->y + 135) == 0x14152a &&
               screen.pixel(main_wnd->x + 460, main_wnd->y + 140) == 0x14152a;
    };
    // 1. The main window (1000 x 640) signed in, the lab card on its home
    // page (the card's picture in the column 10 pixels into the card) and the
    // service's pop-up advertisement.
    step("home", 180s, [&] {
        main_wnd = screen.client_window(1000, 640);
        if (!main_wnd || read_text(requests).find("phone_num_md5_login") == std::string::npos)
            return false;
        card_x = main_wnd->x + 200;
        const auto [top, bottom] =
            screen.run_in_column(card_x + 10, main_wnd->y + 200, main_wnd->y + 420, card_blue);
        card_y = top - 2;  // the picture's rounded corner
        return top >= 0 && bottom - top > 100 && popup_shown();
    });
    // The service's pop-up advertisement over the page, shown at every
    // start: its close button at its top right.
    if (failed.empty())
        Screen::click_at(main_wnd->x + 790, main_wnd->y + 142);
    step("pop-up-closed", 30s, [&] { return !popup_shown(); });
    // 2. The pointer on the card (below its buttons): its hover panel with
    // its round blue status icon in the middle shows.
    if (failed.empty())
        Screen::move_to(card_x + 95, card_y + 250);
    step("card-hover", 30s, [&] { return button_blue(screen.pixel(card_x + 75, card_y + 120)); });
    // 3. The node button at the panel's top right opens the node window
    // (700 x 520), which pings the lab's line; its row replaces the wait.
    if (failed.empty())
        Screen::click_at(card_x + 131, card_y + 23);
    step("node-window", 60s, [&] {
        node_wnd = screen.client_window(700, 520);
        if (!node_wnd)
            return false;
        // The first row: plain, chosen or under the pointer.
        const long row = screen.pixel(node_wnd->x + 30, node_wnd->y + 151);
        return row == 0x25284a || row == 0x1e2566 || row == 0x252f3f;
    });
    // 4. Its ok button (bottom right) starts the installed engine, as this
    // user with the file's capabilities, in mode 16: the acceleration page
    // with its blue "start game" button, the adapter in the lab's client,
    // and the engine's first line report (on its console, the client's) in
    // before the picture that follows it.
    if (failed.empty())
        Screen::click_at(node_wnd->x + 620, node_wnd->y + 487);
    bool reported = false;
    step("accelerated", 90s, [&] {
        const bool reported_before = reported;
        reported =
            read_text(console).find(R"("ove_trin_msg_type":"acc_ping_info")") != std::string::npos;
        if (!reported_before)
            return false;
        const std::vector<pid_t> engines = engines_of(engine_path);
        if (engines.size() != 1 || screen.client_window(700, 520) ||
            accel->lab().client().run({"ip", "link", "show", "vestorilatun"}).status != 0)
            return false;
        engine = engines.front();
        engine_uid = status_line(engine, "Uid:");
        engine_caps = status_line(engine, "CapEff:");
        const auto [top, bottom] = screen.run_in_column(main_wnd->x + 230, main_wnd->y + 300,
                                                        main_wnd->y + 620, button_blue);
        start_x = main_wnd->x + 295;
        start_y = (top + bottom) / 2;
        return top >= 0 && bottom - top > 20;
    });
    // 5. "Start game" runs the game's start program, the lab's downloader,
    // whose download the engine carries through node-a.
    if (failed.empty())
        Screen::click_at(start_x, start_y);
    step("downloaded", 150s, [&] { return std::filesystem::exists(home + "/download.txt"); });
    // 6. "Stop" (the same row, right-aligned): the engine ends, the home
    // page with the lab card shows again.
    if (failed.empty())
        Screen::click_at(main_wnd->x + 899, start_y);
    step("stopped", 60s, [&] {
        if (!engines_of(engine_path).empty())
            return false;
        const auto [top, bottom] =
            screen.run_in_column(card_x + 10, main_wnd->y + 200, main_wnd->y + 420, card_blue);
        return top >= 0 && bottom - top > 100;
    });

    // What the lab's client namespace holds after the stop.
    const bool adapter_left =
        accel->lab().client().run({"ip", "link", "show", "vestorilatun"}).status == 0;
    const std::size_t routes_left =
        count_own(accel->lab().client(), {"route", "show", "table", "all"}, "protocol", {"211"});
    const std::size_t rules_left =
        count_own(accel->lab().client(), {"rule", "show"}, "table", {"2661", "2662"});
    const bool client_running = kill(client, 0) == 0;
    kill(client, SIGTERM);
    int status = 0;
    for (int i = 0; i < 200 && waitpid(client, &status, WNOHANG) == 0; ++i)
        std::this_thread::sleep_for(50ms);
    if (waitpid(client, &status, WNOHANG) == 0) {
        kill(client, SIGKILL);
        waitpid(client, &status, 0);
    }
    for (const pid_t left : engines_of(engine_path))
        kill(left, SIGKILL);
    uitest::end_child(xvfb);

    // The client's log (its engine's aside: the engine's log is its own).
    std::string log;
    for (const auto& f : std::filesystem::recursive_directory_iterator(home + "/data"))
        if (f.is_regular_file() && f.path().extension() == ".log" &&
            f.path().filename() != "ove_trin.log")
            log += read_text(f.path());
    auto tail = [](const std::string& text) {
        return text.size() > 4000 ? text.substr(text.size() - 4000) : text;
    };
    ASSERT_TRUE(failed.empty()) << "step " << failed.front() << " not reached; pictures in "
                                << VESTORILA_BUILD_DIR "/test-artifacts/installed_accel"
                                << "\ndownload: " << read_text(home + "/download.err")
                                << "\nclient's log:\n"
                                << tail(log);
    EXPECT_TRUE(client_running) << tail(read_text(console));
    // The installed engine ran as the member, with exactly its two
    // capabilities, and nobody was asked for elevation.
    EXPECT_EQ(std::atol(engine_uid.c_str()), static_cast<long>(member)) << engine_uid;
    EXPECT_EQ(std::strtoull(engine_caps.c_str(), nullptr, 16), (1ull << 12) | (1ull << 13))
        << engine_caps;
    EXPECT_EQ(read_text(asked), "") << "elevation was asked for";
    // The engine's own reports (its console is the client's): accelerated
    // in capture mode 16, stopped on request.
    const std::string engine_console = read_text(console);
    EXPECT_NE(engine_console.find(R"({"acc_result":0,"ove_trin_msg_type":"acc_result"})"),
              std::string::npos)
        << tail(engine_console);
    EXPECT_NE(engine_console.find(R"("mode":16,"node_name":"Lab-1")"), std::string::npos)
        << tail(engine_console);
    EXPECT_NE(engine_console.find(R"({"ove_trin_msg_type":"stop_acc_result"})"), std::string::npos)
        << tail(engine_console);
    // The download: every byte, through node-a's relay.
    const std::string data = read_text(home + "/download.bin");
    bool same = data.size() == kBytes;
    for (std::size_t i = 0; same && i < data.size(); ++i)
        same = data[i] == pattern(i);
    EXPECT_TRUE(same) << data.size() << " bytes; " << read_text(home + "/download.err");
    std::uint64_t relayed = 0;
    for (const peers::RelayedFlow& f : accel->relay().flows())
        relayed += f.bytes_down;
    EXPECT_GE(relayed, kBytes);
    EXPECT_EQ(web.last_peer(), accel_lab::kRelay);
    // Nothing of the acceleration left.
    EXPECT_FALSE(adapter_left);
    EXPECT_EQ(routes_left, 0u);
    EXPECT_EQ(rules_left, 0u);
    EXPECT_EQ(log.find(VESTORILA_BUILD_DIR), std::string::npos) << log.substr(0, 3000);
}

}  // namespace
