// sway (headless) with its XWayland for the cases that run the program's
// windows on a Wayland session, a screenshot of it (grim, sway's own), and
// sway's own virtual pointer and keyboard (the wlr virtual-pointer and
// virtual-keyboard protocols): input as a user's devices give it, through
// the compositor, so its focus and stacking rules apply (XTEST input never
// passes through it). sway refuses root: as root it runs as the user nobody
// with a runtime folder of its own, and lets root into its XWayland.
// Include it after other headers: Xlib defines names that they use.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <X11/Xlib.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include "tests/ui/ui_test_support.h"

namespace uitest {

struct Sway {
    std::string dir;   // sway's runtime folder (its Wayland socket, its IPC)
    std::string user;  // sway's user id, as text
    uid_t uid = 0;
    gid_t gid = 0;
    pid_t pid = -1;  // sway, the leader of a session of its own
};

// Starts sway on a headless output of 1280 x 800 with XWayland at once, and
// `extra_config` (a bar, say) after its own lines; DISPLAY is then its
// XWayland and WAYLAND_DISPLAY its socket. `*skip` says why it cannot run
// here (sway or XWayland missing). sway->pid is set as soon as it runs, for
// the caller to end its session (kill of its process group), failure or not.
inline void start_sway(Sway* sway, const std::string& extra_config, std::string* skip) {
    auto have = [](const char* name) {
        return std::system((std::string("command -v ") + name + " >/dev/null 2>&1").c_str()) == 0;
    };
    if (!have("sway") || !have("Xwayland")) {
        *skip = "sway or Xwayland is not installed";
        return;
    }
    uid_t uid = getuid();
    gid_t gid = getgid();
    if (uid == 0) {
        passwd* pw = getpwnam("nobody");
        if (pw == nullptr) {
            *skip = "no user nobody to run sway as";
            return;
        }
        uid = pw->pw_uid;
        gid = pw->pw_gid;
    }
    char tmpl[] = "/tmp/vestorila-sway-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    sway->dir = tmpl;
    sway->uid = uid;
    sway->gid = gid;
    sway->user = std::to_string(uid);
    ASSERT_EQ(chmod(tmpl, 0700), 0);
    ASSERT_EQ(chown(tmpl, uid, gid), 0);
    const std::string config = sway->dir + "/config";
    const std::string display_file = sway->dir + "/display";
    std::ofstream(config) << "output HEADLESS-1 resolution 1280x800\n"
                          << "xwayland force\n"
                          << "exec sh -c 'echo $DISPLAY > " << display_file << "'\n"
                          << extra_config;
    ASSERT_EQ(chown(config.c_str(), uid, gid), 0);
    sway->pid = fork();
    ASSERT_GE(sway->pid, 0);
    if (sway->pid == 0) {
        setsid();
        setenv("XDG_RUNTIME_DIR", sway->dir.c_str(), 1);
        setenv("HOME", sway->dir.c_str(), 1);
        setenv("WLR_BACKENDS", "headless", 1);
        setenv("WLR_LIBINPUT_NO_DEVICES", "1", 1);
        setenv("WLR_RENDERER", "pixman", 1);
        // No bus: its bar runs no tray of its own beside the case's.
        unsetenv("DBUS_SESSION_BUS_ADDRESS");
        if (getuid() == 0 && (setgid(gid) != 0 || setuid(uid) != 0))
            _exit(126);
        int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execlp("sway", "sway", "-c", config.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    std::string display;
    const auto until = std::chrono::steady_clock::now() + patience(std::chrono::seconds(30));
    while (display.empty() && std::chrono::steady_clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        std::ifstream in(display_file);
        std::getline(in, display);
    }
    ASSERT_FALSE(display.empty()) << "sway started no XWayland";
    if (getuid() == 0) {
        // XWayland lets in its compositor's user only: sway's user lets
        // root in as well.
        pid_t pid = fork();
        if (pid == 0) {
            if (setgid(gid) != 0 || setuid(uid) != 0)
                _exit(126);
            Display* d = XOpenDisplay(display.c_str());
            if (d == nullptr)
                _exit(1);
            char type[] = "localuser", value[] = "root";
            XServerInterpretedAddress si{};
            si.typelength = sizeof type - 1;
            si.valuelength = sizeof value - 1;
            si.type = type;
            si.value = value;
            XHostAddress host{FamilyServerInterpreted, sizeof si, reinterpret_cast<char*>(&si)};
            XAddHost(d, &host);
            XSync(d, False);
            XCloseDisplay(d);
            _exit(0);
        }
        int status = 0;
        waitpid(pid, &status, 0);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
            << "root was not let into XWayland";
    }
    setenv("DISPLAY", display.c_str(), 1);
    // The client on a Wayland session: WAYLAND_DISPLAY is set, the kit
    // still takes X11.
    setenv("WAYLAND_DISPLAY", (sway->dir + "/wayland-1").c_str(), 1);
}

// Ends sway and all it started (its XWayland, its bar): politely, then for
// sure; its folder goes.
inline void end_sway(Sway* sway) {
    if (sway->pid > 0) {
        kill(-sway->pid, SIGTERM);
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while (waitpid(sway->pid, nullptr, WNOHANG) == 0 &&
               std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        kill(-sway->pid, SIGKILL);
        waitpid(sway->pid, nullptr, 0);
        sway->pid = -1;
    }
    if (!sway->dir.empty())
        std::system(("rm -rf '" + sway->dir + "'").c_str());
}

// The whole of sway's output, as the user sees it, into `file` (grim).
inline bool sway_screenshot(const Sway& sway, const std::string& file) {
    const std::string cmd =
        "cd / && " +
        std::string(getuid() == 0 ? "setpriv --reuid=" + sway.user +
                                        " --regid=" + std::to_string(sway.gid) + " --clear-groups "
                                  : "") +
        "env XDG_RUNTIME_DIR=" + sway.dir + " WAYLAND_DISPLAY=wayland-1 grim " + sway.dir +
        "/shot.png && mv " + sway.dir + "/shot.png '" + file + "'";
    return std::system(cmd.c_str()) == 0;
}

// A pointer and a keyboard of sway's own seat, made by a Wayland client of
// the case (zwlr_virtual_pointer_v1, zwp_virtual_keyboard_v1). The
// protocols' requests are marshalled by their numbers, as their
// descriptions give them; neither has events.
class SwayInput {
public:
    // Linux input codes.
    static constexpr uint32_t kLeftButton = 0x110;   // BTN_LEFT
    static constexpr uint32_t kRightButton = 0x111;  // BTN_RIGHT
    static constexpr uint32_t kEscape = 1;           // KEY_ESC

    explicit SwayInput(const Sway& sway) {
        display_ = wl_display_connect((sway.dir + "/wayland-1").c_str());
        if (display_ == nullptr)
            return;
        wl_registry* registry = wl_display_get_registry(display_);
        static const wl_registry_listener listener = {
            +[](void* self, wl_registry* r, uint32_t name, const char* iface, uint32_t) {
                auto* in = static_cast<SwayInput*>(self);
                if (std::strcmp(iface, "wl_seat") == 0 && in->seat_ == nullptr)
                    in->seat_ =
                        static_cast<wl_proxy*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
                else if (std::strcmp(iface, pointer_manager()->name) == 0)
                    in->pointers_ =
                        static_cast<wl_proxy*>(wl_registry_bind(r, name, pointer_manager(), 1));
                else if (std::strcmp(iface, keyboard_manager()->name) == 0)
                    in->keyboards_ =
                        static_cast<wl_proxy*>(wl_registry_bind(r, name, keyboard_manager(), 1));
            },
            +[](void*, wl_registry*, uint32_t) {}};
        wl_registry_add_listener(registry, &listener, this);
        wl_display_roundtrip(display_);
        wl_registry_destroy(registry);
        if (seat_ == nullptr || pointers_ == nullptr || keyboards_ == nullptr)
            return;
        // create_virtual_pointer(seat, id), create_virtual_keyboard(seat, id)
        pointer_ = wl_proxy_marshal_flags(pointers_, 0, pointer(), 1, 0, seat_, nullptr);
        keyboard_ = wl_proxy_marshal_flags(keyboards_, 0, keyboard(), 1, 0, seat_, nullptr);
        // The keyboard's keymap first (keymap(format, fd, size)): the
        // default one of xkbcommon.
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        xkb_rule_names names{};
        xkb_keymap* keymap =
            xkb_keymap_new_from_names(context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS);
        char* text = keymap != nullptr ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1)
                                       : nullptr;
        if (text != nullptr) {
            const size_t size = std::strlen(text) + 1;
            int fd = memfd_create("vestorila-keymap", MFD_CLOEXEC);
            if (fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size)) {
                wl_proxy_marshal_flags(keyboard_, 0, nullptr, 1, 0,
                                       static_cast<uint32_t>(XKB_KEYMAP_FORMAT_TEXT_V1), fd,
                                       static_cast<uint32_t>(size));
                ready_ = wl_display_roundtrip(display_) >= 0;
            }
            if (fd >= 0)
                close(fd);
            free(text);
        }
        if (keymap != nullptr)
            xkb_keymap_unref(keymap);
        xkb_context_unref(context);
    }
    ~SwayInput() {
        if (display_ == nullptr)
            return;
        if (pointer_ != nullptr)
            wl_proxy_marshal_flags(pointer_, 8, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
        if (keyboard_ != nullptr)
            wl_proxy_marshal_flags(keyboard_, 3, nullptr, 1, WL_MARSHAL_FLAG_DESTROY);
        for (wl_proxy* p : {seat_, pointers_, keyboards_}) {
            if (p != nullptr)
                wl_proxy_destroy(p);
        }
        wl_display_roundtrip(display_);
        wl_display_disconnect(display_);
    }
    SwayInput(const SwayInput&) = delete;
    SwayInput& operator=(const SwayInput&) = delete;

    // The devices are sway's: the seat has a pointer and a keyboard.
    bool ready() const { return ready_; }

    // The pointer to a point of the 1280 x 800 output.
    void move(int x, int y) {
        // motion_absolute(time, x, y, x_extent, y_extent), frame
        wl_proxy_marshal_flags(pointer_, 1, nullptr, 1, 0, now(), static_cast<uint32_t>(x),
                               static_cast<uint32_t>(y), 1280u, 800u);
        wl_proxy_marshal_flags(pointer_, 4, nullptr, 1, 0);
        wl_display_roundtrip(display_);
    }
    // A click where the pointer is.
    void click(uint32_t button) {
        for (uint32_t state : {1u, 0u}) {
            // button(time, button, state), frame
            wl_proxy_marshal_flags(pointer_, 2, nullptr, 1, 0, now(), button, state);
            wl_proxy_marshal_flags(pointer_, 4, nullptr, 1, 0);
        }
        wl_display_roundtrip(display_);
    }
    // A key pressed and released.
    void key(uint32_t code) {
        for (uint32_t state : {1u, 0u})
            wl_proxy_marshal_flags(keyboard_, 1, nullptr, 1, 0, now(), code, state);
        wl_display_roundtrip(display_);
    }

private:
    static uint32_t now() {
        return static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::steady_clock::now().time_since_epoch())
                                         .count());
    }
    // The protocols' interfaces: each request's name and signature, with
    // the interface of each object argument.
    static const wl_interface* pointer() {
        static const wl_interface* none[5] = {};
        static const wl_message requests[] = {
            {"motion", "uff", none},   {"motion_absolute", "uuuuu", none},
            {"button", "uuu", none},   {"axis", "uuf", none},
            {"frame", "", none},       {"axis_source", "u", none},
            {"axis_stop", "uu", none}, {"axis_discrete", "uufi", none},
            {"destroy", "", none}};
        static const wl_interface iface = {"zwlr_virtual_pointer_v1", 1, 9, requests, 0, nullptr};
        return &iface;
    }
    static const wl_interface* pointer_manager() {
        static const wl_interface* create[] = {&wl_seat_interface, pointer()};
        static const wl_interface* none[1] = {};
        static const wl_message requests[] = {{"create_virtual_pointer", "?on", create},
                                              {"destroy", "", none}};
        static const wl_interface iface = {
            "zwlr_virtual_pointer_manager_v1", 1, 2, requests, 0, nullptr};
        return &iface;
    }
    static const wl_interface* keyboard() {
        static const wl_interface* none[4] = {};
        static const wl_message requests[] = {{"keymap", "uhu", none},
                                              {"key", "uuu", none},
                                              {"modifiers", "uuuu", none},
                                              {"destroy", "", none}};
        static const wl_interface iface = {"zwp_virtual_keyboard_v1", 1, 4, requests, 0, nullptr};
        return &iface;
    }
    static const wl_interface* keyboard_manager() {
        static const wl_interface* create[] = {&wl_seat_interface, keyboard()};
        static const wl_message requests[] = {{"create_virtual_keyboard", "on", create}};
        static const wl_interface iface = {
            "zwp_virtual_keyboard_manager_v1", 1, 1, requests, 0, nullptr};
        return &iface;
    }

    wl_display* display_ = nullptr;
    wl_proxy* seat_ = nullptr;
    wl_proxy* pointers_ = nullptr;
    wl_proxy* keyboards_ = nullptr;
    wl_proxy* pointer_ = nullptr;
    wl_proxy* keyboard_ = nullptr;
    bool ready_ = false;
};

}  // namespace uitest
