// The program Vestorila itself on an Xvfb display of the test's own, against
// the local HTTPS test service: start-up through the splash to the main
// window (signed in automatically, a notice tip shown), a second start that
// exits at once and brings the first forward, one on another display that is
// told so there, hostile advertisement pictures, the home page's carousel of
// large pictures, and a read-only home.
// Screenshots of the display go to the build tree (test-artifacts/).
#include <arpa/inet.h>
#include <cairo.h>
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <net/if.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "platform/sanitizers.h"
#include "tests/peers/service/service_peer.h"
#include "tests/peers/service/test_pki.h"
#include "tests/support/jpeg_writer.h"
#include "tests/support/picture_fixtures.h"
#include "tests/support/process_tree.h"
#include "tests/support/real_pictures.h"
#include "tests/ui/ui_test_support.h"
#include "utilities/util/data_file.h"
#include "utilities/util/program_config.h"
#include "vestorila/core/userdatastore.h"

// Last: Xlib defines names that the headers above use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include "tests/ui/x_screen.h"
#include "tests/ui/xvfb_spawn.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "client-run-test-data-key-27";

std::string artifacts() {
    std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
    fs::create_directories(dir);
    return dir;
}

class Xvfb {
public:
    // Started after the test's service threads run: spawn_xvfb is safe then.
    explicit Xvfb(const char* screen = "1280x800x24") {
        uitest::spawn_xvfb(screen, &pid_, &number_, &why_);
    }
    ~Xvfb() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    std::string display() const { return number_.empty() ? "" : ":" + number_; }
    const std::string& why() const { return why_; }

    // The whole screen as a PNG file.
    bool screenshot(const std::string& path) const {
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return false;
        const bool ok = uitest::save_screen_png(d, path);
        XCloseDisplay(d);
        return ok;
    }

    // The viewable windows that have a title (the client's, not a window
    // manager's frames), at any depth below the root, with where they are in
    // the screen's coordinates.
    struct Geometry {
        std::string title;
        int x = 0, y = 0, width = 0, height = 0;
    };
    std::vector<Geometry> titled_windows() const {
        std::vector<Geometry> out;
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return out;
        // A window may go between the tree's reading and the questions
        // about it: Xlib's own handler would end the test's process there.
        XSync(d, False);
        const XErrorHandler before = XSetErrorHandler(+[](Display*, XErrorEvent*) { return 0; });
        std::function<void(Window, int)> walk = [&](Window w, int depth) {
            Window root = 0, parent = 0, *children = nullptr;
            unsigned count = 0;
            if (depth > 3 || XQueryTree(d, w, &root, &parent, &children, &count) == 0)
                return;
            for (unsigned i = 0; i < count; ++i) {
                XWindowAttributes a{};
                if (XGetWindowAttributes(d, children[i], &a) == 0 || a.map_state != IsViewable)
                    continue;
                // The title in any encoding (GTK gives a Chinese one as
                // compound text), as UTF-8.
                XTextProperty prop{};
                if (XGetWMName(d, children[i], &prop) != 0) {
                    char** list = nullptr;
                    int n = 0;
                    std::string title;
                    if (Xutf8TextPropertyToTextList(d, &prop, &list, &n) >= 0 && n > 0)
                        title = list[0];
                    if (list != nullptr)
                        XFreeStringList(list);
                    XFree(prop.value);
                    int x = 0, y = 0;
                    Window child = 0;
                    XTranslateCoordinates(d, children[i], DefaultRootWindow(d), 0, 0, &x, &y,
                                          &child);
                    out.push_back({title, x, y, a.width, a.height});
                }
                walk(children[i], depth + 1);
            }
            if (children != nullptr)
                XFree(children);
        };
        walk(DefaultRootWindow(d), 0);
        XSync(d, False);
        XSetErrorHandler(before);
        XCloseDisplay(d);
        return out;
    }
    // The largest of those of that title; nothing when none is shown.
    std::optional<Geometry> window_titled(const std::string& title) const {
        std::optional<Geometry> found;
        for (const Geometry& g : titled_windows()) {
            if (g.title == title && (!found || g.width * g.height > found->width * found->height))
                found = g;
        }
        return found;
    }

    // The X resource the desktop's font resolution comes from (Xft.dpi),
    // as a desktop at that scale sets it.
    bool set_dpi(int dpi) const {
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return false;
        const std::string text = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
        XChangeProperty(d, DefaultRootWindow(d), XInternAtom(d, "RESOURCE_MANAGER", False),
                        XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        XSync(d, False);
        XCloseDisplay(d);
        return true;
    }

    // A window manager runs on the display (an X client redirects the
    // root's map requests).
    bool managed() const {
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return false;
        XWindowAttributes root{};
        const bool yes = XGetWindowAttributes(d, DefaultRootWindow(d), &root) != 0 &&
                         (root.all_event_masks & SubstructureRedirectMask) != 0;
        XCloseDisplay(d);
        return yes;
    }

    // The colour of one point of the screen (0xRRGGBB).
    unsigned long pixel(int x, int y) const {
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return 0;
        XImage* img = XGetImage(d, DefaultRootWindow(d), x, y, 1, 1, AllPlanes, ZPixmap);
        unsigned long p = img != nullptr ? XGetPixel(img, 0, 0) & 0xFFFFFF : 0;
        if (img != nullptr)
            XDestroyImage(img);
        XCloseDisplay(d);
        return p;
    }

    // Whether a viewable top-level window of that title is on the screen
    // (the display runs no window manager: the top levels are the root's
    // children).
    bool shows_window(const std::string& title) const {
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return false;
        Window root = 0, parent = 0, *children = nullptr;
        unsigned count = 0;
        bool found = false;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &count) != 0) {
            for (unsigned i = 0; i < count && !found; ++i) {
                XWindowAttributes a{};
                char* name = nullptr;
                // A window gone meanwhile answers neither.
                if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable &&
                    XFetchName(d, children[i], &name) != 0 && name != nullptr)
                    found = title == name;
                if (name != nullptr)
                    XFree(name);
            }
            if (children != nullptr)
                XFree(children);
        }
        XCloseDisplay(d);
        return found;
    }

    // A left click at a point of the screen through the X server.
    bool click(int x, int y) const {
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return false;
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XTestFakeButtonEvent(d, 1, True, CurrentTime);
        XTestFakeButtonEvent(d, 1, False, CurrentTime);
        XSync(d, False);
        XCloseDisplay(d);
        return true;
    }

    // The pointer moved to a point of the screen through the X server.
    bool move(int x, int y) const {
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return false;
        XTestFakeMotionEvent(d, -1, x, y, CurrentTime);
        XSync(d, False);
        XCloseDisplay(d);
        return true;
    }

    // The whole screen's points (0xRRGGBB), row by row; empty when the
    // display cannot be read.
    struct Screen {
        int width = 0, height = 0;
        std::vector<unsigned long> rgb;
        unsigned long at(int x, int y) const {
            return rgb[static_cast<std::size_t>(y) * width + x];
        }
    };
    Screen grab() const {
        Screen s;
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return s;
        XWindowAttributes a{};
        XGetWindowAttributes(d, DefaultRootWindow(d), &a);
        XImage* img =
            XGetImage(d, DefaultRootWindow(d), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        if (img != nullptr) {
            s.width = a.width;
            s.height = a.height;
            s.rgb.reserve(static_cast<std::size_t>(a.width) * a.height);
            for (int y = 0; y < a.height; ++y)
                for (int x = 0; x < a.width; ++x)
                    s.rgb.push_back(XGetPixel(img, x, y) & 0xFFFFFF);
            XDestroyImage(img);
        }
        XCloseDisplay(d);
        return s;
    }

    // The box of the screen's points of a colour that `wanted` accepts (the
    // first such colour met, row by row): false when there is none.
    struct Box {
        int x0 = 0, y0 = 0, x1 = 0, y1 = 0;  // x1, y1 past the last point
        unsigned long rgb = 0;
    };
    bool find_colour(const std::function<bool(unsigned long)>& wanted, Box* box) const {
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return false;
        XWindowAttributes a{};
        XGetWindowAttributes(d, DefaultRootWindow(d), &a);
        XImage* img =
            XGetImage(d, DefaultRootWindow(d), 0, 0, a.width, a.height, AllPlanes, ZPixmap);
        bool found = false;
        for (int y = 0; img != nullptr && y < a.height; ++y)
            for (int x = 0; x < a.width; ++x) {
                const unsigned long p = XGetPixel(img, x, y) & 0xFFFFFF;
                if (!found && wanted(p)) {
                    found = true;
                    *box = Box{x, y, x + 1, y + 1, p};
                } else if (found && p == box->rgb) {
                    box->x0 = std::min(box->x0, x);
                    box->x1 = std::max(box->x1, x + 1);
                    box->y1 = y + 1;
                }
            }
        if (img != nullptr)
            XDestroyImage(img);
        XCloseDisplay(d);
        return found;
    }

    // The shown top-level window of that title (_NET_WM_NAME) whose class
    // is the program's, with whether the window manager is asked to keep it
    // above the others; 0 when there is none.
    Window program_window(const std::string& title, bool* above) const {
        Display* d = XOpenDisplay(display().c_str());
        if (d == nullptr)
            return 0;
        Window found = 0;
        Window root, parent, *kids = nullptr;
        unsigned n = 0;
        if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &kids, &n)) {
            for (unsigned i = 0; i < n && found == 0; ++i) {
                XWindowAttributes a{};
                XClassHint hint{};
                if (!XGetWindowAttributes(d, kids[i], &a) || a.map_state != IsViewable ||
                    !XGetClassHint(d, kids[i], &hint))
                    continue;
                const bool ours =
                    hint.res_class != nullptr && std::string(hint.res_class) == "Vestorila";
                XFree(hint.res_name);
                XFree(hint.res_class);
                if (ours && property_text(d, kids[i], "_NET_WM_NAME") == title)
                    found = kids[i];
            }
        }
        if (kids != nullptr)
            XFree(kids);
        if (found != 0 && above != nullptr) {
            Atom type;
            int format;
            unsigned long count = 0, after = 0;
            unsigned char* data = nullptr;
            const Atom want = XInternAtom(d, "_NET_WM_STATE_ABOVE", False);
            *above = false;
            if (XGetWindowProperty(d, found, XInternAtom(d, "_NET_WM_STATE", False), 0, 32, False,
                                   XA_ATOM, &type, &format, &count, &after, &data) == Success &&
                data != nullptr) {
                for (unsigned long i = 0; i < count; ++i)
                    *above = *above || reinterpret_cast<Atom*>(data)[i] == want;
            }
            if (data != nullptr)
                XFree(data);
        }
        XCloseDisplay(d);
        return found;
    }

private:
    static std::string property_text(Display* d, Window w, const char* name) {
        Atom type;
        int format;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        std::string out;
        if (XGetWindowProperty(d, w, XInternAtom(d, name, False), 0, 256, False,
                               XInternAtom(d, "UTF8_STRING", False), &type, &format, &count, &after,
                               &data) == Success &&
            data != nullptr)
            out.assign(reinterpret_cast<char*>(data), count);
        if (data != nullptr)
            XFree(data);
        return out;
    }

    pid_t pid_ = -1;
    std::string number_;
    std::string why_;
};

// The sizes of the top-level windows mapped on a display from the watch's
// start on, in the order they were mapped, read from the X server's
// notifications (the display runs no window manager: the top levels are the
// root's children), so that a window mapped for an instant is seen too.
class MapWatch {
public:
    explicit MapWatch(const std::string& display) : d_(XOpenDisplay(display.c_str())) {
        if (d_ == nullptr)
            return;
        XSelectInput(d_, DefaultRootWindow(d_), SubstructureNotifyMask);
        XSync(d_, False);
    }
    ~MapWatch() {
        if (d_ != nullptr)
            XCloseDisplay(d_);
    }
    MapWatch(const MapWatch&) = delete;
    MapWatch& operator=(const MapWatch&) = delete;

    bool watching() const { return d_ != nullptr; }

    // What was mapped until now since the watch began or was last cleared.
    std::vector<std::pair<int, int>> mapped() {
        if (d_ == nullptr)
            return mapped_;
        XSync(d_, False);
        while (XPending(d_) > 0) {
            XEvent e;
            XNextEvent(d_, &e);
            if (e.type == CreateNotify)
                sizes_[e.xcreatewindow.window] = {e.xcreatewindow.width, e.xcreatewindow.height};
            else if (e.type == ConfigureNotify)
                sizes_[e.xconfigure.window] = {e.xconfigure.width, e.xconfigure.height};
            else if (e.type == MapNotify)
                mapped_.push_back(sizes_[e.xmap.window]);
        }
        return mapped_;
    }
    void clear() {
        mapped();
        mapped_.clear();
    }

private:
    Display* d_;
    std::map<Window, std::pair<int, int>> sizes_;
    std::vector<std::pair<int, int>> mapped_;
};

std::string read_text(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// A number of a running process's /proc status (its field KEY, "VmRSS:"
// say), or `unknown`.
long status_number(pid_t pid, const std::string& key, long unknown) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind(key, 0) == 0)
            return std::stol(line.substr(key.size()));
    return unknown;
}

// The peak resident size of a running process, in KiB (-1 when unknown).
long peak_kib(pid_t pid) {
    return status_number(pid, "VmHWM:", -1);
}

// The resident size of a running process, in KiB (-1 when unknown).
long resident_kib(pid_t pid) {
    return status_number(pid, "VmRSS:", -1);
}

// The threads of a running process (0 when unknown).
int process_threads(pid_t pid) {
    return static_cast<int>(status_number(pid, "Threads:", 0));
}

// The sizes of the windows shown on a display's root.
std::vector<std::pair<int, int>> shown_window_sizes(const std::string& display) {
    std::vector<std::pair<int, int>> sizes;
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr)
        return sizes;
    Window root = 0, parent = 0;
    Window* children = nullptr;
    unsigned int n = 0;
    if (XQueryTree(d, DefaultRootWindow(d), &root, &parent, &children, &n) != 0) {
        for (unsigned int i = 0; i < n; ++i) {
            XWindowAttributes a{};
            if (XGetWindowAttributes(d, children[i], &a) != 0 && a.map_state == IsViewable)
                sizes.emplace_back(a.width, a.height);
        }
        if (children != nullptr)
            XFree(children);
    }
    XCloseDisplay(d);
    return sizes;
}

// A PNG of one colour (0xRRGGBB), as a service's advertisement picture.
std::string solid_png(int width, int height, unsigned rgb) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, width, height);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, ((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0,
                         (rgb & 0xFF) / 255.0);
    cairo_paint(cr);
    cairo_destroy(cr);
    std::string out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int length) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

// A PNG of width x height of one colour (0xRRGGBB): a palette of that one
// colour and deflated rows of zero bytes, so that 2048 x 2048 is a few KB.
// The rows are deflated once for all the pictures of one size (`rows`).
std::string palette_png(std::uint32_t width, std::uint32_t height, unsigned rgb,
                        std::string* rows) {
    if (rows->empty()) {
        const std::string grey = pictures::png(width, height);
        // The grey picture's one IDAT chunk, after its signature and IHDR.
        const std::size_t at = 8 + 12 + 13;
        const std::uint32_t length = (std::uint32_t(std::uint8_t(grey[at])) << 24) |
                                     (std::uint32_t(std::uint8_t(grey[at + 1])) << 16) |
                                     (std::uint32_t(std::uint8_t(grey[at + 2])) << 8) |
                                     std::uint32_t(std::uint8_t(grey[at + 3]));
        *rows = grey.substr(at + 8, length);
    }
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    pictures::put_be32(ihdr, width);
    pictures::put_be32(ihdr, height);
    ihdr += std::string("\x08\x03\x00\x00\x00", 5);  // 8 bits, palette
    pictures::png_chunk(out, "IHDR", ihdr);
    std::string plte;
    plte += static_cast<char>((rgb >> 16) & 0xFF);
    plte += static_cast<char>((rgb >> 8) & 0xFF);
    plte += static_cast<char>(rgb & 0xFF);
    pictures::png_chunk(out, "PLTE", plte);
    pictures::png_chunk(out, "IDAT", *rows);
    pictures::png_chunk(out, "IEND", "");
    return out;
}

// The service's answer to the saved account's sign-in, heart beats every
// heart_beat_ms (it reads as a heart beat's answer too).
nlohmann::json signed_in_answer(std::int64_t heart_beat_ms) {
    return {{"phone_num", "+8613800001234"},
            {"passwd_md5", "0123456789abcdef0123456789abcdef"},
            {"user_key", "lab-key"},
            {"server_time", 1700000000},
            {"user_vip_time", 0},
            {"vip_type", 0},
            {"heart_beat_time", heart_beat_ms},
            {"last_login_time", 1700000000}};
}

// A picture a browser shows, as the pop-up advertisement of a start: two
// colours, red and green, the halves as they are upright.
struct UprightPicture {
    std::string name;
    std::string bytes;
    int dx, dy;  // where red lies from green, in halves of the picture area
};

class ClientRunTest : public ::testing::Test {
protected:
    ClientRunTest() = default;
    // On a screen of that geometry ("1366x768x24").
    explicit ClientRunTest(const char* screen) : xvfb_(screen) {}

    void SetUp() override {
        ASSERT_FALSE(xvfb_.display().empty()) << "Xvfb did not start: " << xvfb_.why();
        root_ = uitest::temp_dir() + "/client-run";
        // Each case starts from an empty folder, as it does alone: what an
        // earlier case of this process left (its crash report, kept
        // pictures, settings, logs) is not this case's.
        std::error_code ec;
        fs::remove_all(root_, ec);
        ASSERT_FALSE(fs::exists(root_)) << "cannot empty " << root_ << ": " << ec.message();
        fs::create_directories(root_ + "/program/data");
        fs::create_directories(root_ + "/home");
        fs::create_directories(root_ + "/runtime");
        chmod((root_ + "/runtime").c_str(), 0700);

        // The test's own data-file key, for the files written here and the
        // client alike.
        setenv("VESTORILA_DATA_FILE_KEY", kKey, 1);
        util::reload_program_settings();

        ASSERT_TRUE(peer::make_test_pki(root_, pki_));
        service_ = std::make_unique<peer::ServicePeer>(true, pki_.server_cert, pki_.server_key);
        ASSERT_TRUE(service_->start());

        // The program folder: the client, its skin and its data files.
        fs::copy_file(std::string(UI_BIN_DIR) + "/Vestorila", root_ + "/program/Vestorila",
                      fs::copy_options::overwrite_existing);
        // The skin packed here with the test's own password.
        std::string error;
        ASSERT_TRUE(uikit::pack_skin_folders(
            {UI_SKIN_DIR, UI_SKIN_ART_DIR}, root_ + "/program/skin.zip", uitest::kPassword, &error))
            << error;
        const std::string base = service_->base_url();
        nlohmann::json product = {{"account_url", service_->api_url()},
                                  {"notice_url", base + "/notice"},
                                  {"config_file_url", base + "/config/"},
                                  {"recharge_url", base + "/recharge"},
                                  {"ke_fu_url", base + "/service"},
                                  {"config_file_path", "./data/"},
                                  {"config_file_info", nlohmann::json::array()}};
        ASSERT_EQ(util::write_encrypted_file(root_ + "/program/data/product.qb", product.dump()),
                  0);

        // A notice of today, and an account saved for the automatic sign-in.
        std::time_t now = std::time(nullptr);
        std::tm tm{};
        localtime_r(&now, &tm);
        char today[32];
        std::strftime(today, sizeof today, "%Y-%m-%dT08:00:00", &tm);
        peer::FileScript notices;
        notices.content = nlohmann::json::array({{{"title", {{"rendered", "实验室公告：欢迎使用"}}},
                                                  {"link", base + "/news/1"},
                                                  {"date", today}}})
                              .dump();
        service_->serve_file("/notice", notices);
        peer::Script login;
        login.response = signed_in_answer(60000);
        service_->script("phone_num_md5_login", login);
        peer::Script start_up;
        // The splash stays long enough to be seen, for a second start and
        // for the splash's close, also on a loaded machine (a second client
        // of the sanitizer build takes seconds to start and exit there).
        start_up.delay_ms = 15000;
        start_up.response = nlohmann::json::object();
        service_->script("client_start_up", start_up);

        const std::string data_home = root_ + "/home/.local/share";
        fs::create_directories(data_home + "/ves_tor_ila/data");
        core::UserDataStore store([&] { return data_home + "/ves_tor_ila/data"; });
        store.set_save_passwd(true);
        store.set_account("13800001234", "0123456789abcdef0123456789abcdef");
        log_ = data_home + "/ves_tor_ila/log/ves_tor_ila_browser.log";

        env_ = {{"DISPLAY", xvfb_.display()},
                {"HOME", root_ + "/home"},
                {"XDG_DATA_HOME", data_home},
                {"XDG_RUNTIME_DIR", root_ + "/runtime"},
                {"NO_AT_BRIDGE", "1"},
                {"GSETTINGS_BACKEND", "memory"},
                {"VESTORILA_SERVICE_CA_FILE", pki_.ca_cert},
                {"VESTORILA_DATA_FILE_KEY", kKey},
                {"VESTORILA_SKIN_PASSWORD", uitest::kPassword},
                {"ASAN_OPTIONS", "detect_leaks=0"}};
    }

    void TearDown() override {
        for (pid_t p : started_) {
            kill(p, SIGTERM);
            waitpid(p, nullptr, 0);
        }
        if (service_)
            service_->stop();
    }

    // How one start differs from the fixture's: further environment, its
    // standard error into a file, its home mounted read-only.
    struct Launch {
        uid_t uid = 0;
        gid_t gid = 0;
        std::map<std::string, std::string> env;
        std::string stderr_file;
        bool read_only_home = false;
        std::vector<std::string> drop_env;  // names left out of the environment
    };

    // A desktop whose only opener of links is a stand-in: no application is
    // registered for any scheme (the system's MIME database stays: pictures
    // are recognised by it), $BROWSER is unset and the first xdg-open on PATH
    // runs the shell text `body`; the site's address is `site`.
    bool with_stand_in_opener(Launch& launch, const std::string& site, const std::string& body) {
        const std::string no_apps = root_ + "/no-applications";
        const std::string bin = root_ + "/openers";
        fs::create_directories(no_apps);
        fs::create_directory_symlink("/usr/share/mime", no_apps + "/mime");
        fs::create_directories(bin);
        std::ofstream(bin + "/xdg-open") << "#!/bin/sh\n" << body;
        const char* path = std::getenv("PATH");
        launch.env["VESTORILA_SITE_URL"] = site;
        launch.env["XDG_DATA_DIRS"] = no_apps;
        launch.env["PATH"] = bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
        launch.drop_env.push_back("BROWSER");
        return chmod((bin + "/xdg-open").c_str(), 0755) == 0;
    }

    // The client as the test's process, or as another user (uid and gid).
    pid_t start_client(uid_t as_uid = 0, gid_t as_gid = 0) {
        Launch launch;
        launch.uid = as_uid;
        launch.gid = as_gid;
        return start_client(launch);
    }

    // The client's environment: this process's, the fixture's and the
    // start's own settings, without WAYLAND_DISPLAY unless the start names
    // one. Made before the fork: the child of this process (which runs
    // threads) only makes calls that take no lock (an allocation there may
    // wait forever for one another thread held at the fork).
    struct ChildEnvironment {
        std::vector<std::string> entries;
        std::vector<char*> pointers;
    };
    ChildEnvironment client_environment(const std::map<std::string, std::string>& extra,
                                        const std::vector<std::string>& drop = {}) const {
        std::map<std::string, std::string> all;
        for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
            const std::string entry = *e;
            const std::size_t eq = entry.find('=');
            if (eq != std::string::npos)
                all[entry.substr(0, eq)] = entry.substr(eq + 1);
        }
        for (const auto& [k, v] : env_)
            all[k] = v;
        all.erase("WAYLAND_DISPLAY");
        for (const auto& [k, v] : extra)
            all[k] = v;
        for (const std::string& name : drop)
            all.erase(name);
        ChildEnvironment env;
        for (const auto& [k, v] : all)
            env.entries.push_back(k + "=" + v);
        for (std::string& entry : env.entries)
            env.pointers.push_back(entry.data());
        env.pointers.push_back(nullptr);
        return env;
    }

    pid_t start_client(const Launch& launch) {
        const std::string home = root_ + "/home";
        const std::string program = root_ + "/program/Vestorila";
        ChildEnvironment env = client_environment(launch.env, launch.drop_env);
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        pid_t pid = fork();
        if (pid == 0) {
            // A home mounted read-only, in a mount namespace of the client's own.
            if (launch.read_only_home &&
                (unshare(CLONE_NEWNS) != 0 ||
                 mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                 mount(home.c_str(), home.c_str(), nullptr, MS_BIND, nullptr) != 0 ||
                 mount(nullptr, home.c_str(), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) !=
                     0))
                _exit(125);
            if (!launch.stderr_file.empty()) {
                const int fd = open(launch.stderr_file.c_str(),
                                    O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
                if (fd < 0 || dup2(fd, 2) != 2)
                    _exit(124);
            }
            if (launch.uid != 0 &&
                (setgroups(0, nullptr) != 0 || setresgid(launch.gid, launch.gid, launch.gid) != 0 ||
                 setresuid(launch.uid, launch.uid, launch.uid) != 0))
                _exit(126);
            execve(program.c_str(), argv, env.pointers.data());
            _exit(127);
        }
        return pid;
    }

    // The client in a network and mount namespace of its own whose resolver
    // (/etc/resolv.conf) is a socket on its loopback that takes every query
    // and never answers (glibc waits 30 s for each). A watcher beside it
    // holds the socket and writes a byte to the returned pipe at the first
    // query. -1 when the namespaces cannot be made.
    pid_t start_client_in_dns_black_hole(int& first_query) {
        const std::string resolv = root_ + "/resolv.conf";
        std::ofstream(resolv) << "nameserver 127.0.0.1\noptions timeout:30 attempts:1\n";
        const std::string program = root_ + "/program/Vestorila";
        ChildEnvironment env = client_environment({});
        char* const argv[] = {const_cast<char*>(program.c_str()), nullptr};
        int seen[2];
        if (pipe2(seen, O_CLOEXEC) != 0)
            return -1;
        pid_t pid = fork();
        if (pid == 0) {
            close(seen[0]);
            if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
                mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
                mount(resolv.c_str(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0)
                _exit(125);
            const int ctl = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            ifreq ifr{};
            std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
            if (ctl < 0 || ioctl(ctl, SIOCGIFFLAGS, &ifr) != 0)
                _exit(125);
            ifr.ifr_flags |= IFF_UP;
            if (ioctl(ctl, SIOCSIFFLAGS, &ifr) != 0)
                _exit(125);
            const int hole = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(53);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            if (hole < 0 || bind(hole, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0)
                _exit(125);
            if (fork() == 0) {
                // The watcher: ends with the client.
                prctl(PR_SET_PDEATHSIG, SIGKILL);
                char buf[512];
                if (recv(hole, buf, sizeof(buf), 0) > 0 && write(seen[1], "q", 1) != 1)
                    _exit(1);
                for (;;)
                    pause();
            }
            execve(program.c_str(), argv, env.pointers.data());
            _exit(127);
        }
        close(seen[1]);
        first_query = seen[0];
        return pid;
    }

    // Waits until the client's log holds text (by default as long as a
    // start of this build may take on a loaded machine).
    bool wait_log(
        const std::string& text,
        int seconds = static_cast<int>(uitest::patience(std::chrono::seconds(45)).count())) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            if (read_text(log_).find(text) != std::string::npos)
                return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return false;
    }

    // The start-up answer names the home page's carousel ("game_acc_ad"):
    // each picture (name, bytes) served at /ad/NAME, in that order.
    void advertise_carousel(const std::vector<std::pair<std::string, std::string>>& pictures) {
        nlohmann::json units = nlohmann::json::array();
        for (const auto& [name, bytes] : pictures) {
            peer::FileScript file;
            file.content = bytes;
            service_->serve_file("/ad/" + name, file);
            units.push_back({{"image_url", service_->base_url() + "/ad/" + name},
                             {"action_type", 0},
                             {"url", ""},
                             {"popup_ad_show_type", 0}});
        }
        peer::Script start_up;
        start_up.response = {{"ad_list", {{{"ad_type", "game_acc_ad"}, {"ad_unit_list", units}}}}};
        service_->script("client_start_up", start_up);
    }

    // The start-up answer names one pop-up advertisement, served at
    // /ad/NAME; the user's library holds a game, so the main window shows it.
    void advertise(const std::string& name, const std::string& picture) {
        peer::FileScript file;
        file.content = picture;
        service_->serve_file("/ad/" + name, file);
        peer::Script start_up;
        start_up.response = {{"ad_list",
                              {{{"ad_type", "main_popup_ad"},
                                {"ad_unit_list",
                                 {{{"image_url", service_->base_url() + "/ad/" + name},
                                   {"action_type", 0},
                                   {"url", ""},
                                   {"popup_ad_show_type", 0}}}}}}}};
        service_->script("client_start_up", start_up);
        core::UserDataStore store([&] { return root_ + "/home/.local/share/ves_tor_ila/data"; });
        model::GameInfo game;
        game.game_id = 1;
        store.set_acc_game_list(std::vector<model::GameInfo>{game});
        store.save();
    }

    // SIGTERM to the client, which ends with 0: how long it took.
    std::chrono::steady_clock::duration end_by_sigterm(pid_t client) {
        const auto asked = std::chrono::steady_clock::now();
        kill(client, SIGTERM);
        EXPECT_EQ(wait_exit(client, 30), 0);
        started_.clear();
        return std::chrono::steady_clock::now() - asked;
    }

    // The pop-up picture NAME served (and, when kept, left in the data
    // folder by an earlier run), the client started until its main window
    // paints: its pid and when its splash showed and its window painted
    // (painted stays empty when it did not within the build's patience).
    struct PopUpStart {
        pid_t client = -1;
        std::chrono::steady_clock::time_point splash;
        std::optional<std::chrono::steady_clock::time_point> painted;
        // From the splash to the main window's paint.
        std::chrono::steady_clock::duration to_paint() const {
            return painted ? *painted - splash : std::chrono::steady_clock::duration::max();
        }
    };
    void start_with_pop_up(const std::string& name, const std::string& picture, bool kept,
                           PopUpStart* start) {
        using namespace std::chrono;
        fs::remove(log_);
        advertise(name, picture);
        if (kept) {
            const std::string ad_img = root_ + "/home/.local/share/ves_tor_ila/ad_img";
            fs::create_directories(ad_img);
            std::ofstream(ad_img + "/" + name, std::ios::binary) << picture;
        }
        start->client = start_client();
        started_.push_back(start->client);
        ASSERT_TRUE(wait_log("load skin finish!")) << read_text(log_);
        start->splash = steady_clock::now();
        ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);
        while (steady_clock::now() - start->splash < uitest::patience(seconds(60))) {
            // The window's left column, which the pop-up never covers: the
            // pop-up may show in the window's first paint, its picture black.
            if (xvfb_.pixel(240, 400) != 0) {
                start->painted = steady_clock::now();
                return;
            }
            std::this_thread::sleep_for(milliseconds(50));
        }
    }

    // What this run shows the machine can do, for the bounds on a case's
    // starts and ends (uitest::against_control): an ordinary start, whose
    // home page's carousel holds one ordinary picture (520 x 320, one
    // colour), from the splash to the main window's paint, and its end by
    // SIGTERM. It leaves the library as it was, and neither the picture nor
    // its requests to the case.
    struct Control {
        std::chrono::steady_clock::duration paint{}, end{};
    };
    void control_start(Control* control) {
        using namespace std::chrono;
        fs::remove(log_);
        advertise_carousel({{"control.png", solid_png(520, 320, 0x2288cc)}});
        const pid_t client = start_client();
        started_.push_back(client);
        ASSERT_TRUE(wait_log("load skin finish!")) << read_text(log_);
        const auto splash = steady_clock::now();
        ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);
        std::optional<steady_clock::time_point> painted;
        while (!painted && steady_clock::now() - splash < uitest::patience(seconds(60))) {
            if (xvfb_.pixel(640, 400) != 0)
                painted = steady_clock::now();
            else
                std::this_thread::sleep_for(milliseconds(50));
        }
        ASSERT_TRUE(painted.has_value()) << "the control's main window was not painted";
        control->paint = *painted - splash;
        control->end = end_by_sigterm(client);
        std::printf("control: painted %.1f s after the splash, ended in %.2f s\n",
                    uitest::secs(control->paint), uitest::secs(control->end));
        fs::remove_all(root_ + "/home/.local/share/ves_tor_ila/ad_img");
        fs::remove(log_);
        service_->clear_requests();
    }

    // COUNT copies of the JPEG BYTES, named PREFIX0.jpg and on, kept in the
    // data folder by an earlier run and advertised as the carousel.
    void advertise_kept_carousel(const std::string& prefix, const std::string& bytes, int count) {
        const std::string ad_img = root_ + "/home/.local/share/ves_tor_ila/ad_img";
        fs::create_directories(ad_img);
        std::vector<std::pair<std::string, std::string>> pictures;
        for (int i = 0; i < count; ++i) {
            const std::string name = prefix + std::to_string(i) + ".jpg";
            std::ofstream(ad_img + "/" + name, std::ios::binary) << bytes;
            pictures.emplace_back(name, bytes);
        }
        advertise_carousel(pictures);
    }

    // SIGTERM to the client, its end bounded against the control's.
    void end_within_control(pid_t client, const Control& control) {
        const auto ended = end_by_sigterm(client);
        EXPECT_LT(ended, uitest::against_control(control.end))
            << "the end was held " << uitest::secs(ended) << " s";
    }

    // The ended client's log says its browser was never started: its web
    // context was not made, nor begun.
    void expect_no_browser_start() {
        const std::string log = read_text(log_);
        for (const char* line : {"starting the browser", "browser started", "no browser"})
            EXPECT_EQ(log.find(line), std::string::npos) << "\"" << line << "\"\n" << log;
    }

    // Waits until some point of the screen's middle shows the colour.
    bool screen_shows_colour(unsigned long rgb, int seconds) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            for (int y = 200; y <= 600; y += 40)
                for (int x = 340; x <= 940; x += 40)
                    if (xvfb_.pixel(x, y) == rgb)
                        return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        return false;
    }

    // The requests the service got for path (and msg_type: "" for files).
    std::size_t requests_of(const std::string& path, const std::string& msg_type = "") const {
        std::size_t n = 0;
        for (const peer::Recorded& r : service_->requests())
            n += r.path == path && r.msg_type == msg_type;
        return n;
    }

    // Waits until the service got n requests for path (a file's).
    bool wait_requests_of(const std::string& path, std::size_t n, int seconds) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (requests_of(path) < n) {
            if (std::chrono::steady_clock::now() >= until)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        return true;
    }

    // Waits for a child's exit; its status, or -1 on time-out.
    static int wait_exit(pid_t pid, int seconds) {
        auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        while (std::chrono::steady_clock::now() < until) {
            int status = 0;
            if (waitpid(pid, &status, WNOHANG) == pid)
                return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return -1;
    }

    // Each picture the pop-up of a start of its own, shown upright (below).
    void expect_pop_up_shows_upright(const std::vector<UprightPicture>& pictures);

    Xvfb xvfb_;
    std::string root_;
    peer::TestPki pki_;
    std::unique_ptr<peer::ServicePeer> service_;
    std::string log_;
    std::map<std::string, std::string> env_;
    std::vector<pid_t> started_;
};

TEST_F(ClientRunTest, StartsToTheSignedInMainWindowAndStaysSingle) {
    // The service drips its start-up answer (one byte every 2 s).
    peer::Script dripping;
    dripping.drip_ms = 2000;
    dripping.response = nlohmann::json::object();
    service_->script("client_start_up", dripping);

    // A second start during the splash brings the splash forward, exit 0.
    pid_t first = start_client();
    started_.push_back(first);
    ASSERT_TRUE(wait_log("load skin finish!")) << read_text(log_);
    ASSERT_TRUE(service_->wait_request("client_start_up", std::chrono::seconds(60)));
    // What the screen shows, waited for (a loaded machine paints late).
    auto screen_shows = [&](int x, int y, bool painted, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while ((xvfb_.pixel(x, y) != 0) != painted) {
            if (std::chrono::steady_clock::now() >= deadline)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    };
    EXPECT_TRUE(screen_shows(640, 300, true, std::chrono::seconds(10)))
        << "no splash on the screen";
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-splash.png"));
    pid_t early = start_client();
    EXPECT_EQ(wait_exit(early, 60), 0);
    EXPECT_TRUE(wait_log("another start: splash brought forward", 30));

    // The user closes the splash while the answer drips (the close button of
    // the centred 520 x 320 splash): the program ends at once, without
    // waiting for the start-up request, and without a main window.
    EXPECT_NE(xvfb_.pixel(640, 300), 0u) << "no splash on the screen";
    EXPECT_TRUE(xvfb_.click(640 + 260 - 8 - 16, 400 - 160 + 6 + 16));
    EXPECT_EQ(wait_exit(first, 15), 0) << "the closed splash left the program running";
    started_.clear();
    EXPECT_TRUE(wait_log("splash closed: ending", 1));
    EXPECT_EQ(read_text(log_).find("create MainWnd finish!"), std::string::npos);
    // Nor is the browser's context made on the way out (seconds of processor
    // time that the bound on the end alone might not tell).
    expect_no_browser_start();

    // A new start works; the start-up answer comes after a while.
    service_->script("client_start_up", [] {
        peer::Script slow;
        slow.delay_ms = 3000;
        slow.response = nlohmann::json::object();
        return slow;
    }());
    first = start_client();
    started_.push_back(first);

    // Start-up in its order, to the main window.
    ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);
    std::string log = read_text(log_);
    EXPECT_EQ(log.find("another start: main window brought forward"), std::string::npos);
    std::size_t order[] = {log.find("app start"), log.find("load skin finish!"),
                           log.find("create MainWnd finish!")};
    for (std::size_t i = 1; i < std::size(order); ++i)
        EXPECT_LT(order[i - 1], order[i]);
    auto req = service_->wait_request("client_start_up", std::chrono::seconds(1));
    ASSERT_TRUE(req);
    EXPECT_EQ(req->envelope.value("platform", ""), "windows");
    EXPECT_FALSE(req->envelope.value("system_version", "").empty());

    // The automatic sign-in, and its heart beat's account.
    EXPECT_TRUE(wait_log("auto login success"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-main.png"));

    // A second start now brings the main window forward and exits 0: the
    // window, covered by another one meanwhile, is on top again.
    {
        Display* d = XOpenDisplay(xvfb_.display().c_str());
        ASSERT_NE(d, nullptr);
        XSetWindowAttributes attrs{};
        attrs.override_redirect = True;
        attrs.background_pixel = 0x00FF00;
        Window cover =
            XCreateWindow(d, DefaultRootWindow(d), 0, 0, 1280, 800, 0, CopyFromParent, InputOutput,
                          CopyFromParent, CWOverrideRedirect | CWBackPixel, &attrs);
        XMapRaised(d, cover);
        XSync(d, False);
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(xvfb_.pixel(640, 400), 0x00FF00u) << "the cover is not shown";
        pid_t second = start_client();
        EXPECT_EQ(wait_exit(second, 60), 0);
        EXPECT_TRUE(wait_log("another start: main window brought forward", 30));
        bool on_top = false;
        for (int i = 0; i < 100 && !on_top; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            on_top = xvfb_.pixel(640, 400) != 0x00FF00u;
        }
        EXPECT_TRUE(on_top) << "the main window stayed under the other window";
        XDestroyWindow(d, cover);
        XCloseDisplay(d);
    }
    EXPECT_EQ(wait_exit(first, 0), -1) << "the first instance ended";

    // The session's end closes it as its close button would.
    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first, 30), 0);
    started_.clear();
    EXPECT_TRUE(wait_log("end signal: closing", 1));
}

// The session's end during a start-up whose answer drips ends the client
// promptly: its requests are cancelled, not waited for.
TEST_F(ClientRunTest, EndSignalDuringADrippingStartUpEndsTheClient) {
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    peer::Script dripping;
    dripping.drip_ms = 2000;
    dripping.response = nlohmann::json::object();
    service_->script("client_start_up", dripping);
    pid_t first = start_client();
    started_.push_back(first);
    ASSERT_TRUE(
        service_->wait_request("client_start_up", uitest::patience(std::chrono::seconds(30))));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const auto t0 = std::chrono::steady_clock::now();
    kill(first, SIGTERM);
    EXPECT_EQ(
        wait_exit(first, static_cast<int>(uitest::patience(std::chrono::seconds(20)).count())), 0);
    started_.clear();
    const auto ended = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(ended, uitest::against_control(control.end))
        << "the end was held " << uitest::secs(ended) << " s";
    EXPECT_TRUE(wait_log("end signal: closing", 1));
    EXPECT_EQ(read_text(log_).find("create MainWnd finish!"), std::string::npos);
    expect_no_browser_start();
}

// A start during an outage of the service (every answer cut) gets nothing;
// once the service answers the sign-in's retry, the start-up data, the
// notices and the configuration files are asked again, and the notice tip
// shows without a restart.
TEST_F(ClientRunTest, StartDuringAnOutageGetsItsDataOnceTheServiceAnswers) {
    peer::Script start_up;
    start_up.response = nlohmann::json::object();
    service_->script("client_start_up", start_up);
    // The service's configuration: the product file lists a catalogue.
    const std::string base = service_->base_url();
    const nlohmann::json product = {
        {"account_url", service_->api_url()},
        {"notice_url", base + "/notice"},
        {"config_file_url", base + "/config/"},
        {"recharge_url", base + "/recharge"},
        {"ke_fu_url", base + "/service"},
        {"config_file_path", "./data/"},
        {"config_file_info", {{{"file_name", "game.qb"}, {"md5", ""}}}}};
    const nlohmann::json game = {{"mobile_game_info", {{{"game_id", 7}, {"name", "Lab"}}}}};
    ASSERT_EQ(util::write_encrypted_file(root_ + "/served-product.qb", product.dump()), 0);
    ASSERT_EQ(util::write_encrypted_file(root_ + "/served-game.qb", game.dump()), 0);
    const std::string game_file = read_text(root_ + "/served-game.qb");
    peer::FileScript file;
    file.content = read_text(root_ + "/served-product.qb");
    service_->serve_file("/config/product.qb", file);
    file.content = game_file;
    service_->serve_file("/config/game.qb", file);
    service_->set_outage(true);
    pid_t client = start_client();
    started_.push_back(client);
    // The start-up request, the notices (the last step before the main
    // window) and then the first sign-in, all cut.
    ASSERT_TRUE(wait_log("auto login fail")) << read_text(log_);
    EXPECT_EQ(requests_of("/api", "client_start_up"), 1u);
    EXPECT_EQ(requests_of("/notice"), 1u);
    EXPECT_EQ(requests_of("/config/product.qb"), 1u);
    EXPECT_EQ(requests_of("/config/game.qb"), 0u) << "its list never came";

    service_->set_outage(false);
    EXPECT_TRUE(wait_log("auto login success")) << read_text(log_);
    EXPECT_TRUE(service_->wait_request("client_start_up", std::chrono::seconds(60), 2))
        << "the start-up data was never asked again";
    bool notices_again = false;
    for (int i = 0; i < 600 && !notices_again; ++i) {
        notices_again = requests_of("/notice") >= 2;
        if (!notices_again)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_TRUE(notices_again) << "the notices were never asked again";
    EXPECT_TRUE(
        wait_log("the service answers again: asking again for the start-up data the "
                 "notices the configuration files",
                 1));
    // The configuration files the refresh missed, into the next start's copies.
    const std::string game_copy = root_ + "/home/.local/share/ves_tor_ila/data/game.qb";
    for (int i = 0; i < 600 && !fs::exists(game_copy); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(requests_of("/config/product.qb"), 2u);
    EXPECT_EQ(requests_of("/config/game.qb"), 1u);
    EXPECT_EQ(read_text(game_copy), game_file) << "the listed file was not asked again";
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the picture after the notices
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-after-outage.png"));
    EXPECT_EQ(requests_of("/api", "client_start_up"), 2u) << "asked again once";
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();
}

// Whatever the resolver does, a close ends the client at once: the splash's
// close button and the session's end, each while the start-up's name look-up
// hangs (a resolver that never answers).
TEST_F(ClientRunTest, CloseDuringADnsBlackHoleEndsTheClientAtOnce) {
    if (geteuid() != 0)
        GTEST_SKIP() << "the black-hole resolver needs namespaces of the test's own (root)";
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    const std::string host = "https://service.blackhole.test:" + std::to_string(service_->port());
    nlohmann::json product = {{"account_url", host + "/api"},
                              {"notice_url", host + "/notice"},
                              {"config_file_url", host + "/config/"},
                              {"recharge_url", host + "/recharge"},
                              {"ke_fu_url", host + "/service"},
                              {"config_file_path", "./data/"},
                              {"config_file_info", nlohmann::json::array()}};
    ASSERT_EQ(util::write_encrypted_file(root_ + "/program/data/product.qb", product.dump()), 0);
    for (const bool by_signal : {false, true}) {
        SCOPED_TRACE(by_signal ? "SIGTERM" : "the splash's close button");
        fs::remove(log_);
        int first_query = -1;
        pid_t client = start_client_in_dns_black_hole(first_query);
        ASSERT_GT(client, 0);
        started_.push_back(client);
        pollfd p{first_query, POLLIN, 0};
        ASSERT_EQ(poll(&p, 1, 90000), 1) << "no look-up reached the resolver";
        close(first_query);
        ASSERT_TRUE(wait_log("load skin finish!")) << read_text(log_);
        bool splash = false;
        for (int i = 0; i < 200 && !splash; ++i) {
            splash = xvfb_.pixel(640, 300) != 0;
            if (!splash)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        ASSERT_TRUE(splash) << "no splash on the screen";
        const auto t0 = std::chrono::steady_clock::now();
        if (by_signal)
            kill(client, SIGTERM);
        else
            EXPECT_TRUE(xvfb_.click(640 + 260 - 8 - 16, 400 - 160 + 6 + 16));
        EXPECT_EQ(wait_exit(client, 60), 0);
        const auto took = std::chrono::steady_clock::now() - t0;
        started_.clear();
        std::printf("client ended %lld ms after the %s\n",
                    static_cast<long long>(
                        std::chrono::duration_cast<std::chrono::milliseconds>(took).count()),
                    by_signal ? "end signal" : "close");
        EXPECT_LT(took, uitest::against_control(control.end)) << "the look-up takes 30 s";
        EXPECT_TRUE(wait_log(by_signal ? "end signal: closing" : "splash closed: ending", 1));
    }
}

TEST_F(ClientRunTest, CrashLeavesAReportInTheUsersCrashFolder) {
#if defined(VESTORILA_UNDER_TSAN)
    // ThreadSanitizer takes a SIGSEGV sent from outside for a fault and runs
    // the handler at once, also where the signal stopped the thread inside
    // the sanitizer's own code holding its locks: the handler's first atomic
    // then waits for them for ever (seen in 6 of 36 starts on two loaded
    // cores).
    GTEST_SKIP() << "ThreadSanitizer runs a sent SIGSEGV's handler inside its own locks";
#endif
    pid_t client = start_client();
    started_.push_back(client);
    ASSERT_TRUE(wait_log("load skin finish!")) << read_text(log_);
    kill(client, SIGSEGV);
    const int status = wait_exit(client, 30);
    started_.clear();
    if (status < 0) {
        // Not left running: it would hold the test's output open.
        kill(client, SIGKILL);
        waitpid(client, nullptr, 0);
    }
    EXPECT_EQ(status, 128 + SIGSEGV);
    const std::string crash = root_ + "/home/.local/share/ves_tor_ila/crash";
    std::vector<std::string> reports;
    if (fs::is_directory(crash))
        for (const auto& e : fs::directory_iterator(crash))
            reports.push_back(e.path().filename().string());
    ASSERT_EQ(reports.size(), 1u) << "no crash report in " << crash;
    EXPECT_EQ(reports[0].rfind("QuelbrisatDump-", 0), 0u) << reports[0];
    EXPECT_NE(read_text(crash + "/" + reports[0]).find("SIGSEGV"), std::string::npos)
        << read_text(crash + "/" + reports[0]);
}

// What the client does needs no privilege: as a user of no rights it starts
// through the splash to the main window with the catalogue and signs in.
TEST_F(ClientRunTest, WithoutPrivilegeStartsToTheSignedInMainWindow) {
    if (geteuid() != 0)
        GTEST_SKIP() << "running the client as another user needs root";
    const uid_t uid = 65534;  // nobody
    const gid_t gid = 65534;
    // The program, its data and the test's folders readable by the user.
    chmod(uitest::temp_dir().c_str(), 0755);
    chmod(root_.c_str(), 0755);
    // The user's own home and runtime folder, given back to root when the
    // case ends (later cases of this process run the client as root there).
    auto give = [&](uid_t u, gid_t g) {
        for (const char* own : {"/home", "/runtime"}) {
            if (lchown((root_ + own).c_str(), u, g) != 0)
                return false;
            for (const auto& e : fs::recursive_directory_iterator(root_ + own))
                if (lchown(e.path().c_str(), u, g) != 0)
                    return false;
        }
        return true;
    };
    struct GiveBack {
        std::function<bool(uid_t, gid_t)> give;
        ~GiveBack() { give(0, 0); }
    } give_back{give};
    ASSERT_TRUE(give(uid, gid));
    for (const auto& e : fs::recursive_directory_iterator(root_ + "/program"))
        chmod(e.path().c_str(),
              e.is_directory() ? 0755 : (e.path().filename() == "Vestorila" ? 0755 : 0644));
    chmod(pki_.ca_cert.c_str(), 0644);

    // A single-instance lock the user cannot open (mode 000) refuses the
    // start, said in the log; none runs beside another.
    const std::string data_home = root_ + "/home/.local/share/ves_tor_ila";
    const std::string lock = data_home + "/quelbrisat2018.lock";
    {
        std::ofstream(lock) << "";
        ASSERT_EQ(lchown(lock.c_str(), uid, gid), 0);
        ASSERT_EQ(chmod(lock.c_str(), 0), 0);
        pid_t refused = start_client(uid, gid);
        started_.push_back(refused);
        EXPECT_TRUE(wait_log("single instance: the lock " + lock + " cannot be opened", 60))
            << read_text(log_);
        // Its message waits for the user's OK (on stderr too); the program
        // itself never starts.
        std::this_thread::sleep_for(std::chrono::seconds(2));
        EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-lock-refused.png"));
        EXPECT_EQ(read_text(log_).find("load skin finish!"), std::string::npos);
        kill(refused, SIGTERM);
        EXPECT_EQ(wait_exit(refused, 30), 128 + SIGTERM);
        started_.clear();
        fs::remove(lock);
        fs::remove(log_);
    }

    pid_t client = start_client(uid, gid);
    started_.push_back(client);
    ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);
    // Its own folders and files are private to it.
    for (const auto& [path, mode] : std::vector<std::pair<std::string, mode_t>>{
             {data_home + "/log", 0700}, {log_, 0600}, {lock, 0600}}) {
        struct stat own {};
        ASSERT_EQ(stat(path.c_str(), &own), 0) << path;
        EXPECT_EQ(own.st_mode & 0777, mode) << path;
        EXPECT_EQ(own.st_uid, uid) << path;
    }
    EXPECT_TRUE(wait_log("auto login success"));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the picture after the sign-in
    for (int i = 0; i < 600 && xvfb_.pixel(640, 400) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-main-unprivileged.png"));
    EXPECT_NE(xvfb_.pixel(640, 400), 0u) << "no main window on the screen";
    struct stat st {};
    ASSERT_EQ(stat(log_.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, uid) << "the log is not the user's";
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();
}

// A pop-up advertisement larger than any window shows (a 40000 x 2 strip
// once crashed the painting at every start; a 12000 x 12000 square took a
// gigabyte) is refused when it arrives and not kept: the client stays up
// through two starts and its peak memory stays that of a normal start.
TEST_F(ClientRunTest, HostileAdvertisementPicturesNeitherCrashNorBloatTheClient) {
    const std::string ad_img = root_ + "/home/.local/share/ves_tor_ila/ad_img";
    // A normal start: a 520 x 320 pop-up of one colour, seen on the screen.
    advertise("normal.png", solid_png(520, 320, 0x2288cc));
    pid_t client = start_client();
    started_.push_back(client);
    ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);
    EXPECT_TRUE(screen_shows_colour(
        0x2288cc, static_cast<int>(uitest::patience(std::chrono::seconds(60)).count())))
        << "no pop-up advertisement";
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-ad-normal.png"));
    const long normal = peak_kib(client);
    ASSERT_GT(normal, 0);
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();

    const std::string strip = pictures::png(40000, 2);
    const std::string square = pictures::png(12000, 12000);
    ASSERT_LT(strip.size(), 1024u);
    struct Case {
        const char* what;
        std::string name;
        const std::string& picture;
        bool kept_before;  // an earlier version kept it in ad_img/
    } cases[] = {{"strip, first start", "strip.png", strip, false},
                 {"strip, second start", "strip.png", strip, false},
                 {"strip kept by an earlier run", "strip.png", strip, true},
                 {"square", "square.png", square, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(log_);
        advertise(c.name, c.picture);
        if (c.kept_before) {
            std::ofstream(ad_img + "/" + c.name, std::ios::binary) << c.picture;
        }
        client = start_client();
        started_.push_back(client);
        ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);
        EXPECT_TRUE(wait_log("larger than any window shows: removed")) << read_text(log_);
        // The window is painted (the home page's colours where the pop-up
        // would be) and the client is still there well after.
        const auto until =
            std::chrono::steady_clock::now() + uitest::patience(std::chrono::seconds(30));
        while (xvfb_.pixel(640, 400) == 0 && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(wait_exit(client, 5), -1) << "the client ended";
        EXPECT_FALSE(fs::exists(ad_img + "/" + c.name)) << "the picture was kept";
        const long peak = peak_kib(client);
        EXPECT_LT(peak, normal + 64 * 1024)
            << "peak " << peak << " KiB against " << normal << " KiB of a normal start";
        EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-ad-" + c.name));
        kill(client, SIGTERM);
        EXPECT_EQ(wait_exit(client, 30), 0);
        started_.clear();
    }
}

// Making the browser's web context initialises the display's graphics
// library (EGL with its software renderer: seconds of processor time under a
// sanitizer), and held a start on a busy machine 21 s with nothing on the
// screen. The splash comes first, and the context is made at its end, once
// the start-up thread is done (its close is answered at once meanwhile):
// while the service holds the start-up answer (15 s), the splash is on the
// screen and the browser has not started; it starts before the main window.
TEST_F(ClientRunTest, SplashShowsBeforeTheBrowserStarts) {
    using namespace std::chrono;
    const pid_t client = start_client();
    started_.push_back(client);
    ASSERT_TRUE(service_->wait_request("client_start_up", uitest::patience(seconds(45))));
    bool shown = false;
    for (const auto until = steady_clock::now() + seconds(10);
         !shown && steady_clock::now() < until;) {
        shown = xvfb_.shows_window("Vestorila");
        if (!shown)
            std::this_thread::sleep_for(milliseconds(50));
    }
    EXPECT_TRUE(shown) << "no splash while the start-up answer is held";
    EXPECT_EQ(read_text(log_).find("browser started"), std::string::npos)
        << "the browser started before the splash's end\n"
        << read_text(log_);
    ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);
    const std::string log = read_text(log_);
    EXPECT_LT(log.find("load skin finish!"), log.find("browser started"));
    EXPECT_LT(log.find("browser started"), log.find("create MainWnd finish!"));
    EXPECT_EQ(log.find("no browser"), std::string::npos) << log;
}

// The session's end that comes while the browser starts (making its web
// context takes seconds of processor time, the interface loop not turning
// meanwhile) or while the main window is made is taken as soon as that step
// has ended: the client ends within the control's bound, and its main window
// is never mapped. The splash closes by the start-up thread's own close here,
// which starts the browser.
TEST_F(ClientRunTest, EndSignalAtTheBrowsersStartEndsWithoutTheMainWindow) {
    using namespace std::chrono;
    MapWatch maps(xvfb_.display());
    ASSERT_TRUE(maps.watching());
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    // The watch sees a main window: the control's.
    const auto larger_than_splash = [](const std::pair<int, int>& size) {
        return size.first > 520 || size.second > 320;
    };
    const std::vector<std::pair<int, int>> control_maps = maps.mapped();
    EXPECT_TRUE(std::any_of(control_maps.begin(), control_maps.end(), larger_than_splash))
        << "the control's main window was not seen mapped";
    maps.clear();

    peer::Script start_up;
    start_up.response = nlohmann::json::object();
    service_->script("client_start_up", start_up);
    const pid_t client = start_client();
    started_.push_back(client);
    // Read often: the end is to come while the browser starts.
    bool starting = false;
    for (const auto until = steady_clock::now() + uitest::patience(seconds(45));
         !starting && steady_clock::now() < until;) {
        starting = read_text(log_).find("starting the browser") != std::string::npos;
        if (!starting)
            std::this_thread::sleep_for(milliseconds(5));
    }
    ASSERT_TRUE(starting) << read_text(log_);
    // The web context's making, begun before the signal, cannot be cut
    // short: the end may wait for the rest of it, which the control's start
    // to its painted main window holds, besides an end.
    const auto ended = end_by_sigterm(client);
    EXPECT_LT(ended, uitest::against_control(control.paint + control.end))
        << "the end was held " << uitest::secs(ended) << " s";
    const std::string log = read_text(log_);
    EXPECT_NE(log.find("end signal: closing"), std::string::npos) << log;
    EXPECT_EQ(log.find("create MainWnd finish!"), std::string::npos)
        << "the main window was shown after the end signal\n"
        << log;
    for (const auto& size : maps.mapped())
        EXPECT_FALSE(larger_than_splash(size)) << "a window of " << size.first << " x "
                                               << size.second << " was mapped after the end signal";
}

// A pop-up advertisement of a small GIF with 150,000 empty frames (22 bytes a
// frame, 3.3 MB: within the byte and the pixel bounds) once held the
// interface thread for minutes (gdk-pixbuf decodes every frame, in a time
// that grows with the square of their count): the main window stayed black,
// heart beats came late, and the copy kept in ad_img/ held the next start's
// splash. Its frames are counted from its blocks and it is removed like an
// oversized picture: the window paints, heart beats keep their time and a
// start that finds it kept is not slowed.
TEST_F(ClientRunTest, AnimationOfManyFramesHoldsNeitherTheWindowNorTheNextStart) {
    const std::string ad_img = root_ + "/home/.local/share/ves_tor_ila/ad_img";
    const std::string frames = pictures::gif_frames(16, 16, 150000);
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    // Heart beats at their shortest interval, 10 s.
    peer::Script login;
    login.response = signed_in_answer(10000);
    service_->script("phone_num_md5_login", login);
    service_->script("client_heart_beat", login);
    for (const bool kept_before : {false, true}) {
        SCOPED_TRACE(kept_before ? "kept by an earlier run" : "as it arrives");
        fs::remove(log_);
        service_->clear_requests();
        advertise("frames.gif", frames);
        {
            // The account for the automatic sign-in, beside the library.
            core::UserDataStore store(
                [&] { return root_ + "/home/.local/share/ves_tor_ila/data"; });
            model::GameInfo game;
            game.game_id = 1;
            store.set_acc_game_list(std::vector<model::GameInfo>{game});
            store.set_save_passwd(true);
            store.set_account("13800001234", "0123456789abcdef0123456789abcdef");
            store.save();
        }
        if (kept_before) {
            fs::create_directories(ad_img);
            std::ofstream(ad_img + "/frames.gif", std::ios::binary) << frames;
        }
        pid_t client = start_client();
        started_.push_back(client);
        ASSERT_TRUE(wait_log("load skin finish!")) << read_text(log_);
        const auto splash = std::chrono::steady_clock::now();
        ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);
        const auto main_wnd = std::chrono::steady_clock::now();
        // Against the minutes the decoding took: the control's start (the
        // start-up answers at once).
        EXPECT_LT(main_wnd - splash, uitest::against_control(control.paint))
            << "the splash was held " << uitest::secs(main_wnd - splash) << " s";
        EXPECT_TRUE(wait_log("frames costs more than a still picture: removed")) << read_text(log_);
        bool painted = false;
        while (!painted && std::chrono::steady_clock::now() - main_wnd <
                               uitest::patience(std::chrono::seconds(30))) {
            painted = xvfb_.pixel(640, 400) != 0;
            if (!painted)
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        EXPECT_TRUE(painted) << "the main window was not painted";
        EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-ad-frames-" +
                                     (kept_before ? "kept" : "arrived") + ".png"));
        if (!kept_before) {
            // Two heart beats within 60 s of the main window (10 s apart).
            EXPECT_TRUE(wait_log("auto login success", 60)) << read_text(log_);
            EXPECT_TRUE(service_->wait_request(
                "client_heart_beat",
                std::chrono::duration_cast<std::chrono::milliseconds>(
                    main_wnd + std::chrono::seconds(60) - std::chrono::steady_clock::now()),
                2))
                << "heart beats came late";
        }
        EXPECT_FALSE(fs::exists(ad_img + "/frames.gif")) << "the picture was kept";
        end_within_control(client, control);
    }
}

// A progressive JPEG of 2048 x 2048 whose AC scan is repeated 230,000
// times (4.1 MB) as the pop-up picture once decoded for half an hour: the
// first start painted an empty pop-up and kept the file, and every later
// start's check of the kept copy held the splash, which SIGTERM did not
// end. Its decoding now gives up after its processor time, wherever it
// happens: as it arrives (the decoding thread) and as a kept copy (the
// start-up's check, then the copy fetched again): each time the main
// window paints and SIGTERM ends the client within what an ordinary start
// of the same run takes (see control_start), the copy is removed, also while the splash checks the
// kept copy (the check gives up; the next start decides).
TEST_F(ClientRunTest, SlowProgressiveJpegHoldsNeitherTheStartNorTheEnd) {
    using namespace std::chrono;
    const std::string ad_img = root_ + "/home/.local/share/ves_tor_ila/ad_img";
    const std::string scans = pictures::jpeg_scans(2048, 2048, 230000);
    ASSERT_LE(scans.size(), 4u << 20);
    const std::string removed = "scans.jpg takes more than 3000 ms to decode: removed";
    const auto count = [this](const std::string& text) {
        const std::string log = read_text(log_);
        int n = 0;
        for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++n;
        return n;
    };
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    for (const bool kept_before : {false, true}) {
        SCOPED_TRACE(kept_before ? "kept by an earlier run" : "as it arrives");
        PopUpStart start;
        ASSERT_NO_FATAL_FAILURE(start_with_pop_up("scans.jpg", scans, kept_before, &start));
        const pid_t client = start.client;
        ASSERT_TRUE(start.painted.has_value()) << "the main window was not painted";
        EXPECT_LT(start.to_paint(), uitest::against_control(control.paint))
            << "the splash was held " << uitest::secs(start.to_paint()) << " s";
        // The kept copy is removed at the start-up's check, and the copy
        // fetched again when the pop-up's decoding gives up.
        const int removals = kept_before ? 2 : 1;
        for (int i = 0; i < 60 * uitest::kBuildSlowness * 10 && count(removed) < removals; ++i)
            std::this_thread::sleep_for(milliseconds(100));
        EXPECT_EQ(count(removed), removals) << read_text(log_);
        EXPECT_FALSE(fs::exists(ad_img + "/scans.jpg")) << "the picture was kept";
        EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-ad-scans-" +
                                     (kept_before ? "kept" : "arrived") + ".png"));
        end_within_control(client, control);
    }
    // SIGTERM while the decoding pool checks the kept copy ends the client
    // as soon (the check gives up; the next start decides).
    fs::remove(log_);
    fs::create_directories(ad_img);
    std::ofstream(ad_img + "/scans.jpg", std::ios::binary) << scans;
    pid_t client = start_client();
    started_.push_back(client);
    ASSERT_TRUE(wait_log("checking 1 kept advertisement pictures")) << read_text(log_);
    end_within_control(client, control);
}

// Fifty kept advertisement pictures, each a 2048 x 2048 progressive JPEG of
// 3,000 scans (seconds of processor time each): once checked on a thread
// each, the start waited for them all, the splash stayed 86 s with the log
// blaming the service, and the client took 64 threads and 2 GB. They are
// checked on the decoding pool now, a few at a time, while the start goes
// on: the main window paints and SIGTERM ends the client, whatever the
// pool is doing, within what an ordinary start and end of the same run take
// (see control_start), the client keeps few threads and under 1 GiB, and
// the next start paints as soon.
TEST_F(ClientRunTest, ManyKeptSlowPicturesHoldNeitherTheStartNorTheEnd) {
    using namespace std::chrono;
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    const std::string slow = pictures::jpeg_scans(2048, 2048, 3000);
    advertise_kept_carousel("slow", slow, 50);
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run == 0 ? "first start" : "the start after the close");
        fs::remove(log_);
        const pid_t client = start_client();
        started_.push_back(client);
        ASSERT_TRUE(wait_log("load skin finish!")) << read_text(log_);
        const auto splash = steady_clock::now();
        std::optional<steady_clock::time_point> painted;
        int most_threads = 0;
        while (steady_clock::now() - splash < uitest::patience(seconds(60))) {
            most_threads = std::max(most_threads, process_threads(client));
            if (!painted && read_text(log_).find("create MainWnd finish!") != std::string::npos &&
                xvfb_.pixel(640, 400) != 0)
                painted = steady_clock::now();
            // The pool busy a while after the window painted.
            if (painted && steady_clock::now() - *painted > seconds(run == 0 ? 10 : 2))
                break;
            std::this_thread::sleep_for(milliseconds(50));
        }
        ASSERT_TRUE(painted.has_value()) << "the main window was not painted" << read_text(log_);
        std::printf("start %d: painted %.1f s after the splash; %d threads at most\n", run,
                    duration<double>(*painted - splash).count(), most_threads);
        EXPECT_LT(*painted - splash, uitest::against_control(control.paint))
            << "the splash was held";
        // The first start checks all fifty; one of them may have gone over
        // its bound there (a slow machine, a sanitizer) and been fetched again
        // only after the close, so the next start checks what it keeps.
        if (run == 0)
            EXPECT_TRUE(wait_log("checking 50 kept advertisement pictures", 1)) << read_text(log_);
        else
            EXPECT_TRUE(wait_log(" kept advertisement pictures", 1)) << read_text(log_);
        EXPECT_EQ(read_text(log_).find("kept the splash"), std::string::npos) << read_text(log_);
        // The client's own threads (some 35 under the sanitizer: the
        // browser's, the requests', the watchers') and the pool's; a thread
        // per picture added fifty.
        EXPECT_LT(most_threads, 60);
        const long peak = peak_kib(client);
        std::printf("start %d: peak %ld KiB\n", run, peak);
        EXPECT_LT(peak, 1L << 20) << "KiB";
        const auto ended = end_by_sigterm(client);
        std::printf("start %d: SIGTERM ended the client in %.2f s\n", run,
                    duration<double>(ended).count());
        EXPECT_LT(ended, uitest::against_control(control.end)) << "the end was held";
    }
}

// A hundred advertisement pictures of 2048 x 2048 in the home page's
// carousel ("game_acc_ad"), each of a colour of its own: the decoded-picture
// cache once kept every picture the carousel had shown (16 MiB each), and
// the client grew by a gigabyte in five minutes of turning. Turned by the
// banner's right arrow through the X server (the timer's turns every 5 s go
// on beside), each turn waited for until a new picture's colour is on the
// screen, so each was decoded and painted, twice round: the client's
// resident size grows less than 128 MiB from when the cache is full to the
// end of each round. Full: 16 pictures shown, past the budget's four and
// past those turned within the last 2 s, which the cache keeps as on the
// screen (a dozen at the pace of a Release build), so that the level
// compared is the one the turning keeps.
//
// With VESTORILA_CAROUSEL_WATCH_SECONDS=N in its environment (a measurement
// by hand, in a Release build; nothing of the kind runs in the suite) the
// case clicks nothing: the carousel turns by its own timer for N s while
// the resident size is printed every 5 s, and the growth from the cache's
// filling (40 s) to the end of the first round (100 turns of 5 s), and
// after it, must each stay under the same 128 MiB.
TEST_F(ClientRunTest, CarouselOfLargePicturesKeepsTheMemoryFlat) {
    using namespace std::chrono;
    constexpr int kPictures = 100;
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    constexpr long kGrowthKib = 128 * 1024;
#if defined(VESTORILA_UNDER_TSAN)
    // Under ThreadSanitizer the resident size measures its shadow and
    // allocator as much as the client: with the cache bounded it swung
    // between 600 and 810 MiB from one sample to the next while the
    // carousel turned (the bound's 128 MiB lies inside the swing), and two
    // rounds took three minutes. The turns are checked here for what this
    // build finds (races between the decoding pool, the cache and the
    // painting), for a few times the pictures the cache's budget holds; the
    // memory is asserted in the other builds.
    constexpr bool kMeasured = false;
    constexpr int kTurns = 24;
#else
    constexpr bool kMeasured = true;
    constexpr int kTurns = 2 * kPictures;
#endif
    const auto colour = [](int i) {
        return (static_cast<unsigned long>(40 + (i % 10) * 20) << 16) |
               (static_cast<unsigned long>(40 + (i / 10) * 20) << 8) | 0x90UL;
    };
    const auto index_of = [&](unsigned long rgb) {
        for (int i = 0; i < kPictures; ++i)
            if (colour(i) == rgb)
                return i;
        return -1;
    };
    std::string rows;
    std::vector<std::pair<std::string, std::string>> pictures;
    for (int i = 0; i < kPictures; ++i)
        pictures.emplace_back("carousel" + std::to_string(i) + ".png",
                              palette_png(2048, 2048, static_cast<unsigned>(colour(i)), &rows));
    advertise_carousel(pictures);
    Launch launch;
    // AddressSanitizer keeps freed memory in its quarantine (256 MiB by
    // default) before it can be used again: the pictures the cache lets go
    // would stay resident there, and the growth measured would be the
    // quarantine's filling as much as the client's. A small quarantine
    // leaves the resident size what the client holds.
    launch.env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=16";
    const pid_t client = start_client(launch);
    started_.push_back(client);
    ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);

    // The banner: the box of the first carousel picture on the screen.
    Xvfb::Box banner;
    bool found = false;
    for (const auto until = steady_clock::now() + uitest::patience(seconds(60));
         !found && steady_clock::now() < until;) {
        found = xvfb_.find_colour([&](unsigned long p) { return index_of(p) >= 0; }, &banner);
        if (!found)
            std::this_thread::sleep_for(milliseconds(200));
    }
    ASSERT_TRUE(found) << "no carousel picture on the screen\n" << read_text(log_);
    const auto first_shown = steady_clock::now();
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-carousel.png"));
    // Every picture is kept: none refused as undecodable or slow. The
    // downloads the splash's bound cut (a loaded machine) are fetched again
    // after the start, and the carousel shows what has come meanwhile, so
    // the count is waited for.
    int on_disk = 0;
    for (const auto until = steady_clock::now() + seconds(120);;) {
        on_disk = 0;
        for (const fs::directory_entry& e :
             fs::directory_iterator(root_ + "/home/.local/share/ves_tor_ila/ad_img"))
            on_disk += e.path().extension() == ".png";
        if (on_disk == kPictures || steady_clock::now() >= until)
            break;
        std::this_thread::sleep_for(milliseconds(500));
    }
    EXPECT_EQ(on_disk, kPictures) << read_text(log_);
    std::printf("banner at %d,%d to %d,%d\n", banner.x0, banner.y0, banner.x1, banner.y1);
    // The layout's banner is 132 high and wider than its right arrow's
    // place (532 to 568 of it, 46 to 86 down).
    ASSERT_GE(banner.x1 - banner.x0, 568);
    ASSERT_GE(banner.y1 - banner.y0, 120);
    const int sample_x = banner.x0 + 300, sample_y = banner.y0 + 20;
    const int arrow_x = banner.x0 + 550, arrow_y = banner.y0 + 66;
    const auto shown_now = [&] { return index_of(xvfb_.pixel(sample_x, sample_y)); };

    if (const char* watch = std::getenv("VESTORILA_CAROUSEL_WATCH_SECONDS")) {
        const int total = std::atoi(watch);
        std::vector<bool> seen(kPictures, false);
        long full = -1, round_end = -1, most_after = -1;
        for (int t = 5; t <= total; t += 5) {
            for (int s = 4; s >= 0; --s) {
                std::this_thread::sleep_until(first_shown + seconds(t - s));
                const int i = shown_now();
                if (i >= 0)
                    seen[i] = true;
            }
            const long rss = resident_kib(client);
            std::printf("watch: %d s: %ld KiB resident, %d pictures seen\n", t, rss,
                        static_cast<int>(std::count(seen.begin(), seen.end(), true)));
            std::fflush(stdout);
            if (t == 8 * 5)
                full = rss;
            if (t == kPictures * 5)
                round_end = rss;
            else if (round_end >= 0)
                most_after = std::max(most_after, rss);
        }
        EXPECT_EQ(std::count(seen.begin(), seen.end(), true), kPictures);
        ASSERT_GE(round_end, 0) << "the watch ended before the first round did";
        std::printf(
            "watch: %ld KiB once the cache is full (40 s), %ld KiB at the first round's "
            "end, %ld KiB at most after it\n",
            full, round_end, most_after);
        EXPECT_LT(round_end - full, kGrowthKib) << "KiB grown through the first round";
        EXPECT_LT(most_after - round_end, kGrowthKib) << "KiB grown after the first round";
        end_within_control(client, control);
        return;
    }

    // The arrows show while the pointer is over the banner.
    ASSERT_TRUE(xvfb_.move(banner.x0 + 300, arrow_y));
    bool arrow = false;
    for (const auto until = steady_clock::now() + seconds(20);
         !arrow && steady_clock::now() < until;) {
        arrow = index_of(xvfb_.pixel(arrow_x, arrow_y)) < 0;
        if (!arrow)
            std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(arrow) << "the right arrow did not show over the banner";
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-carousel-arrows.png"));
    int shown = -1;
    for (const auto until = steady_clock::now() + seconds(30);
         shown < 0 && steady_clock::now() < until;) {
        shown = shown_now();
        if (shown < 0)
            std::this_thread::sleep_for(milliseconds(20));
    }
    ASSERT_GE(shown, 0);
    int progress = 0;
    long full = -1;
    std::vector<long> round_ends;
    const auto began = steady_clock::now();
    while (progress < kTurns) {
        ASSERT_TRUE(xvfb_.click(arrow_x, arrow_y));
        const auto asked = steady_clock::now();
        int now = shown;
        while (now == shown && steady_clock::now() - asked < seconds(30)) {
            std::this_thread::sleep_for(milliseconds(20));
            const int i = shown_now();
            if (i >= 0)
                now = i;
        }
        ASSERT_NE(now, shown) << "the carousel did not turn from picture " << shown
                              << " within 30 s of the click, after " << progress << " turns";
        progress += (now - shown + kPictures) % kPictures;
        shown = now;
        if (full < 0 && progress >= 16) {
            full = resident_kib(client);
            std::printf("cache full (%d pictures shown): %ld KiB resident\n", progress, full);
        }
        if (progress >= kPictures * static_cast<int>(round_ends.size() + 1)) {
            round_ends.push_back(resident_kib(client));
            std::printf("round %zu ended (%d pictures shown, %.1f s): %ld KiB resident\n",
                        round_ends.size(), progress,
                        duration<double>(steady_clock::now() - began).count(), round_ends.back());
        }
    }
    std::printf("%d pictures shown in %.1f s\n", progress,
                duration<double>(steady_clock::now() - began).count());
    ASSERT_GT(full, 0);
    if (kMeasured) {
        ASSERT_EQ(round_ends.size(), 2u);
    }
    for (std::size_t r = 0; kMeasured && r < round_ends.size(); ++r)
        EXPECT_LT(round_ends[r] - full, kGrowthKib)
            << "KiB grown from the cache's filling to the end of round " << r + 1;
    end_within_control(client, control);
}

// Twenty full-HD photos (1920 x 1080 JPEGs of 200 KB and more) in the home
// page's carousel: the cache held some seven of them decoded whole (8 MiB
// each), so each turn decoded again, and the banner drew its empty
// background meanwhile: blank in one screenshot of five. Each is decoded at
// the banner's size now, so the cache holds the whole carousel, and the
// banner keeps its picture until the next is decoded. Turned twice round by
// its right arrow through the X server, the screen read every few
// milliseconds from each click until the next photo shows: the banner is
// never blank, and the client's resident size grows less than 128 MiB from
// the first photo shown to the end.
TEST_F(ClientRunTest, CarouselOfFullHdPhotosIsNeverBlank) {
    using namespace std::chrono;
    constexpr int kPhotos = 20;
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    // A photo, and across its top third a band of the photo's own colour
    // (what the screen is read by).
    const std::string dir = root_ + "/photos";
    fs::create_directories(dir);
    if (std::system(("convert -size 1920x1080 plasma:fractal -attenuate 0.4 +noise Gaussian " +
                     dir + "/base.png 2>/dev/null")
                        .c_str()) != 0)
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    // Yellow-greens, which nothing else on the home page shows.
    const auto colour = [](int i) {
        return (static_cast<unsigned long>(30 + (i % 5) * 45) << 16) |
               (static_cast<unsigned long>(190 + (i / 5) * 15) << 8) | 0x20UL;
    };
    const auto index_of = [&](unsigned long rgb) {
        for (int i = 0; i < kPhotos; ++i) {
            const unsigned long c = colour(i);
            int far = 0;
            for (int shift = 0; shift < 24; shift += 8)
                far = std::max(far, std::abs(static_cast<int>((rgb >> shift) & 0xFF) -
                                             static_cast<int>((c >> shift) & 0xFF)));
            if (far <= 12)
                return i;
        }
        return -1;
    };
    std::vector<std::pair<std::string, std::string>> photos;
    for (int i = 0; i < kPhotos; ++i) {
        char fill[32];
        std::snprintf(fill, sizeof fill, "#%06lx", colour(i));
        const std::string path = dir + "/photo" + std::to_string(i) + ".jpg";
        ASSERT_EQ(std::system(("convert " + dir + "/base.png -fill '" + fill +
                               "' -draw 'rectangle 0,0 1919,359' -quality 92 " + path)
                                  .c_str()),
                  0);
        photos.emplace_back("photo" + std::to_string(i) + ".jpg", read_text(path));
        ASSERT_GT(photos.back().second.size(), 150000u);
    }
    advertise_carousel(photos);
    Launch launch;
    launch.env["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=16";
    const pid_t client = start_client(launch);
    started_.push_back(client);
    ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);
    Xvfb::Box band;
    bool found = false;
    for (const auto until = steady_clock::now() + uitest::patience(seconds(60));
         !found && steady_clock::now() < until;) {
        found = xvfb_.find_colour([&](unsigned long p) { return index_of(p) >= 0; }, &band);
        if (!found)
            std::this_thread::sleep_for(milliseconds(200));
    }
    ASSERT_TRUE(found) << "no photo on the screen\n" << read_text(log_);
    const long first = resident_kib(client);
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-carousel-photos.png"));
    std::printf("band at %d,%d to %d,%d\n", band.x0, band.y0, band.x1, band.y1);
    // The band's first row of its exact colour spans the banner (a JPEG's
    // edge may differ by a shade).
    ASSERT_GE(band.x1 - band.x0, 500);
    const int sample_x = band.x0 + 300, sample_y = band.y0 + 12;  // the band is 44 high
    const int arrow_x = band.x0 + 550, arrow_y = band.y0 + 66;
    const auto shown_now = [&] { return index_of(xvfb_.pixel(sample_x, sample_y)); };
    ASSERT_TRUE(xvfb_.move(band.x0 + 300, arrow_y));
    std::this_thread::sleep_for(milliseconds(500));
    int shown = shown_now();
    ASSERT_GE(shown, 0);
    int progress = 0, samples = 0, blank = 0;
    while (progress < 2 * kPhotos) {
        ASSERT_TRUE(xvfb_.click(arrow_x, arrow_y));
        const auto asked = steady_clock::now();
        int now = shown;
        while (now == shown && steady_clock::now() - asked < seconds(30)) {
            const int i = shown_now();
            ++samples;
            if (i < 0) {
                if (++blank == 1) {
                    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-carousel-blank.png"));
                }
                continue;
            }
            now = i;
        }
        ASSERT_NE(now, shown) << "the carousel did not turn within 30 s, after " << progress;
        progress += (now - shown + kPhotos) % kPhotos;
        shown = now;
    }
    std::printf("%d turns, %d screen reads, %d blank\n", progress, samples, blank);
    EXPECT_EQ(blank, 0) << "of " << samples << " reads of the banner";
    const long last = resident_kib(client);
    std::printf("resident %ld KiB at the first photo, %ld KiB after two rounds\n", first, last);
    EXPECT_LT(last - first, 128 * 1024);
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-carousel-photos-end.png"));
    end_within_control(client, control);
}

// A large pop-up picture (a 2560 x 1440 PNG, a 1920 x 1080 progressive JPEG
// of a noisy photo) once left the pop-up an empty panel for about a second:
// the panel showed, then its picture was decoded at the panel's size. The
// screen is read from the splash until the picture has shown a while:
// every read that shows the panel (its header's colour) shows the picture
// (the band of its own colour across its top third) too.
TEST_F(ClientRunTest, LargePopUpPicturesAreNeverSeenAsAnEmptyPanel) {
    using namespace std::chrono;
    const std::string dir = root_ + "/popups";
    fs::create_directories(dir);
    constexpr unsigned long kPanel = 0x14152A;  // the pop-up panel's colour
    // Each within the 4 MiB a downloaded picture may have.
    struct Picture {
        std::string name;
        const char* size;
        const char* photo;    // convert's picture
        const char* options;  // convert's for the file
        unsigned long band;   // the top third's colour
    } pictures[] = {
        {"large.png", "2560x1440", "plasma:fractal -blur 0x2", "-depth 8", 0xC83CA0},
        {"progressive.jpg", "1920x1080", "plasma:fractal -attenuate 0.4 +noise Gaussian",
         "-interlace Plane -quality 92", 0xE08C1E}};
    // The screen read through shared memory, as often as the X server
    // gives it: a read through the connection (4 MB) takes some hundreds of
    // milliseconds on a loaded machine, longer than the pop-up stayed empty.
    Display* display = XOpenDisplay(xvfb_.display().c_str());
    ASSERT_NE(display, nullptr);
    ASSERT_TRUE(XShmQueryExtension(display)) << "the X server has no shared memory";
    XWindowAttributes root{};
    XGetWindowAttributes(display, DefaultRootWindow(display), &root);
    XShmSegmentInfo shm{};
    XImage* image = XShmCreateImage(display, DefaultVisual(display, DefaultScreen(display)),
                                    DefaultDepth(display, DefaultScreen(display)), ZPixmap, nullptr,
                                    &shm, root.width, root.height);
    ASSERT_NE(image, nullptr);
    ASSERT_EQ(image->bits_per_pixel, 32);
    shm.shmid =
        shmget(IPC_PRIVATE, std::size_t(image->bytes_per_line) * image->height, IPC_CREAT | 0600);
    ASSERT_GE(shm.shmid, 0);
    shm.shmaddr = image->data = static_cast<char*>(shmat(shm.shmid, nullptr, 0));
    shm.readOnly = False;
    const bool attached = XShmAttach(display, &shm);
    XSync(display, False);
    shmctl(shm.shmid, IPC_RMID, nullptr);  // gone with the last detach
    struct Release {
        Display* d;
        XImage* image;
        XShmSegmentInfo* shm;
        ~Release() {
            XShmDetach(d, shm);
            XSync(d, False);
            shmdt(shm->shmaddr);
            image->data = nullptr;
            XDestroyImage(image);
            XCloseDisplay(d);
        }
    } release{display, image, &shm};
    ASSERT_TRUE(attached);
    struct Read {
        const XImage* img;
        unsigned long at(int x, int y) const {
            return reinterpret_cast<const std::uint32_t*>(img->data +
                                                          std::size_t(y) * img->bytes_per_line)[x] &
                   0xFFFFFF;
        }
    };
    // Whether some square of side, all of the colour, shows.
    const auto shows = [&](const Read& r, int side, unsigned long rgb, int tolerance) {
        const auto near = [&](unsigned long p) {
            for (int shift : {16, 8, 0})
                if (std::abs(static_cast<int>((p >> shift) & 0xFF) -
                             static_cast<int>((rgb >> shift) & 0xFF)) > tolerance)
                    return false;
            return true;
        };
        for (int y = 0; y + side <= root.height; y += 4)
            for (int x = 0; x + side <= root.width; x += 4) {
                bool all = true;
                for (int dy = 0; all && dy < side; ++dy)
                    for (int dx = 0; all && dx < side; ++dx)
                        all = near(r.at(x + dx, y + dy));
                if (all)
                    return true;
            }
        return false;
    };
    for (const Picture& picture : pictures) {
        SCOPED_TRACE(picture.name);
        const std::string path = dir + "/" + picture.name;
        char fill[32];
        std::snprintf(fill, sizeof fill, "#%06lx", picture.band);
        const std::string size = picture.size;
        const int third = std::stoi(size.substr(size.find('x') + 1)) / 3;
        if (std::system(("convert -size " + size + " " + picture.photo + " -fill '" + fill +
                         "' -draw 'rectangle 0,0 " + size.substr(0, size.find('x')) + "," +
                         std::to_string(third) + "' " + picture.options + " " + path +
                         " 2>/dev/null")
                            .c_str()) != 0)
            GTEST_SKIP() << "ImageMagick's convert is not installed";
        const std::string bytes = read_text(path);
        ASSERT_LT(bytes.size(), 4u << 20);
        fs::remove(log_);
        advertise(picture.name, bytes);
        const pid_t client = start_client();
        started_.push_back(client);
        ASSERT_TRUE(wait_log("load skin finish!")) << read_text(log_);
        // Read until the picture has shown for a second; the first empty
        // panel seen is kept, and written once the reading is done.
        int reads = 0, with_panel = 0, empty = 0;
        std::optional<steady_clock::time_point> first_empty, first_pictured;
        std::vector<char> empty_screen, first_screen;  // the first reads with the panel
        const std::size_t screen_bytes = std::size_t(image->bytes_per_line) * image->height;
        const auto reading = steady_clock::now();
        for (const auto until = reading + uitest::patience(seconds(30));
             steady_clock::now() < until;) {
            const auto now = steady_clock::now();
            if (first_pictured && now - *first_pictured > seconds(1))
                break;
            ASSERT_TRUE(XShmGetImage(display, DefaultRootWindow(display), image, 0, 0, AllPlanes))
                << "the screen cannot be read";
            const Read screen{image};
            ++reads;
            // The panel's header is 36 high: a square of 24 of its colour.
            const bool panel = shows(screen, 24, kPanel, 0);
            const bool shown = shows(screen, 12, picture.band, 12);
            if (panel && ++with_panel == 1)
                first_screen.assign(image->data, image->data + screen_bytes);
            if (shown && !first_pictured)
                first_pictured = now;
            if (panel && !shown && ++empty == 1) {
                first_empty = now;
                empty_screen.assign(image->data, image->data + screen_bytes);
            }
        }
        std::printf(
            "%s: %d screen reads in %.1f s, %d with the panel, %d of them without its "
            "picture (the first %.0f ms before it showed)\n",
            picture.name.c_str(), reads, duration<double>(steady_clock::now() - reading).count(),
            with_panel, empty,
            first_empty && first_pictured
                ? duration<double, std::milli>(*first_pictured - *first_empty).count()
                : 0.0);
        for (auto& [what, kept] : {std::pair{"first", &first_screen}, {"empty", &empty_screen}}) {
            if (kept->empty())
                continue;
            cairo_surface_t* s = cairo_image_surface_create_for_data(
                reinterpret_cast<unsigned char*>(kept->data()), CAIRO_FORMAT_RGB24, image->width,
                image->height, image->bytes_per_line);
            const std::string file =
                artifacts() + "/client-popup-" + what + "-" + picture.name + ".png";
            EXPECT_EQ(cairo_surface_write_to_png(s, file.c_str()), CAIRO_STATUS_SUCCESS);
            cairo_surface_destroy(s);
        }
        EXPECT_TRUE(first_pictured.has_value()) << "the picture did not show\n" << read_text(log_);
        EXPECT_GT(with_panel, 0) << "the panel was never seen";
        EXPECT_EQ(empty, 0) << "the pop-up was seen as an empty panel";
        EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-popup-" + picture.name + ".png"));
        end_by_sigterm(client);
    }
}

// A GIF of one 16 x 16 frame, 4 MiB of zero bytes and the trailer once
// passed the frame count as one frame and took gdk-pixbuf minutes; the
// close 8 s after the main window mapped then hung with the window frozen
// on the screen, and a second start was refused ("已在运行"). Its blocks do
// not hold together: it is refused as it arrives and as a kept copy, never
// decoded; the close ends the client within what an ordinary end takes,
// and the next start (the
// kept copy's) is not refused: its main window paints.
TEST_F(ClientRunTest, JunkPaddedGifIsRefusedAndTheCloseEndsTheClient) {
    using namespace std::chrono;
    const std::string ad_img = root_ + "/home/.local/share/ves_tor_ila/ad_img";
    const std::string padded = pictures::gif_padded((4u << 20) - 64);
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    for (const bool kept_before : {false, true}) {
        SCOPED_TRACE(kept_before ? "kept by an earlier run" : "as it arrives");
        PopUpStart start;
        ASSERT_NO_FATAL_FAILURE(start_with_pop_up("padded.gif", padded, kept_before, &start));
        const pid_t client = start.client;
        ASSERT_TRUE(start.painted.has_value()) << "the main window was not painted";
        const auto mapped = *start.painted;
        EXPECT_LT(start.to_paint(), uitest::against_control(control.paint))
            << "the splash was held " << uitest::secs(start.to_paint()) << " s";
        EXPECT_TRUE(wait_log("padded.gif is a GIF whose blocks do not hold together: removed"))
            << read_text(log_);
        EXPECT_FALSE(fs::exists(ad_img + "/padded.gif")) << "the picture was kept";
        // The user's close 8 s after the window mapped.
        std::this_thread::sleep_until(mapped + seconds(8));
        end_within_control(client, control);
    }
}

// A real 16 x 16 PNG of 3.85 MB (under the picture download bound) whose
// 500 zTXt chunks before its data each inflate to 7.9 MB once held the
// splash 56 s and took the client to 3.9 GB: its size check was
// gdk-pixbuf's header reading, which inflates and keeps every such chunk
// before it reaches the size and cannot be stopped; SIGTERM then waited
// 35 s, and a second start meanwhile was told the client was running. The
// client's own walk steps over the chunks, and its decoder is handed only
// the pixels' chunks: as it arrives and as a kept copy the main window
// paints and SIGTERM ends the client within what an ordinary start and end
// take, the picture is kept (a picture like any other), the client stays
// under 1 GiB, and the next start (the kept copy's) paints.
TEST_F(ClientRunTest, PngOfManyCompressedCommentsHoldsNeitherTheStartNorTheEnd) {
    using namespace std::chrono;
    const std::string ad_img = root_ + "/home/.local/share/ves_tor_ila/ad_img";
    const std::string ztxt = pictures::png_ztxt(500, 7900000);
    ASSERT_GT(ztxt.size(), 3700000u);
    ASSERT_LE(ztxt.size(), 4u << 20);
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    for (const bool kept_before : {false, true}) {
        SCOPED_TRACE(kept_before ? "kept by an earlier run" : "as it arrives");
        PopUpStart start;
        ASSERT_NO_FATAL_FAILURE(start_with_pop_up("ztxt.png", ztxt, kept_before, &start));
        const pid_t client = start.client;
        ASSERT_TRUE(start.painted.has_value()) << "the main window was not painted";
        EXPECT_LT(start.to_paint(), uitest::against_control(control.paint))
            << "the splash was held " << uitest::secs(start.to_paint()) << " s";
        // Its check and its decoding done (each in a moment), it is still
        // there.
        std::this_thread::sleep_for(seconds(3));
        EXPECT_TRUE(fs::exists(ad_img + "/ztxt.png")) << "the picture was removed";
        EXPECT_EQ(read_text(log_).find("ztxt.png is a PNG"), std::string::npos) << read_text(log_);
        const long peak = peak_kib(client);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 1024 * 1024) << "peak " << peak << " KiB";
        EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-ad-ztxt-" +
                                     (kept_before ? "kept" : "arrived") + ".png"));
        end_within_control(client, control);
    }
}

// Pictures as services really send them, each the pop-up advertisement of
// a start: PNGs with a 600 KB colour profile, a 300 KB XMP packet, 200 text
// chunks, animation frames, a palette with transparency, grey with alpha,
// interlacing and 16 bits a channel; JPEGs progressive with a 500 KB
// profile, with an EXIF thumbnail, and CMYK; GIFs of 300 frames, of over a
// megabyte, and with colour tables of their own frames; a 32-bit BMP. Each
// is two colours side by side (the megabyte's GIF a square of each on
// noise, where the halves' middles are): the pop-up shows the picture whole
// in its 416 x 292 picture area, the right colour a solid box and the left
// one (the panel's own colour where the picture's left half is clear) half
// the area's width to its left, and the picture is kept in ad_img/.
TEST_F(ClientRunTest, RealWorldPicturesShowWholeAsThePopUp) {
    using namespace std::chrono;
    const std::string ad_img = root_ + "/home/.local/share/ves_tor_ila/ad_img";
    const std::string dir = root_ + "/shapes";
    fs::create_directories(dir);
    const std::vector<real_pictures::Shape> shapes = real_pictures::write_all(dir);
    if (shapes.empty())
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    EXPECT_EQ(shapes.size(), 15u) << "a shape convert did not write";
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    constexpr int kHalf = 416 / 2;              // half the pop-up's picture area
    constexpr unsigned long kPanel = 0x14152A;  // the pop-up panel's colour
    constexpr int kSide = 12;                   // a solid square's side
    const auto near = [](unsigned long p, unsigned long rgb, int tolerance) {
        for (int shift : {16, 8, 0})
            if (std::abs(static_cast<int>((p >> shift) & 0xFF) -
                         static_cast<int>((rgb >> shift) & 0xFF)) > tolerance)
                return false;
        return true;
    };
    // Whether the square of kSide at x, y is all of the colour.
    const auto solid = [&](const Xvfb::Screen& s, int x, int y, unsigned long rgb, int tolerance) {
        if (x < 0 || y < 0 || x + kSide > s.width || y + kSide > s.height)
            return false;
        for (int dy = 0; dy < kSide; ++dy)
            for (int dx = 0; dx < kSide; ++dx)
                if (!near(s.at(x + dx, y + dy), rgb, tolerance))
                    return false;
        return true;
    };
    // The box of the screen's solid squares of the colour (a stray point of
    // noise near it is none); false when there is none.
    const auto solid_box = [&](const Xvfb::Screen& s, unsigned long rgb, int tolerance,
                               Xvfb::Box* box) {
        bool found = false;
        for (int y = 0; y + kSide <= s.height; y += 2)
            for (int x = 0; x + kSide <= s.width; x += 2)
                if (solid(s, x, y, rgb, tolerance)) {
                    if (!found)
                        *box = Xvfb::Box{x, y, x + kSide, y + kSide, rgb};
                    found = true;
                    box->x0 = std::min(box->x0, x);
                    box->x1 = std::max(box->x1, x + kSide);
                    box->y1 = y + kSide;
                }
        return found;
    };
    const auto rgb_of = [](const real_pictures::Rgb& c) {
        return static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 |
               static_cast<unsigned long>(c.b);
    };
#if defined(VESTORILA_UNDER_TSAN)
    // Under ThreadSanitizer a start takes 6 to 12 s, the fifteen three
    // minutes. What this build finds (races between the decoding pool, the
    // advertisements' check, the cache and the painting) every loader shows
    // alike: one shape of each runs here, all of them in the other builds.
    const std::set<std::string> kRun = {"png-icc-600k", "jpeg-progressive-icc-500k",
                                        "gif-300-frames", "bmp-32-bit"};
#endif
    for (const real_pictures::Shape& shape : shapes) {
#if defined(VESTORILA_UNDER_TSAN)
        if (kRun.count(shape.name) == 0)
            continue;
#endif
        SCOPED_TRACE(shape.name);
        const auto began = steady_clock::now();
        const std::string name = shape.name + fs::path(shape.path).extension().string();
        PopUpStart start;
        ASSERT_NO_FATAL_FAILURE(
            start_with_pop_up(name, real_pictures::read_file(shape.path), false, &start));
        ASSERT_TRUE(start.painted.has_value()) << "the main window was not painted";
        Xvfb::Box right;
        bool shown = false;
        Xvfb::Screen screen;
        for (const auto until = steady_clock::now() + uitest::patience(seconds(30));
             !shown && steady_clock::now() < until;) {
            screen = xvfb_.grab();
            shown = solid_box(screen, rgb_of(shape.right), shape.tolerance, &right);
            if (!shown)
                std::this_thread::sleep_for(milliseconds(200));
        }
        EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-ad-shape-" + shape.name + ".png"));
        EXPECT_TRUE(shown) << "its right half is not on the screen\n" << read_text(log_);
        if (shown) {
            EXPECT_GE(right.x1 - right.x0, 40);
            EXPECT_GE(right.y1 - right.y0, 40);
            // The left half's middle: half the area's width to the left.
            const int x = (right.x0 + right.x1) / 2 - kHalf - kSide / 2;
            const int y = (right.y0 + right.y1) / 2 - kSide / 2;
            const unsigned long left = shape.left_clear ? kPanel : rgb_of(shape.left);
            EXPECT_TRUE(solid(screen, x, y, left, shape.left_clear ? 2 : shape.tolerance))
                << "not " << std::hex << left << " at " << std::dec << x << "," << y << " but "
                << std::hex << screen.at(x, y);
        }
        EXPECT_TRUE(fs::exists(ad_img + "/" + name)) << "the picture was removed";
        end_within_control(start.client, control);
        // The next start finds no kept picture of this one.
        fs::remove_all(ad_img);
        std::printf("%s: %.1f s\n", shape.name.c_str(),
                    duration<double>(steady_clock::now() - began).count());
    }
}

const real_pictures::Rgb kRed{200, 40, 40}, kGreen{40, 180, 60};
// Red on the left and green on the right, grainy as photos, arithmetic-coded
// as `cjpeg -arithmetic` writes them.
std::string arithmetic_halves(int width, int height, jpegs::Shape options) {
    const std::uint8_t halves[4][3] = {{200, 40, 40}, {40, 180, 60}, {200, 40, 40}, {40, 180, 60}};
    options.arithmetic = true;
    return jpegs::write(jpegs::grainy(jpegs::quarters(width, height, halves), 8), width, height,
                        options);
}

// Each picture the pop-up of a start of its own: the pop-up shows the green
// half a solid box and the red one half the picture area's width or height
// from it, where upright puts it; the picture is kept, and the client stays
// under 400 MiB.
void ClientRunTest::expect_pop_up_shows_upright(const std::vector<UprightPicture>& pictures) {
    using namespace std::chrono;
    const std::string ad_img = root_ + "/home/.local/share/ves_tor_ila/ad_img";
    // AddressSanitizer's quarantine (256 MiB by default) would keep every
    // decoding's freed buffers resident: a small one leaves the resident
    // size what the client holds.
    env_["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=16";
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    constexpr int kHalfW = 416 / 2, kHalfH = 292 / 2;  // the pop-up's picture area
    constexpr int kSide = 12, kTolerance = 30;
    const auto rgb_of = [](const real_pictures::Rgb& c) {
        return static_cast<unsigned long>(c.r) << 16 | static_cast<unsigned long>(c.g) << 8 |
               static_cast<unsigned long>(c.b);
    };
    const auto near = [](unsigned long p, unsigned long rgb) {
        for (int shift : {16, 8, 0})
            if (std::abs(static_cast<int>((p >> shift) & 0xFF) -
                         static_cast<int>((rgb >> shift) & 0xFF)) > kTolerance)
                return false;
        return true;
    };
    const auto solid = [&](const Xvfb::Screen& s, int x, int y, unsigned long rgb) {
        if (x < 0 || y < 0 || x + kSide > s.width || y + kSide > s.height)
            return false;
        for (int dy = 0; dy < kSide; ++dy)
            for (int dx = 0; dx < kSide; ++dx)
                if (!near(s.at(x + dx, y + dy), rgb))
                    return false;
        return true;
    };
    for (const UprightPicture& c : pictures) {
        SCOPED_TRACE(c.name);
        ASSERT_LE(c.bytes.size(), 4u << 20);
        PopUpStart start;
        ASSERT_NO_FATAL_FAILURE(start_with_pop_up(c.name, c.bytes, false, &start));
        ASSERT_TRUE(start.painted.has_value()) << "the main window was not painted";
        EXPECT_LT(start.to_paint(), uitest::against_control(control.paint))
            << "the splash was held " << uitest::secs(start.to_paint()) << " s";
        // The green half's box of solid squares; a picture the client
        // removes is never shown, and the case says so at once.
        bool shown = false;
        Xvfb::Box box;
        Xvfb::Screen screen;
        const auto removed = [&] {
            std::istringstream lines(read_text(log_));
            for (std::string line; std::getline(lines, line);)
                if (line.find("picture ") != std::string::npos &&
                    line.find("/" + c.name + " ") != std::string::npos &&
                    line.find("removed") != std::string::npos)
                    return true;
            return false;
        };
        for (const auto until = steady_clock::now() + uitest::patience(seconds(30));
             !shown && steady_clock::now() < until && !removed();) {
            screen = xvfb_.grab();
            for (int y = 0; y + kSide <= screen.height; y += 2)
                for (int x = 0; x + kSide <= screen.width; x += 2)
                    if (solid(screen, x, y, rgb_of(kGreen))) {
                        if (!shown)
                            box = Xvfb::Box{x, y, x + kSide, y + kSide, rgb_of(kGreen)};
                        shown = true;
                        box.x0 = std::min(box.x0, x);
                        box.x1 = std::max(box.x1, x + kSide);
                        box.y1 = y + kSide;
                    }
            if (!shown)
                std::this_thread::sleep_for(milliseconds(200));
        }
        EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-ad-" + c.name + ".png"));
        EXPECT_TRUE(shown) << "the green half is not on the screen\n" << read_text(log_);
        if (shown) {
            const int x = (box.x0 + box.x1) / 2 + c.dx * kHalfW - kSide / 2;
            const int y = (box.y0 + box.y1) / 2 + c.dy * kHalfH - kSide / 2;
            EXPECT_TRUE(solid(screen, x, y, rgb_of(kRed)))
                << "not red at " << x << "," << y << " but " << std::hex << screen.at(x, y);
        }
        EXPECT_TRUE(fs::exists(ad_img + "/" + c.name)) << "the picture was removed";
        const long peak = peak_kib(start.client);
        std::printf("%s: peak %ld KiB\n", c.name.c_str(), peak);
        EXPECT_GT(peak, 0);
        EXPECT_LT(peak, 400 * 1024) << "peak " << peak << " KiB";
        end_within_control(start.client, control);
        fs::remove_all(ad_img);
    }
}

// Photos as phones send them: 1600 x 1200 as stored, red on the left, with
// an EXIF orientation of 6, 8 or 3 (once drawn lying on their side).
TEST_F(ClientRunTest, PhonePhotosShowUprightInThePopUp) {
    const std::string dir = root_ + "/photos";
    fs::create_directories(dir);
    if (!real_pictures::run("convert " + real_pictures::halves(1600, 1200, kRed, kGreen) +
                            " -quality 90 " + dir + "/stored.jpg"))
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    const std::string stored = real_pictures::read_file(dir + "/stored.jpg");
    // 6: the stored left is the top; 8: the bottom; 3: upside down.
    expect_pop_up_shows_upright({
        {"phone-6.jpg", real_pictures::jpeg_with(stored, pictures::jpeg_exif_orientation(6)), 0,
         -1},
        {"phone-8.jpg", real_pictures::jpeg_with(stored, pictures::jpeg_exif_orientation(8, false)),
         0, 1},
        {"phone-3.jpg", real_pictures::jpeg_with(stored, pictures::jpeg_exif_orientation(3)), 1, 0},
    });
}

// 12 MP photos of 4032 x 3024, baseline and progressive (once removed as
// larger than any window shows).
TEST_F(ClientRunTest, TwelveMegapixelPhotosShowWholeInThePopUp) {
    const std::string dir = root_ + "/photos";
    fs::create_directories(dir);
    if (!real_pictures::run("convert " + real_pictures::halves(4032, 3024, kRed, kGreen) +
                            " -attenuate 0.2 +noise Gaussian -quality 85 -write " + dir +
                            "/baseline.jpg -interlace JPEG " + dir + "/progressive.jpg"))
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    expect_pop_up_shows_upright({
        {"photo-12mp.jpg", real_pictures::read_file(dir + "/baseline.jpg"), -1, 0},
        {"photo-12mp-progressive.jpg", real_pictures::read_file(dir + "/progressive.jpg"), -1, 0},
    });
}

// Arithmetic-coded JPEGs (once removed as not decoding): a 12 MP photo and a
// phone's 1600 x 1200 progressive photo of orientation 6.
TEST_F(ClientRunTest, ArithmeticCodedJpegsShowInThePopUp) {
    expect_pop_up_shows_upright({
        {"photo-12mp-arithmetic.jpg", arithmetic_halves(4032, 3024, {.quality = 85}), -1, 0},
        {"phone-6-arithmetic-progressive.jpg",
         real_pictures::jpeg_with(arithmetic_halves(1600, 1200, {.progressive = true}),
                                  pictures::jpeg_exif_orientation(6)),
         0, -1},
    });
}

// A PNG with 1 KiB after its IEND and a GIF with 16 bytes after its trailer
// (once removed as not holding together).
TEST_F(ClientRunTest, PicturesWithBytesAfterTheirEndShowInThePopUp) {
    const std::string dir = root_ + "/photos";
    fs::create_directories(dir);
    if (!real_pictures::run("convert " + real_pictures::halves(800, 450, kRed, kGreen) + " " + dir +
                            "/halves.png") ||
        !real_pictures::run("convert " + real_pictures::halves(800, 450, kRed, kGreen) + " " + dir +
                            "/halves.gif"))
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    expect_pop_up_shows_upright({
        {"tail.png", real_pictures::read_file(dir + "/halves.png") + std::string(1024, '\xa5'), -1,
         0},
        {"tail.gif", real_pictures::read_file(dir + "/halves.gif") + std::string(16, '\xa5'), -1,
         0},
    });
}

// Twenty kept advertisement pictures, each a progressive JPEG of 7040 x
// 7040 (200 KB; 94.5 MiB of coefficients, just under their bound, which a
// picture decoded at its drawn size no longer has from the pixels' bound):
// the decoding pool checks them three at a time while the start goes on.
// The main window paints and SIGTERM ends the client within the bounds an
// ordinary start of the same run sets, and the client stays under 1 GiB
// while the pool is busy (the bound times its three threads, beside the
// client's own).
TEST_F(ClientRunTest, KeptJpegsAtTheCoefficientBoundHoldNeitherTheStartNorTheMemory) {
    using namespace std::chrono;
    const std::string heavy = pictures::jpeg_scans(7040, 7040, 2);
    // AddressSanitizer's quarantine (256 MiB by default) would keep the
    // checks' freed coefficients resident beside those being decoded: a
    // small one leaves the resident size what the client holds.
    env_["ASAN_OPTIONS"] = "detect_leaks=0:quarantine_size_mb=16";
    Control control;
    ASSERT_NO_FATAL_FAILURE(control_start(&control));
    advertise_kept_carousel("heavy", heavy, 20);
    fs::remove(log_);
    const pid_t client = start_client();
    started_.push_back(client);
    ASSERT_TRUE(wait_log("load skin finish!")) << read_text(log_);
    const auto splash = steady_clock::now();
    std::optional<steady_clock::time_point> painted;
    long peak = 0;
    while (steady_clock::now() - splash < uitest::patience(seconds(60))) {
        if (!painted && read_text(log_).find("create MainWnd finish!") != std::string::npos &&
            xvfb_.pixel(640, 400) != 0)
            painted = steady_clock::now();
        peak = std::max(peak, peak_kib(client));
        if (painted && steady_clock::now() - *painted > seconds(10))
            break;
        std::this_thread::sleep_for(milliseconds(50));
    }
    ASSERT_TRUE(painted.has_value()) << "the main window was not painted" << read_text(log_);
    std::printf("painted %.1f s after the splash; peak %ld KiB\n",
                duration<double>(*painted - splash).count(), peak);
    EXPECT_LT(*painted - splash, uitest::against_control(control.paint))
        << "the splash was held " << uitest::secs(*painted - splash) << " s";
    EXPECT_TRUE(wait_log("checking 20 kept advertisement pictures", 1)) << read_text(log_);
#if !defined(VESTORILA_UNDER_TSAN)
    // Under ThreadSanitizer the resident size counts its shadow of every
    // buffer the three checks touch (1.1 GiB at the peak in one run): the
    // memory is asserted in the other builds, the races looked for here.
    EXPECT_LT(peak, 1L << 20) << "KiB";
#endif
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-ad-heavy-coefficients.png"));
    end_within_control(client, control);
}

// A service that crawls just above the pace floor (1,100 bytes/s, 400 KiB:
// six minutes) once held the splash until its answer ended. Each answer has
// a bound of its own now, that of the configuration file (a data file, 8
// MiB: 30 s + 512 s) longer than the splash's: the splash waits for the
// service a bounded time, then the main window opens with what the client
// keeps, and the configuration file and the start-up data it left no time
// for are asked again once the service answers (the sign-in), as after an
// outage.
TEST_F(ClientRunTest, CrawlingServiceHoldsTheSplashOnlyItsBound) {
    peer::FileScript crawling_file;
    crawling_file.content = std::string(400 * 1024, 'x');
    crawling_file.chunk_ms = 100;
    crawling_file.chunk_bytes = 110;
    service_->serve_file("/config/product.qb", crawling_file);
    peer::Script crawling;
    crawling.chunk_ms = 100;
    crawling.chunk_bytes = 110;
    crawling.response = {{"pad", std::string(400 * 1024, 'x')}};
    service_->script("client_start_up", crawling);
    pid_t client = start_client();
    started_.push_back(client);
    ASSERT_TRUE(wait_log("load skin finish!")) << read_text(log_);
    const auto splash = std::chrono::steady_clock::now();
    ASSERT_TRUE(wait_log("create MainWnd finish!", 120)) << read_text(log_);
    EXPECT_LT(std::chrono::steady_clock::now() - splash, std::chrono::seconds(90))
        << "the splash stayed past its bound";
    EXPECT_TRUE(wait_log("the service kept the splash 60 s", 1)) << read_text(log_);
    // The time that passed, not a bound that did not end it (542 s).
    const std::string log = read_text(log_);
    const std::size_t ended = log.find("after it began: ended by the splash's bound");
    ASSERT_NE(ended, std::string::npos) << log;
    const std::size_t at = log.rfind("not whole ", ended);
    ASSERT_NE(at, std::string::npos);
    const long long logged = std::atoll(log.c_str() + at + 10);
    EXPECT_TRUE(logged >= 50 && logged <= 60) << log.substr(at, ended - at);
    for (int i = 0; i < 600 && xvfb_.pixel(640, 400) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(xvfb_.pixel(640, 400), 0u) << "no main window on the screen";
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-after-crawling-service.png"));
    EXPECT_TRUE(wait_log("auto login success"));
    EXPECT_TRUE(wait_requests_of("/config/product.qb", 2, 60))
        << "the configuration file was never asked again";
    EXPECT_TRUE(service_->wait_request("client_start_up", std::chrono::seconds(60)))
        << "the start-up data was never asked again";
    // The end does not wait for the crawling answers asked again.
    const auto t0 = std::chrono::steady_clock::now();
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(15));
}

// A sign-in answer trickled at 1,100 bytes/s (just above the pace floor, 400
// KiB long) once kept the window at "登录/注册" for minutes after the service
// had recovered, and a trickled heart beat stayed open 90 s while the beats
// that fell due were skipped. Each ends at its own bound: the sign-in's
// retry, answered normally, signs the user in within 60 s of the start, and
// the next beat goes when it falls due.
TEST_F(ClientRunTest, TrickledSignInAndHeartBeatEndAtTheirOwnBounds) {
    peer::Script start_up;
    start_up.response = nlohmann::json::object();
    service_->script("client_start_up", start_up);
    peer::Script trickle;
    trickle.chunk_ms = 100;
    trickle.chunk_bytes = 110;
    trickle.response = {{"pad", std::string(400 * 1024, 'x')}};
    peer::Script login;
    login.response = signed_in_answer(10000);
    auto logins = std::make_shared<std::atomic<int>>(0);
    auto beats = std::make_shared<std::atomic<int>>(0);
    service_->respond("phone_num_md5_login",
                      [=](const peer::Recorded&) { return ++*logins == 1 ? trickle : login; });
    service_->respond("client_heart_beat",
                      [=](const peer::Recorded&) { return ++*beats == 1 ? trickle : login; });

    const auto start = std::chrono::steady_clock::now();
    pid_t client = start_client();
    started_.push_back(client);
    ASSERT_TRUE(wait_log("auto login success", 120)) << read_text(log_);
    const auto signed_in = std::chrono::steady_clock::now() - start;
    RecordProperty(
        "signed_in_after_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(signed_in).count()));
    EXPECT_LT(signed_in, std::chrono::seconds(60))
        << "the user was not signed in within 60 s of the start";
    EXPECT_EQ(logins->load(), 2) << "the trickled sign-in, then its retry";

    const auto first = service_->wait_request("client_heart_beat", std::chrono::seconds(60));
    ASSERT_TRUE(first);
    const auto first_at = std::chrono::steady_clock::now();
    ASSERT_TRUE(service_->wait_request("client_heart_beat", std::chrono::seconds(60), 2))
        << read_text(log_);
    const auto next_beat = std::chrono::steady_clock::now() - first_at;
    RecordProperty(
        "next_beat_after_ms",
        static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(next_beat).count()));
    EXPECT_LT(next_beat, std::chrono::seconds(20))
        << "the beat after the trickled one did not go when it fell due";
    EXPECT_TRUE(wait_log("ended by the heart beat's period", 5)) << read_text(log_);
    EXPECT_EQ(read_text(log_).find("heart beat skipped"), std::string::npos);
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();
}

// A second start of the same user on another display (another session, its
// own runtime folder) is told there, in Chinese, that the client runs in
// another session; the first's window is not raised on its display. The
// message is the client's own tip on the X display, as the client's windows
// are, also where the session names a Wayland display (a stand-in
// compositor's socket that nothing may connect to), kept above the others.
TEST_F(ClientRunTest, SecondStartInAnotherSessionIsToldOnItsOwnDisplay) {
    Xvfb other;
    ASSERT_FALSE(other.display().empty()) << "the second Xvfb did not start: " << other.why();
    pid_t first = start_client();
    started_.push_back(first);
    ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);

    const std::string runtime_b = root_ + "/runtime-b";
    fs::create_directories(runtime_b);
    chmod(runtime_b.c_str(), 0700);
    const int wayland = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    ASSERT_GE(wayland, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string wayland_path = runtime_b + "/wayland-7";
    ASSERT_LT(wayland_path.size(), sizeof addr.sun_path);
    std::strcpy(addr.sun_path, wayland_path.c_str());
    ASSERT_EQ(bind(wayland, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(listen(wayland, 8), 0);
    Launch launch;
    launch.env = {{"DISPLAY", other.display()},
                  {"XDG_RUNTIME_DIR", runtime_b},
                  {"WAYLAND_DISPLAY", "wayland-7"}};
    launch.stderr_file = root_ + "/second.err";
    pid_t second = start_client(launch);
    started_.push_back(second);
    // Its message waits on its own display for the user's OK.
    bool shown = false;
    for (int i = 0; i < 1200 && !shown; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        shown = other.pixel(640, 400) != 0;
    }
    EXPECT_TRUE(shown) << "nothing on the second display";
    EXPECT_EQ(wait_exit(second, 0), -1) << "the second start ended without a word";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // the text drawn
    EXPECT_TRUE(other.screenshot(artifacts() + "/client-other-session.png"));
    bool above = false;
    EXPECT_NE(other.program_window("Vestorila", &above), 0u)
        << "no window of the client titled Vestorila on the second display";
    EXPECT_TRUE(above) << "the message is not kept above";
    pollfd pending{wayland, POLLIN, 0};
    EXPECT_EQ(poll(&pending, 1, 0), 0) << "the message tried the Wayland display";
    close(wayland);
    EXPECT_NE(read_text(launch.stderr_file).find("Vestorila 已在另一个会话中运行。"),
              std::string::npos)
        << read_text(launch.stderr_file);
    EXPECT_TRUE(wait_log(
        "another start on display " + other.display() + ": this one runs on " + xvfb_.display(),
        30));
    EXPECT_EQ(read_text(log_).find("another start: main window brought forward"),
              std::string::npos);
    kill(second, SIGTERM);
    EXPECT_EQ(wait_exit(second, 30), 128 + SIGTERM);
    kill(first, SIGTERM);
    EXPECT_EQ(wait_exit(first, 30), 0);
    started_.clear();
}

// A home mounted read-only (after errors, or a kiosk's): the client starts
// with the runtime folder's lock, logs where it can, and tells the user once
// that settings are not saved.
TEST_F(ClientRunTest, ReadOnlyHomeStartsAndSaysSettingsAreNotSaved) {
    if (geteuid() != 0)
        GTEST_SKIP() << "mounting the home read-only needs root";
    const std::string tmp = root_ + "/tmp";
    fs::create_directories(tmp);
    chmod(tmp.c_str(), 01777);
    Launch launch;
    launch.read_only_home = true;
    launch.env = {{"TMPDIR", tmp}};
    launch.stderr_file = root_ + "/read-only.err";
    // The log falls back to the user's own folder under TMPDIR.
    log_ = tmp + "/vestorila-log-" + std::to_string(geteuid()) + "/ves_tor_ila_browser.log";
    pid_t client = start_client(launch);
    started_.push_back(client);
    ASSERT_TRUE(wait_log("create MainWnd finish!"))
        << read_text(log_) << read_text(launch.stderr_file);
    const std::string log = read_text(log_);
    EXPECT_NE(log.find("single instance: the data folder cannot be written ("), std::string::npos);
    EXPECT_NE(log.find("the lock " + root_ + "/runtime/quelbrisat2018.lock serves instead"),
              std::string::npos)
        << log;
    EXPECT_TRUE(wait_log("auto login success"));
    // The tip: a window of its own over the main window.
    bool tip = false;
    for (int i = 0; i < 600 && !tip; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (const auto& [w, h] : shown_window_sizes(xvfb_.display()))
            tip = tip || (w > 100 && h > 50 && w < 1000 && h < 640);
    }
    EXPECT_TRUE(tip) << "no tip over the main window";
    for (int i = 0; i < 600 && xvfb_.pixel(640, 400) == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_NE(xvfb_.pixel(640, 400), 0u) << "nothing painted";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));  // its text drawn
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-read-only-home.png"));
    // A second start in the same session finds it through the runtime lock.
    pid_t second = start_client(launch);
    EXPECT_EQ(wait_exit(second, 60), 0);
    EXPECT_TRUE(wait_log("another start: main window brought forward", 30));
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();

    // Another user made the fall-back folder's name first: each start logs
    // into the runtime folder's "vestorila-log" instead, and none leaves a
    // folder of its own under TMPDIR (each once left a new
    // "vestorila-log-XXXXXX").
    const std::string taken = tmp + "/vestorila-log-" + std::to_string(geteuid());
    fs::remove_all(taken);
    ASSERT_EQ(mkdir(taken.c_str(), 0700), 0);
    ASSERT_EQ(lchown(taken.c_str(), 65534, 65534), 0);
    log_ = root_ + "/runtime/vestorila-log/ves_tor_ila_browser.log";
    peer::Script start_up;  // answered at once: nothing is asked again at the end
    start_up.response = nlohmann::json::object();
    service_->script("client_start_up", start_up);
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        fs::remove(log_);
        client = start_client(launch);
        started_.push_back(client);
        ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(launch.stderr_file);
        EXPECT_TRUE(wait_log("auto login success"));
        kill(client, SIGTERM);
        EXPECT_EQ(wait_exit(client, 30), 0) << read_text(launch.stderr_file) << read_text(log_);
        started_.clear();
    }
    std::vector<std::string> log_folders;
    for (const auto& e : fs::directory_iterator(tmp))
        if (e.path().filename().string().rfind("vestorila-log", 0) == 0)
            log_folders.push_back(e.path().filename().string());
    EXPECT_EQ(log_folders, std::vector<std::string>{fs::path(taken).filename().string()});
    struct stat st {};
    ASSERT_EQ(lstat((root_ + "/runtime/vestorila-log").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// The session's end while the service holds a request open ends the client
// cleanly (exit 0, promptly), whichever thread waits for the answer: the
// start-up's thread behind the splash, the sign-in's request thread, or the
// thread that asks again, after an outage, for the start-up data or the
// notices. Such an end once crashed the client (SIGSEGV) when a request
// thread ran on past the objects the exit had destroyed.
struct HeldRequest {
    const char* name;
    const char* held;   // the message type held, or the file path ("/notice")
    bool after_outage;  // the client starts during an outage, which then ends
    std::size_t nth;    // the held request is the service's nth of its kind
    // Where set, the end comes as soon as the log says this, whether or not
    // the request has reached the service yet.
    const char* at_log = nullptr;
    int starts = 1;
};

void PrintTo(const HeldRequest& c, std::ostream* os) {
    *os << c.name;
}

class ClientEndTest : public ClientRunTest, public ::testing::WithParamInterface<HeldRequest> {
protected:
    std::size_t received(const std::string& held) const {
        std::size_t n = 0;
        for (const peer::Recorded& r : service_->requests())
            n += held[0] == '/' ? r.path == held : r.msg_type == held;
        return n;
    }
};

TEST_P(ClientEndTest, EndSignalWhileTheServiceHoldsARequestEndsCleanly) {
    const HeldRequest& c = GetParam();
    const std::string held = c.held;
    // Held a while (below the read time-out, so that only the end cuts it);
    // everything else is answered at once.
    constexpr int kHeldMs = 12000;
    peer::Script start_up;
    start_up.response = nlohmann::json::object();
    peer::Script held_start_up = start_up;
    held_start_up.delay_ms = kHeldMs;
    service_->script("client_start_up",
                     held == "client_start_up" && !c.after_outage ? held_start_up : start_up);
    if (held == "phone_num_md5_login") {
        peer::Script login;
        login.delay_ms = kHeldMs;
        login.response = signed_in_answer(60000);
        service_->script("phone_num_md5_login", login);
    }
    // A moment that the end meets only now and then is met at several starts.
    for (int start = 0; start < c.starts; ++start) {
        SCOPED_TRACE("start " + std::to_string(start + 1));
        fs::remove(log_);
        service_->set_outage(c.after_outage);
        Launch launch;
        launch.stderr_file = root_ + "/client.err";
        pid_t client = start_client(launch);
        started_.push_back(client);
        if (c.after_outage) {
            ASSERT_TRUE(wait_log("auto login fail")) << read_text(log_);
            if (held == "client_start_up") {
                service_->script("client_start_up", held_start_up);
            } else {
                peer::FileScript notices;
                notices.delay_ms = kHeldMs;
                notices.content = "[]";
                service_->serve_file(held, notices);
            }
            service_->set_outage(false);
            ASSERT_TRUE(wait_log("the service answers again: asking again for")) << read_text(log_);
        }
        bool seen = false;
        if (c.at_log != nullptr) {
            // Read often: the moment lasts milliseconds.
            for (int i = 0; i < 18000 && !seen; ++i) {
                seen = read_text(log_).find(c.at_log) != std::string::npos;
                if (!seen)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        } else {
            for (int i = 0; i < 1200 && !seen; ++i) {
                seen = received(held) >= c.nth;
                if (!seen)
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
        }
        ASSERT_TRUE(seen) << held << " was never asked (" << c.nth << ")\n" << read_text(log_);
        const auto t0 = std::chrono::steady_clock::now();
        kill(client, SIGTERM);
        const int status = wait_exit(client, 30);
        started_.clear();
        std::string crash;
        const std::string crash_folder = root_ + "/home/.local/share/ves_tor_ila/crash";
        if (fs::is_directory(crash_folder))
            for (const auto& e : fs::directory_iterator(crash_folder))
                crash += e.path().string() + ":\n" + read_text(e.path().string());
        EXPECT_EQ(status, 0) << read_text(launch.stderr_file) << crash;
        // A thread that faults while the process exits may lose the race to the
        // exit's status: its crash report still tells.
        EXPECT_EQ(crash, "") << "a crash report";
        EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(kHeldMs / 1000))
            << "the end waited for the held answer";
        EXPECT_TRUE(wait_log("end signal: closing", 1));
        EXPECT_EQ(read_text(log_).find("still under way at the end"), std::string::npos)
            << read_text(log_);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Moments, ClientEndTest,
    ::testing::Values(HeldRequest{"StartUpAnswer", "client_start_up", false, 1},
                      HeldRequest{"SignIn", "phone_num_md5_login", false, 1},
                      HeldRequest{"SignInStarting", "phone_num_md5_login", false, 1,
                                  "auto login begin", 4},
                      HeldRequest{"StartUpAskedAgain", "client_start_up", true, 2},
                      HeldRequest{"NoticesAskedAgain", "/notice", true, 2}),
    [](const ::testing::TestParamInfo<HeldRequest>& info) { return info.param.name; });

}  // namespace

namespace {

// The first line of a program's output, or "" (the program missing).
std::string first_line_of(const std::string& command) {
    FILE* p = popen((command + " 2>/dev/null").c_str(), "r");
    if (p == nullptr)
        return {};
    char buf[512] = {};
    const bool got = std::fgets(buf, sizeof buf, p) != nullptr;
    pclose(p);
    std::string line = got ? buf : "";
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    return line;
}

}  // namespace

// The accessibility bus runs with its socket in ~/.cache/at-spi (no runtime
// folder when it started) and ~/.cache is removed during the session: the
// web window (会员充值) still opens and the client goes on (WebKitGTK's
// sandbox ended the whole client: "bwrap: Can't find source path
// .../.cache/at-spi", "Failed to fully launch dbus-proxy"). A page process
// that ends leaves the window saying that the page cannot be shown.
TEST_F(ClientRunTest, WebWindowSurvivesAMissingAccessibilityFolderAndADeadPageProcess) {
    for (const char* program :
         {"/usr/libexec/at-spi-bus-launcher", "/usr/bin/dbus-daemon", "/usr/bin/bwrap"}) {
        if (access(program, X_OK) != 0)
            GTEST_SKIP() << program << " is not installed";
    }
    const std::string home = root_ + "/home";
    // A session bus of the test's own, and the accessibility bus on it.
    const std::string bus_config = root_ + "/session.conf";
    std::ofstream(bus_config) << "<busconfig><type>session</type><listen>unix:dir=" << root_
                              << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow "
                                 "send_destination=\"*\" "
                                 "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow "
                                 "own=\"*\"/></policy></busconfig>\n";
    const std::string bus =
        first_line_of("dbus-daemon --config-file=" + bus_config +
                      " --fork --print-address=1 --print-pid=3 3>" + root_ + "/bus.pid");
    ASSERT_FALSE(bus.empty()) << "the session bus did not start";
    const pid_t bus_pid = static_cast<pid_t>(std::atol(read_text(root_ + "/bus.pid").c_str()));
    struct BusEnd {
        pid_t pid;
        ~BusEnd() {
            if (pid > 0)
                kill(pid, SIGTERM);
        }
    } bus_end{bus_pid};
    // The launcher as a desktop without a runtime folder starts it.
    const std::string launcher_cmd = "env -u XDG_RUNTIME_DIR -u XDG_CACHE_HOME HOME='" + home +
                                     "' DISPLAY=" + xvfb_.display() +
                                     " DBUS_SESSION_BUS_ADDRESS='" + bus +
                                     "' /usr/libexec/at-spi-bus-launcher >/dev/null 2>&1 & echo $!";
    const pid_t launcher = static_cast<pid_t>(std::atol(first_line_of(launcher_cmd).c_str()));
    ASSERT_GT(launcher, 0);
    struct LauncherEnd {
        pid_t pid;
        ~LauncherEnd() { kill(pid, SIGTERM); }
    } launcher_end{launcher};
    std::string a11y;
    for (int i = 0; i < 200 && a11y.find("unix:path=") == std::string::npos; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        a11y = first_line_of("env DBUS_SESSION_BUS_ADDRESS='" + bus +
                             "' dbus-send --session --print-reply=literal --dest=org.a11y.Bus "
                             "/org/a11y/bus org.a11y.Bus.GetAddress");
    }
    ASSERT_NE(a11y.find("unix:path=" + home + "/.cache/at-spi/"), std::string::npos) << a11y;

    Launch launch;
    launch.env = {{"DBUS_SESSION_BUS_ADDRESS", bus}};
    launch.stderr_file = root_ + "/client.err";
    launch.drop_env = {"NO_AT_BRIDGE"};
    pid_t client = start_client(launch);
    started_.push_back(client);
    ASSERT_TRUE(wait_log("auto login success")) << read_text(log_);
    std::this_thread::sleep_for(std::chrono::seconds(2));

    // ~/.cache goes; the tools page, then 会员充值 (the main window of
    // 1000 x 640 is centred on the 1280 x 800 screen, at 140,80).
    fs::remove_all(home + "/.cache");
    EXPECT_TRUE(xvfb_.click(140 + 98, 80 + 222));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(xvfb_.click(140 + 580, 80 + 200));
    EXPECT_TRUE(wait_log("was missing: made for the page sandbox", 60)) << read_text(log_);
    // A page process runs for the window, the client still does.
    std::vector<pid_t> pages;
    auto client_ended = [client] {
        siginfo_t info{};
        return waitid(P_PID, static_cast<id_t>(client), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
               info.si_pid == client;
    };
    for (int i = 0; i < 1200 && pages.empty() && !client_ended(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (pid_t p : proc_tree::processes_named("WebKitWebProces"))
            if (proc_tree::descends_from(p, client))
                pages.push_back(p);
    }
    ASSERT_FALSE(pages.empty()) << "no page process: " << read_text(launch.stderr_file);
    EXPECT_EQ(wait_exit(client, 5), -1) << "the client ended: " << read_text(launch.stderr_file);
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-web-window.png"));

    // The page's process dies: the window says so, the client goes on.
    for (pid_t p : pages)
        kill(p, SIGKILL);
    EXPECT_TRUE(wait_log("the page process ended: it crashed or could not start", 60))
        << read_text(log_);
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-web-window-failed.png"));
    EXPECT_EQ(wait_exit(client, 2), -1) << "the client ended: " << read_text(launch.stderr_file);
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();
}

namespace {

// The text the CLIPBOARD selection holds on the display, asked for as UTF-8
// ("" when nobody owns it or no answer comes within 10 s).
std::string clipboard_text(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr)
        return {};
    const Atom clipboard = XInternAtom(d, "CLIPBOARD", False);
    const Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
    const Atom into = XInternAtom(d, "VESTORILA_TEST_PASTE", False);
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XConvertSelection(d, clipboard, utf8, into, w, CurrentTime);
    XFlush(d);
    std::string text;
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool answered = false;
    while (!answered && std::chrono::steady_clock::now() < until) {
        XEvent e;
        if (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) {
            answered = true;
            if (e.xselection.property == None)
                break;
            Atom type = 0;
            int format = 0;
            unsigned long count = 0, left = 0;
            unsigned char* data = nullptr;
            if (XGetWindowProperty(d, w, into, 0, 1 << 20, True, AnyPropertyType, &type, &format,
                                   &count, &left, &data) == Success &&
                data != nullptr) {
                text.assign(reinterpret_cast<const char*>(data), count);
                XFree(data);
            }
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    }
    XDestroyWindow(d, w);
    XCloseDisplay(d);
    return text;
}

// Ctrl+C through the X server.
void press_control_c(const std::string& display) {
    Display* d = XOpenDisplay(display.c_str());
    if (d == nullptr)
        return;
    const KeyCode control = XKeysymToKeycode(d, XK_Control_L), c = XKeysymToKeycode(d, XK_c);
    XTestFakeKeyEvent(d, control, True, CurrentTime);
    XTestFakeKeyEvent(d, c, True, CurrentTime);
    XTestFakeKeyEvent(d, c, False, CurrentTime);
    XTestFakeKeyEvent(d, control, False, CurrentTime);
    XSync(d, False);
    XCloseDisplay(d);
}

}  // namespace

// The About window's link on a desktop without a browser gives the address
// in a tip: a 132-character address, about as wide as the 1280-pixel
// screen, makes the tip as wide as the screen allows (never the narrowest
// tip, broken over many lines), all of it shows, and Ctrl+C puts the
// message on the clipboard.
TEST_F(ClientRunTest, ALongAddressInATipShowsWholeAndIsCopied) {
    const std::string site =
        "https://www.example.com/vestorila/about/company/introduction/history?from=desktop_client"
        "&section=overview&lang=zh-CN&ref=about_windo";
    ASSERT_EQ(site.size(), 132u);
    // Nor does any opener of the desktop's open it: the only xdg-open fails
    // (a machine with xdg-utils would otherwise open the address and no tip
    // would come).
    Launch launch;
    ASSERT_TRUE(with_stand_in_opener(launch, site, "exit 3\n"));
    pid_t client = start_client(launch);
    started_.push_back(client);
    ASSERT_TRUE(wait_log("auto login success")) << read_text(log_);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The tools page, 关于我们, then the About window's first link (the
    // About window of 400 x 270 is centred on the main window at 140,80).
    EXPECT_TRUE(xvfb_.click(140 + 98, 80 + 222));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(xvfb_.click(140 + 876, 80 + 200));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(xvfb_.click(140 + 300 + 141, 80 + 185 + 238));
    ASSERT_TRUE(wait_log("no opener of the desktop opened " + site, 60)) << read_text(log_);
    // The tip: wider than the main window (1000), within the screen less
    // its margin of 48.
    bool grown = false;
    for (int i = 0; i < 200 && !grown; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (const auto& [w, h] : shown_window_sizes(xvfb_.display()))
            grown = grown || (w > 1000 && w <= 1280 - 48 && h >= 230 && h <= 800);
    }
    EXPECT_TRUE(grown) << "no grown tip on the screen";
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-long-address-tip.png"));
    const std::string expected = "无法打开链接，请在浏览器中打开以下地址：\n" + site;
    std::string copied;
    for (int i = 0; i < 20 && copied != expected; ++i) {
        press_control_c(xvfb_.display());
        copied = clipboard_text(xvfb_.display());
    }
    EXPECT_EQ(copied, expected);
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();
}

// With no handler registered for web addresses but an xdg-open on PATH (a bare
// window manager's set-up), the notice banner's link and the About window's
// link reach it, each with its exact address as one argument, and no tip
// comes.
TEST_F(ClientRunTest, LinksReachAnXdgOpenOnPath) {
    const std::string site = "https://www.example.com/about?from=desktop;x=$(id)&y=`id`";
    const std::string args = root_ + "/xdg-open.args";
    Launch launch;
    ASSERT_TRUE(with_stand_in_opener(launch, site,
                                     "printf '%s\\n' \"$@\" > \"" + args + ".part\" && /bin/mv \"" +
                                         args + ".part\" \"" + args + "\"\n"));
    pid_t client = start_client(launch);
    started_.push_back(client);
    ASSERT_TRUE(wait_log("auto login success")) << read_text(log_);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    // The notice banner over the pages (the main window at 140,80).
    const auto at_start = shown_window_sizes(xvfb_.display());
    EXPECT_TRUE(xvfb_.click(140 + 400, 80 + 85));
    ASSERT_TRUE(wait_log("URL opened successfully by xdg-open", 60)) << read_text(log_);
    EXPECT_EQ(read_text(args), service_->base_url() + "/news/1\n");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(shown_window_sizes(xvfb_.display()), at_start);
    fs::remove(args);
    // The tools page, 关于我们, then the About window's first link, as above.
    EXPECT_TRUE(xvfb_.click(140 + 98, 80 + 222));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(xvfb_.click(140 + 876, 80 + 200));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto before = shown_window_sizes(xvfb_.display());
    EXPECT_TRUE(xvfb_.click(140 + 300 + 141, 80 + 185 + 238));
    for (int i = 0; i < 600 && !fs::exists(args); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(read_text(args), site + "\n");
    // No tip: the same windows as before the click.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(shown_window_sizes(xvfb_.display()), before);
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-link-to-xdg-open.png"));
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();
}

namespace {

// A desktop without a session bus (no address, no socket in the runtime
// folder; accessibility asked for): the client starts none for its
// accessibility bridge, its tray, its notifications or its web window, whose
// GTK and web view would each run dbus-launch, whose daemon stays for the
// user. A stand-in dbus-launch first on PATH records a start; it says what
// it did instead.
TEST_F(ClientRunTest, WithoutASessionBusNoBusIsStarted) {
    const std::string bin = root_ + "/no-bus-bin";
    fs::create_directories(bin);
    const std::string launched = root_ + "/dbus-launch-args";
    std::ofstream(bin + "/dbus-launch")
        << "#!/bin/sh\necho \"$@\" >> '" << launched << "'\nexit 1\n";
    ASSERT_EQ(chmod((bin + "/dbus-launch").c_str(), 0755), 0);
    Launch launch;
    const char* path = std::getenv("PATH");
    launch.env["PATH"] = bin + ":" + (path != nullptr ? path : "/usr/bin:/bin");
    launch.drop_env = {"DBUS_SESSION_BUS_ADDRESS", "NO_AT_BRIDGE"};
    pid_t client = start_client(launch);
    started_.push_back(client);
    ASSERT_TRUE(wait_log("auto login success")) << read_text(log_);
    EXPECT_TRUE(wait_log("no session bus: none is started"));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_FALSE(fs::exists(launched)) << "at the start: " << read_text(launched);
    // The tools page, then 会员充值: the web window.
    EXPECT_TRUE(xvfb_.click(140 + 98, 80 + 222));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(xvfb_.click(140 + 580, 80 + 200));
    bool shown = false;
    for (int i = 0; i < 300 && !shown; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (pid_t p : proc_tree::processes_named("WebKitWebProces"))
            shown = shown || proc_tree::descends_from(p, client);
    }
    EXPECT_TRUE(shown) << "no web window";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-no-session-bus-web.png"));
    EXPECT_FALSE(fs::exists(launched)) << "with the web window: " << read_text(launched);
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();
}

// A laptop's screen of 1366 x 768 with its desktop at 150 % (Xft.dpi 144),
// under openbox.
class SmallScreenClientRunTest : public ClientRunTest {
protected:
    SmallScreenClientRunTest() : ClientRunTest("1366x768x24") {}
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(ClientRunTest::SetUp());
        ASSERT_TRUE(xvfb_.set_dpi(144));
        // Found before the fork: the child only execs.
        std::string openbox;
        for (const char* dir : {"/usr/bin", "/usr/local/bin", "/bin"}) {
            if (openbox.empty() && access((std::string(dir) + "/openbox").c_str(), X_OK) == 0)
                openbox = std::string(dir) + "/openbox";
        }
        if (openbox.empty())
            GTEST_SKIP() << "openbox is not installed";
        ChildEnvironment env = client_environment({});
        char sm[] = "--sm-disable";
        char* const argv[] = {openbox.data(), sm, nullptr};
        wm_ = fork();
        if (wm_ == 0) {
            execve(openbox.c_str(), argv, env.pointers.data());
            _exit(127);
        }
        const auto until =
            std::chrono::steady_clock::now() + uitest::patience(std::chrono::seconds(30));
        while (!xvfb_.managed() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ASSERT_TRUE(xvfb_.managed()) << "openbox took no screen";
    }
    void TearDown() override {
        ClientRunTest::TearDown();
        if (wm_ > 0) {
            kill(wm_, SIGTERM);
            waitpid(wm_, nullptr, 0);
        }
    }
    pid_t wm_ = -1;
};

// At 150 % the main window (1500 x 960) was larger than the screen, placed
// at -67,-96 with its caption, − and × above it. It is drawn at 120 %
// instead, 1200 x 768, centred and wholly on the screen, and its − takes
// the click; the web window, as large, likewise.
TEST_F(SmallScreenClientRunTest, AtOneAndAHalfTimesTheScaleTheMainWindowIsWhollyOnTheScreen) {
    pid_t client = start_client();
    started_.push_back(client);
    ASSERT_TRUE(wait_log("create MainWnd finish!")) << read_text(log_);
    EXPECT_TRUE(
        wait_log("MainWnd is drawn at 115 DPI in place of 144: the work area is 1366 x 768", 1));
    std::optional<Xvfb::Geometry> main;
    for (int i = 0; i < 200; ++i) {
        main = xvfb_.window_titled("Vestorila");
        // The splash (780 x 480 at this scale) has gone.
        if (main && main->width > 800)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(main.has_value()) << "no main window on the screen";
    EXPECT_EQ(main->width, 1200);
    EXPECT_EQ(main->height, 768);
    EXPECT_GE(main->x, 0);
    EXPECT_GE(main->y, 0);
    EXPECT_LE(main->x + main->width, 1366);
    EXPECT_LE(main->y + main->height, 768);
    EXPECT_NEAR(main->x, (1366 - 1200) / 2, 1);
    ASSERT_TRUE(wait_log("auto login success")) << read_text(log_);
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-1366x768-144dpi.png"));
    // A point of the main window's layout (1000 x 640 units) at its 120 %.
    const auto at = [&main](int x, int y) {
        return std::pair{main->x + x * 120 / 100, main->y + y * 120 / 100};
    };
    const auto click = [this](std::pair<int, int> p) { return xvfb_.click(p.first, p.second); };
    // The web window (960 x 640 units, 1440 x 960 at 150 %): the tools page,
    // then 会员充值. Drawn at 120 % too, its page below the band at that
    // scale, and wholly on the screen with every other window.
    EXPECT_TRUE(click(at(98, 222)));
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_TRUE(click(at(580, 200)));
    EXPECT_TRUE(
        wait_log("WebViewWnd is drawn at 115 DPI in place of 144: the work area is 1366 x 768", 60))
        << read_text(log_);
    bool page = false;
    for (int i = 0; i < 600 && !page; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        for (pid_t p : proc_tree::processes_named("WebKitWebProces"))
            page = page || proc_tree::descends_from(p, client);
    }
    EXPECT_TRUE(page) << "no web window";
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_TRUE(xvfb_.screenshot(artifacts() + "/client-1366x768-144dpi-web.png"));
    std::optional<Xvfb::Geometry> web;
    for (const Xvfb::Geometry& g : xvfb_.titled_windows()) {
        SCOPED_TRACE(g.title);
        EXPECT_GE(g.x, 0);
        EXPECT_GE(g.y, 0);
        EXPECT_LE(g.x + g.width, 1366);
        EXPECT_LE(g.y + g.height, 768);
        if (g.width == 1152 && g.height == 768)
            web = g;
    }
    ASSERT_TRUE(web.has_value()) << "no web window of 1152 x 768";
    // Its × (936,20 of its units) closes it.
    EXPECT_TRUE(xvfb_.click(web->x + 936 * 120 / 100, web->y + 20 * 120 / 100));
    bool closed = false;
    for (int i = 0; i < 100 && !closed; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        closed = true;
        for (const Xvfb::Geometry& g : xvfb_.titled_windows())
            closed = closed && !(g.width == 1152 && g.height == 768);
    }
    EXPECT_TRUE(closed) << "the web window's × took no click";
    // − (at 930,32 of the layout's 1000 x 640, here at 120 %) minimises it.
    EXPECT_TRUE(click(at(930, 32)));
    bool minimised = false;
    for (int i = 0; i < 100 && !minimised; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        minimised = !xvfb_.window_titled("Vestorila").has_value();
    }
    EXPECT_TRUE(minimised) << "the main window's − took no click";
    kill(client, SIGTERM);
    EXPECT_EQ(wait_exit(client, 30), 0);
    started_.clear();
}

}  // namespace
