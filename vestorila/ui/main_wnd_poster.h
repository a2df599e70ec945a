// The engine controller's way to the main window: posts through the main
// window's handle, from any thread.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "uikit/ui_types.h"
#include "vestorila/core/message_post.h"
#include "vestorila/core/window_post.h"

// A core payload carried by a window message.
struct CorePayload : uikit::MessagePayload {
    explicit CorePayload(std::unique_ptr<core::MessagePayload> p) : payload(std::move(p)) {}
    std::unique_ptr<core::MessagePayload> payload;
};

class MainWndPoster : public core::MainWindowPoster {
public:
    // Posts to main_wnd_hwnd; false (payload freed) while there is no main
    // window or after it has gone.
    bool post(std::uint32_t message, std::int64_t param,
              std::unique_ptr<core::MessagePayload> payload) override;
};

// The core payload of the message being handled (taken from the window), or
// null.
std::unique_ptr<core::MessagePayload> take_core_payload(std::unique_ptr<uikit::MessagePayload> p);

// Posts to any window of the kit by its handle, from any thread (the
// process's core::WindowPoster).
class KitWindowPoster : public core::WindowPoster {
public:
    bool post(core::WindowHandle window, std::uint32_t message, std::int64_t param,
              std::unique_ptr<core::MessagePayload> payload) override;
};

// From now on a downloaded picture that a window's decoding refuses (it does
// not decode, or not within its time) is removed, as an oversized one is
// (fetched again at the next start), and the main window is told
// (core::WM_PICTURE_REMOVED), so that none stays an empty box: the pop-up
// closes, the banner and the cards show the layout's own pictures. Only
// below folders (the downloaded pictures'): nothing else of the user's is
// removed.
void remove_refused_pictures(std::vector<std::string> folders);

// From now on downloaded pictures are decoded on the decoding pool, never on
// the thread that paints. After each one (decoded or refused) every window is
// painted again and the main window is told (WM_PICTURE_DECODED), so that a
// pop-up that waits for its picture opens once the picture is ready.
void decode_pictures_in_background();
