#include "vestorila/ui/main_wnd_poster.h"

#include "uikit/ui_window.h"
#include "vestorila/ui/wnd_globals.h"

bool MainWndPoster::post(std::uint32_t message, std::int64_t param,
                         std::unique_ptr<core::MessagePayload> payload) {
    std::unique_ptr<uikit::MessagePayload> wrapped;
    if (payload)
        wrapped = std::make_unique<CorePayload>(std::move(payload));
    return uikit::PostMessageTo(main_wnd_hwnd.load(), message, param, 0, std::move(wrapped));
}

std::unique_ptr<core::MessagePayload> take_core_payload(std::unique_ptr<uikit::MessagePayload> p) {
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
