// Input through a Wayland compositor's own seat, as a person's mouse and
// keyboard give it: a virtual pointer (wlr-virtual-pointer-unstable-v1) and a
// virtual keyboard (virtual-keyboard-unstable-v1), both of which sway
// serves. The compositor's focus and stacking rules apply to what they do,
// unlike XTEST inside XWayland, which the compositor never sees. The devices
// join the seat while the object lives and leave it when it goes.
#pragma once

#include <sys/mman.h>
#include <unistd.h>
#include <wayland-client.h>
#include <xkbcommon/xkbcommon.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace uitest {

namespace sway_protocol {

// The two protocols' interfaces as their descriptions declare them; neither
// has events, and only the requests used here need their arguments' types.
inline const wl_interface* kNoTypes[5] = {};

// The position of each request in this table is its opcode, so the numbers in the request-number
// enum below must match it, for example motion_absolute at 1, frame at 4 and destroy at 8. Every
// entry points at kNoTypes because none of these requests carries an object. Its five null slots
// cover motion_absolute, which has the most arguments.
inline const wl_message kPointerRequests[] = {
    {"motion", "uff", kNoTypes},   {"motion_absolute", "uuuuu", kNoTypes},
    {"button", "uuu", kNoTypes},   {"axis", "uuf", kNoTypes},
    {"frame", "", kNoTypes},       {"axis_source", "u", kNoTypes},
    {"axis_stop", "uu", kNoTypes}, {"axis_discrete", "uufi", kNoTypes},
    {"destroy", "", kNoTypes},
};
// The fields are the name, version 1, 9 requests, this table, and no events.
inline const wl_interface kPointer = {"zwlr_virtual_pointer_v1", 1, 9,
                                      kPointerRequests,          0, nullptr};
// These entries line up with the "?on" signature: a nullable seat, then the new pointer's
// interface. libwayland uses that interface to type the proxy it creates.
inline const wl_interface* kCreatePointerTypes[] = {&wl_seat_interface, &kPointer};
inline const wl_message kPointerManagerRequests[] = {
    {"create_virtual_pointer", "?on", kCreatePointerTypes},
    {"destroy", "", kNoTypes},
};
inline const wl_interface kPointerManager = {"zwlr_virtual_pointer_manager_v1", 1, 2,
                                             kPointerManagerRequests,           0, nullptr};

// "uhu" is the format, a file descriptor and a size. libwayland duplicates the descriptor when it
// marshals it, so send_keymap can close its own copy straight after.
inline const wl_message kKeyboardRequests[] = {
    {"keymap", "uhu", kNoTypes},
    {"key", "uuu", kNoTypes},
    {"modifiers", "uuuu", kNoTypes},
    {"destroy", "", kNoTypes},
};
inline const wl_interface kKeyboard = {"zwp_virtual_keyboard_v1", 1, 4,
                                       kKeyboardRequests,         0, nullptr};
// Unlike the pointer's, this seat argument is not nullable ("on" rather than "?on").
inline const wl_interface* kCreateKeyboardTypes[] = {&wl_seat_interface, &kKeyboard};
inline const wl_message kKeyboardManagerRequests[] = {
    {"create_virtual_keyboard", "on", kCreateKeyboardTypes},
};
// Version 1 of this manager has a single request and no destroy request, so close can only free
// the local proxy.
inline const wl_interface kKeyboardManager = {"zwp_virtual_keyboard_manager_v1", 1, 1,
                                              kKeyboardManagerRequests,          0, nullptr};

// Linux input codes (linux/input-event-codes.h, whose macros would take
// the kit's own key names).
enum : std::uint32_t {
    kButtonLeft = 0x110,
};

// Request numbers.
enum : std::uint32_t {
    // Each value is an index into the request table of its own interface, so values repeat across
    // interfaces.
    kPointerMotionAbsolute = 1,
    kPointerButton = 2,
    kPointerFrame = 4,
    kPointerDestroy = 8,
    kPointerManagerCreate = 0,
    kPointerManagerDestroy = 1,
    kKeyboardKeymap = 0,
    kKeyboardKey = 1,
    kKeyboardDestroy = 3,
    kKeyboardManagerCreate = 0,
};

}  // namespace sway_protocol

// The class owns one connection and every proxy made on it. Copying is deleted because two copies
// would tear down the same connection. Call open first, then click or key any number of times;
// close, or the destructor, removes the devices from the seat.
class WaylandSeatInput {
public:
    WaylandSeatInput() = default;
    WaylandSeatInput(const WaylandSeatInput&) = delete;
    WaylandSeatInput& operator=(const WaylandSeatInput&) = delete;
    ~WaylandSeatInput() { close(); }

    // Connects to the compositor at `socket` (a path) and adds a pointer
    // over a layout of width x height and a US keyboard to its seat. False,
    // with the reason, where it cannot.
    bool open(const std::string& socket, int width, int height, std::string* why) {
        namespace p = sway_protocol;
        // These are stored as the extents for motion_absolute, so click's coordinates are measured
        // against this layout size.
        width_ = width;
        height_ = height;
        // An absolute path is used as given. A bare name would be looked up under XDG_RUNTIME_DIR.
        display_ = wl_display_connect(socket.c_str());
        if (display_ == nullptr) {
            *why = "no Wayland display at " + socket;
            return false;
        }
        wl_registry* registry = wl_display_get_registry(display_);
        // The listener captures nothing, so it converts to plain function pointers. It reaches the
        // object through `data`. Only the first seat announced is kept, while a manager announced
        // twice would be bound twice, with the last one kept.
        static const wl_registry_listener listener = {
            [](void* data, wl_registry* r, std::uint32_t name, const char* interface,
               std::uint32_t) {
                auto* self = static_cast<WaylandSeatInput*>(data);
                if (std::strcmp(interface, "wl_seat") == 0 && self->seat_ == nullptr)
                    self->seat_ =
                        static_cast<wl_seat*>(wl_registry_bind(r, name, &wl_seat_interface, 1));
                if (std::strcmp(interface, p::kPointerManager.name) == 0)
                    self->pointer_manager_ =
                        static_cast<wl_proxy*>(wl_registry_bind(r, name, &p::kPointerManager, 1));
                if (std::strcmp(interface, p::kKeyboardManager.name) == 0)
                    self->keyboard_manager_ =
                        static_cast<wl_proxy*>(wl_registry_bind(r, name, &p::kKeyboardManager, 1));
            },
            [](void*, wl_registry*, std::uint32_t) {}};
        wl_registry_add_listener(registry, &listener, this);
        // The roundtrip sends get_registry and returns only after every global has been announced,
        // so all three binds have run before the check below.
        wl_display_roundtrip(display_);
        wl_registry_destroy(registry);
        // On any failure here, whatever was already bound stays in the members for close or the
        // destructor to release.
        if (seat_ == nullptr || pointer_manager_ == nullptr || keyboard_manager_ == nullptr) {
            *why = "the compositor offers no seat, virtual pointer or virtual keyboard";
            return false;
        }
        // The trailing nullptr fills the new_id slot; libwayland puts the new proxy's id there.
        pointer_ = wl_proxy_marshal_flags(pointer_manager_, p::kPointerManagerCreate, &p::kPointer,
                                          1, 0, seat_, nullptr);
        keyboard_ = wl_proxy_marshal_flags(keyboard_manager_, p::kKeyboardManagerCreate,
                                           &p::kKeyboard, 1, 0, seat_, nullptr);
        // The protocol rejects key events until a keymap has been set, so the keymap goes before
        // any use.
        if (!send_keymap(why))
            return false;
        // Protocol errors from creating the devices or from the keymap surface here as a negative
        // roundtrip.
        if (wl_display_roundtrip(display_) < 0) {
            *why = "the compositor closed the connection";
            return false;
        }
        return true;
    }

    // A left click at a point of the compositor's layout.
    bool click(int x, int y) {
        namespace p = sway_protocol;
        // The position is x out of width: with a 1280 x 800 layout, x = 640 lands half-way across.
        // The frame that follows makes the compositor apply the motion as one event.
        wl_proxy_marshal_flags(pointer_, p::kPointerMotionAbsolute, nullptr, 1, 0, now(),
                               static_cast<std::uint32_t>(x), static_cast<std::uint32_t>(y),
                               static_cast<std::uint32_t>(width_),
                               static_cast<std::uint32_t>(height_));
        wl_proxy_marshal_flags(pointer_, p::kPointerFrame, nullptr, 1, 0);
        // Press and release each get their own frame at the same position, as a real button would.
        for (std::uint32_t state :
             {WL_POINTER_BUTTON_STATE_PRESSED, WL_POINTER_BUTTON_STATE_RELEASED}) {
            wl_proxy_marshal_flags(pointer_, p::kPointerButton, nullptr, 1, 0, now(),
                                   std::uint32_t{p::kButtonLeft}, state);
            wl_proxy_marshal_flags(pointer_, p::kPointerFrame, nullptr, 1, 0);
        }
        // Waiting until the compositor has handled everything means the caller sees the click's
        // effects. The result is negative if the connection or protocol failed.
        return wl_display_roundtrip(display_) >= 0;
    }

    // A key pressed and let go: its Linux input code (KEY_ESC is 1).
    bool key(std::uint32_t code) {
        namespace p = sway_protocol;
        // The code is a Linux input code, as in wl_keyboard's key, so xkb's keycode is that code
        // plus 8: Escape is 1, giving 9.
        for (std::uint32_t state : {WL_KEYBOARD_KEY_STATE_PRESSED, WL_KEYBOARD_KEY_STATE_RELEASED})
            wl_proxy_marshal_flags(keyboard_, p::kKeyboardKey, nullptr, 1, 0, now(), code, state);
        return wl_display_roundtrip(display_) >= 0;
    }

    // Devices go first, then the managers and the seat. The roundtrip flushes their destroy
    // requests before the connection drops.
    void close() {
        namespace p = sway_protocol;
        if (display_ == nullptr)
            return;
        if (pointer_ != nullptr)
            wl_proxy_marshal_flags(pointer_, p::kPointerDestroy, nullptr, 1,
                                   WL_MARSHAL_FLAG_DESTROY);
        if (keyboard_ != nullptr)
            wl_proxy_marshal_flags(keyboard_, p::kKeyboardDestroy, nullptr, 1,
                                   WL_MARSHAL_FLAG_DESTROY);
        if (pointer_manager_ != nullptr)
            wl_proxy_marshal_flags(pointer_manager_, p::kPointerManagerDestroy, nullptr, 1,
                                   WL_MARSHAL_FLAG_DESTROY);
        if (keyboard_manager_ != nullptr)
            wl_proxy_destroy(keyboard_manager_);
        if (seat_ != nullptr)
            wl_seat_destroy(seat_);
        wl_display_roundtrip(display_);
        wl_display_disconnect(display_);
        display_ = nullptr;
        // Clearing every member makes a later close, or the destructor after close, return at
        // once.
        pointer_ = keyboard_ = pointer_manager_ = keyboard_manager_ = nullptr;
        seat_ = nullptr;
    }

private:
    static std::uint32_t now() {
        timespec t{};
        clock_gettime(CLOCK_MONOTONIC, &t);
        // Milliseconds cut to 32 bits: 5 s and 250000000 ns give 5250. The value wraps after about
        // 49.7 days.
        return static_cast<std::uint32_t>(t.tv_sec * 1000 + t.tv_nsec / 1000000);
    }

    // The keyboard's keymap: the US layout of the evdev rules, as a
    // compositor's default keyboard has it.
    bool send_keymap(std::string* why) {
        xkb_context* context = xkb_context_new(XKB_CONTEXT_NO_FLAGS);
        // The rules, model and layout are fixed, with an empty variant and no options.
        xkb_rule_names names{"evdev", "pc105", "us", "", ""};
        xkb_keymap* keymap = context != nullptr ? xkb_keymap_new_from_names(
                                                      context, &names, XKB_KEYMAP_COMPILE_NO_FLAGS)
                                                : nullptr;
        char* text = keymap != nullptr ? xkb_keymap_get_as_string(keymap, XKB_KEYMAP_FORMAT_TEXT_V1)
                                       : nullptr;
        bool ok = false;
        if (text != nullptr) {
            // The size counts the trailing NUL: 40000 characters give 40001.
            const std::size_t size = std::strlen(text) + 1;
            int fd = memfd_create("keymap", MFD_CLOEXEC);
            // A short write counts as failure, so the compositor is never sent a truncated keymap.
            if (fd >= 0 && write(fd, text, size) == static_cast<ssize_t>(size)) {
                wl_proxy_marshal_flags(keyboard_, sway_protocol::kKeyboardKeymap, nullptr, 1, 0,
                                       std::uint32_t{WL_KEYBOARD_KEYMAP_FORMAT_XKB_V1}, fd,
                                       static_cast<std::uint32_t>(size));
                ok = true;
            }
            if (fd >= 0)
                ::close(fd);
            free(text);
        }
        // Each object is released only if it was made, so a failure at any step cleans up alike.
        if (keymap != nullptr)
            xkb_keymap_unref(keymap);
        if (context != nullptr)
            xkb_context_unref(context);
        if (!ok)
            *why = "no US keymap for the virtual keyboard";
        return ok;
    }

    // The stored extents come from open, and every proxy is null until open binds or creates it.
    int width_ = 0, height_ = 0;
    wl_display* display_ = nullptr;
    wl_seat* seat_ = nullptr;
    wl_proxy* pointer_manager_ = nullptr;
    wl_proxy* keyboard_manager_ = nullptr;
    wl_proxy* pointer_ = nullptr;
    wl_proxy* keyboard_ = nullptr;
};

}  // namespace uitest
