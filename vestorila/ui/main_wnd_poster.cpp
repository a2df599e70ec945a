/*
 * Carries core messages to kit windows by wrapping each non-null core payload in a CorePayload and
 * posting it with uikit::PostMessageTo; take_core_payload unwraps it again when the message is
 * handled. The same file installs two hooks on the kit's resources. One deletes a refused
 * downloaded picture under the given folders and posts core::WM_PICTURE_REMOVED. The other decodes
 * pictures in the background, then repaints all windows and posts WM_PICTURE_DECODED after each
 * picture.
 */
#include "vestorila/ui/main_wnd_poster.h"

#include "uikit/ui_resource.h"
#include "uikit/ui_window.h"
#include "vestorila/core/picture_check.h"
#include "vestorila/core/window_messages.h"
#include "vestorila/ui/main_wnd_messages.h"
#include "vestorila/ui/wnd_globals.h"

namespace {

// Whether path lies below folder (a folder that is not set holds nothing).
bool in_folder(const std::string& path, const std::string& folder) {
    if (folder.empty())
        return false;
    // The added separator keeps a sibling such as "/a/bc" from matching folder "/a/b". The strict
    // size check leaves out the folder itself. The "/../" check refuses a path that climbs back
    // out, such as "/a/b/../x".
    const std::string prefix = folder.back() == '/' ? folder : folder + "/";
    return path.size() > prefix.size() && path.compare(0, prefix.size(), prefix) == 0 &&
           path.find("/../") == std::string::npos;
}

}  // namespace

bool MainWndPoster::post(std::uint32_t message, std::int64_t param,
                         std::unique_ptr<core::MessagePayload> payload) {
    std::unique_ptr<uikit::MessagePayload> wrapped;
    // A null payload stays null instead of becoming an empty CorePayload, so the receiver's
    // take_core_payload yields null either way.
    if (payload)
        wrapped = std::make_unique<CorePayload>(std::move(payload));
    // The handle is loaded at each post, so a poster built before the main window exists still
    // reaches it once the handle is set.
    return uikit::PostMessageTo(main_wnd_hwnd.load(), message, param, 0, std::move(wrapped));
}

std::unique_ptr<core::MessagePayload> take_core_payload(std::unique_ptr<uikit::MessagePayload> p) {
    // A payload of another type, or a null one, gives null. Otherwise the inner payload is moved
    // out and the emptied wrapper is freed with p.
    auto* c = dynamic_cast<CorePayload*>(p.get());
    if (c == nullptr)
        return nullptr;
    return std::move(c->payload);
}

bool KitWindowPoster::post(core::WindowHandle window, std::uint32_t message, std::int64_t param,
                           std::unique_ptr<core::MessagePayload> payload) {
    std::unique_ptr<uikit::MessagePayload> wrapped;
    if (payload)
        wrapped = std::make_unique<CorePayload>(std::move(payload));
    return uikit::PostMessageTo(static_cast<uikit::WindowHandle>(window), message, param, 0,
                                std::move(wrapped));
}

void remove_refused_pictures(std::vector<std::string> folders) {
    uikit::Resources::instance().on_refused(
        [folders = std::move(folders)](const std::string& path, uikit::Decoded why) {
            bool ours = false;
            for (const std::string& folder : folders)
                ours = ours || in_folder(path, folder);
            if (!ours)
                return;
            core::remove_undecodable_picture(path, why);
            // The result is ignored because the main window may already be gone when a refusal
            // arrives.
            MainWndPoster poster;
            (void)poster.post(core::WM_PICTURE_REMOVED, 0,
                              std::make_unique<core::RemovedPicture>(path));
        });
}

void decode_pictures_in_background() {
    uikit::Resources::instance().decode_in_background([] {
        // The repaint is posted as a task so it runs on the message loop's thread, not on the
        // thread that reports the decode.
        uikit::MessageLoop::instance().PostTask([] { uikit::CWindowWnd::InvalidateAll(); });
        MainWndPoster poster;
        (void)poster.post(WM_PICTURE_DECODED, 0, nullptr);
    });
}
