// The feedback, first-close, settings, start-path and notice windows.
// Their close result is 1 after a completed action and 2 (0 for the notice
// window) after the close button.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "vestorila/core/noticemgr.h"
#include "vestorila/ui/dialog_support.h"

namespace uikit {
class COptionUI;
}

class FeedBackWnd : public DialogWnd {
public:
    // The "user_feed_back" result; the payload is a heap copy of its MsgResult.
    static constexpr std::uint32_t WM_FEEDBACK_RESULT = 9325;
    // The opener's category preset for a game suggestion.
    static constexpr int kGameSuggestion = 2;

    explicit FeedBackWnd(int preset = 0) : preset_(preset) {}
    std::string GetWindowClassName() const override { return "FeedBackWnd"; }
    std::string GetSkinFile() const override { return "FeedBackWnd/FeedBackWnd.xml"; }
    std::int64_t HandleCustomMessage(std::uint32_t msg, std::int64_t w, std::int64_t l,
                                     bool& handled) override;
    void Notify(uikit::TNotifyUI& msg) override;

protected:
    void InitDialog() override;

private:
    void submit();
    int preset_;
};

// Auto-start as the box "auto_start" now asks; a failure is logged and the
// box set back (without a new notification).
void apply_auto_start_box(uikit::COptionUI* box);

class FirstMainCloseWnd : public DialogWnd {
public:
    // `keeps_nothing`: the desktop can neither hide nor minimise the main
    // window, which the window then says.
    explicit FirstMainCloseWnd(bool keeps_nothing = false) : keeps_nothing_(keeps_nothing) {}
    std::string GetWindowClassName() const override { return "FirstMainCloseWnd"; }
    std::string GetSkinFile() const override { return "FirstMainCloseWnd/FirstMainCloseWnd.xml"; }
    void Notify(uikit::TNotifyUI& msg) override;

protected:
    void InitDialog() override;

private:
    bool keeps_nothing_;
};

class SystemSetWnd : public DialogWnd {
public:
    std::string GetWindowClassName() const override { return "SystemSetWnd"; }
    std::string GetSkinFile() const override { return "SystemSetWnd/SystemSetWnd.xml"; }
    void Notify(uikit::TNotifyUI& msg) override;

protected:
    void InitDialog() override;
};

class GameStartPathWnd : public DialogWnd {
public:
    explicit GameStartPathWnd(std::int32_t area_game_id) : area_game_id_(area_game_id) {}
    std::string GetWindowClassName() const override { return "GameStartPathWnd"; }
    std::string GetSkinFile() const override { return "GameStartPathWnd/GameStartPathWnd.xml"; }
    void Notify(uikit::TNotifyUI& msg) override;

protected:
    void InitDialog() override;

private:
    void choose_exe_file();
    std::int32_t area_game_id_;
};

class NoticeInfoWnd : public DialogWnd {
public:
    static constexpr int kShown = 6;
    static constexpr uikit::Color kReadColor = 0xFF898F9A;
    static constexpr uikit::Color kUnreadColor = 0xFFFFFFFF;

    std::string GetWindowClassName() const override { return "NoticeInfoWnd"; }
    std::string GetSkinFile() const override { return "NoticeInfoWnd/NoticeInfoWnd.xml"; }
    void Notify(uikit::TNotifyUI& msg) override;

protected:
    void InitDialog() override;

private:
    void mark_read(std::size_t index);
    std::vector<core::Notice> notices_;
    std::vector<uikit::CControlUI*> labels_;
};

// Opens a notice's link with the desktop's default handler: http and https
// links only (any other, a file path or file: URI above all, is logged and
// not opened); a web address the desktop cannot open is given to the user in
// a tip over owner (open_link). False when not opened.
bool open_notice_link(uikit::WindowHandle owner, const std::string& link);

// The feedback window over the main window, with a category preset (2: a
// game suggestion).
int show_feed_back_wnd(int preset);
// The start-program window of one game area over owner.
int show_game_start_path_wnd(std::int32_t area_game_id, uikit::WindowHandle owner);
