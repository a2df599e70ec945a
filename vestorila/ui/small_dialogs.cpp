/*
 * Runs the feedback, first-close, settings, start-path and notice dialogs on top of DialogWnd.
 * InitDialog fills each window's controls from dialog_services() and its store. Notify acts on
 * clicks and selection changes, then always passes the message on to DialogWnd::Notify. Settings
 * go into the store as soon as they change. Feedback is sent through an asynchronous service call,
 * and its result comes back to the window as WM_FEEDBACK_RESULT.
 */
#include "vestorila/ui/small_dialogs.h"

#include <algorithm>
#include <cstdio>

#include "utilities/util/util_log.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/ui/url_open.h"
#include "vestorila/ui/window_openers.h"

using uikit::CControlUI;
using uikit::COptionUI;

namespace {

// The non-null sender check matters, because every caller then calls msg.pSender->GetName()
// without checking again.
bool is_click(const uikit::TNotifyUI& msg) {
    return uikit::equals_ignore_case(msg.sType, "click") && msg.pSender != nullptr;
}

bool is_select_changed(const uikit::TNotifyUI& msg) {
    return uikit::equals_ignore_case(msg.sType, "selectchanged") && msg.pSender != nullptr;
}

// A null control, or one that is not an option, counts as unselected, since dynamic_cast then
// gives null.
bool selected(const CControlUI* c) {
    auto* o = dynamic_cast<const COptionUI*>(c);
    return o != nullptr && o->IsSelected();
}

// Passes false as the second argument, as apply_auto_start_box does to set a box back without a
// new notification. A null option is skipped.
void select(COptionUI* o, bool on) {
    if (o != nullptr)
        o->Selected(on, false);
}

// The close choice: a selected option stores its value (the other one of
// the group, being deselected, changes nothing).
bool close_choice_changed(const uikit::TNotifyUI& msg) {
    // Returns true for either close option, even when it was deselected, so callers stop looking
    // for another handler. Picking "exit" sends two selectchanged messages: "hide" deselected,
    // which stores nothing, and "exit" selected, which stores 1.
    const std::string& name = msg.pSender->GetName();
    if (name != "main_close_hide" && name != "main_close_exit")
        return false;
    if (selected(msg.pSender))
        dialog_services().store().set_main_close_exit(name == "main_close_hide" ? 0 : 1);
    return true;
}

}  // namespace

// ---- FeedBackWnd

int show_feed_back_wnd(int preset) {
    FeedBackWnd wnd(preset);
    return run_dialog(wnd, uikit::kNoWindow);
}

int run_feed_back_wnd(uikit::WindowHandle owner) {
    FeedBackWnd wnd(0);
    return run_dialog(wnd, owner);
}

void FeedBackWnd::InitDialog() {
    SetDefaultButtons({"submit_btn"});
    // Only preset kGameSuggestion (2) counts as a suggestion. Any other preset, 0 included,
    // selects problem feedback.
    bool suggestion = preset_ == kGameSuggestion;
    if (auto* info = find_as<uikit::CEditUI>("feed_back_info")) {
        info->SetPromptText(suggestion ? "在此处写下您推荐的游戏名称和相关信息吧！"
                                       : "在此处反馈信息或者留下你宝贵的意见吧！");
    }
    select(find_as<COptionUI>(suggestion ? "game_suggest_feed_back" : "problem_feed_back"), true);
}

void FeedBackWnd::submit() {
    CControlUI* info = find("feed_back_info");
    CControlUI* contact = find("contact_info");
    std::string info_text = info != nullptr ? info->GetText() : std::string();
    std::string contact_text = contact != nullptr ? contact->GetText() : std::string();
    // The message text is checked before the contact, so with both fields empty only the message
    // tip shows.
    if (info_text.empty()) {
        tip(std::string("请填写反馈信息内容！"));
        return;
    }
    if (contact_text.empty()) {
        tip(std::string("请留下您的联系方式吧！"));
        return;
    }
    // Whichever category option is selected names the category. With none selected, the "other"
    // category is sent.
    const char* category = selected(find("problem_feed_back"))        ? "问题反馈"
                           : selected(find("game_suggest_feed_back")) ? "游戏推荐"
                                                                      : "其他反馈";
    DialogServices& s = dialog_services();
    // The window handle and post_back(WM_FEEDBACK_RESULT) route the answer back to this window's
    // HandleCustomMessage.
    s.user_feed_back(s.session().get_phone_num(), oem_of_ui(contact_text), category,
                     oem_of_ui(info_text), static_cast<std::intptr_t>(GetHWND()),
                     post_back(WM_FEEDBACK_RESULT));
}

std::int64_t FeedBackWnd::HandleCustomMessage(std::uint32_t msg, std::int64_t w, std::int64_t l,
                                              bool& handled) {
    if (msg == WM_FEEDBACK_RESULT) {
        // A null result shows nothing. A transport error is reported before any service error code
        // is looked at. Only success closes the window, with result 1.
        if (std::unique_ptr<core::MsgResult> r = take_result()) {
            if (r->io_error != 0) {
                tip(std::string("通讯故障!"));
            } else if (r->response.error_info.error_code == 0) {
                tip(std::string("反馈成功，我们将尽快联系您！"));
                PostMessage(uikit::WM_CLOSE, 1);
            } else {
                tip("反馈失败！ error:" + ui_of_ansi(r->response.error_info.error_descripte));
            }
        }
    }
    // Every message, the feedback result included, still goes on to the base handler.
    return DialogWnd::HandleCustomMessage(msg, w, l, handled);
}

void FeedBackWnd::Notify(uikit::TNotifyUI& msg) {
    if (is_click(msg)) {
        const std::string& name = msg.pSender->GetName();
        if (name == "close_btn")
            PostMessage(uikit::WM_CLOSE, 2);
        else if (name == "submit_btn")
            submit();
    }
    DialogWnd::Notify(msg);
}

// ---- Auto-start box

void apply_auto_start_box(COptionUI* box) {
    // When the system refuses the change, the box is put back, so it always shows the real
    // auto-start state.
    if (box == nullptr)
        return;
    DialogServices& s = dialog_services();
    if (box->IsSelected()) {
        if (!s.set_auto_start()) {
            LOG_ERROR("自启动设置失败");
            box->Selected(false, false);
        }
    } else if (!s.remove_auto_start()) {
        LOG_ERROR("移除自启动设置失败");
        box->Selected(true, false);
    }
}

// ---- FirstMainCloseWnd

int run_first_main_close_wnd(uikit::WindowHandle owner, bool keeps_nothing) {
    FirstMainCloseWnd wnd(keeps_nothing);
    return run_dialog(wnd, owner);
}

void FirstMainCloseWnd::InitDialog() {
    SetDefaultButtons({"ok_btn"});
    // Hide is preselected and stored at once under the store's lock. A window closed without
    // pressing OK therefore still leaves the choice answered as 0.
    select(find_as<COptionUI>("main_close_hide"), true);
    {
        // Answered (hide) however the window is closed.
        core::UserDataStore& store = dialog_services().store();
        std::lock_guard<std::recursive_mutex> lock(store.lock());
        store.set_main_close_exit(0);
    }
    select(find_as<COptionUI>("auto_start"), dialog_services().is_auto_start());
    // The note is visible only when the desktop can neither hide nor minimise the main window.
    if (uikit::CControlUI* note = find_as<uikit::CControlUI>("close_note"))
        note->SetVisible(keeps_nothing_);
}

void FirstMainCloseWnd::Notify(uikit::TNotifyUI& msg) {
    if (is_click(msg) && msg.pSender->GetName() == "ok_btn") {
        PostMessage(uikit::WM_CLOSE, 1);
    } else if (is_select_changed(msg)) {
        // Every other selection change goes to close_choice_changed, which ignores names other
        // than the two close options.
        if (msg.pSender->GetName() == "auto_start")
            apply_auto_start_box(dynamic_cast<COptionUI*>(msg.pSender));
        else
            close_choice_changed(msg);
    }
    DialogWnd::Notify(msg);
}

// ---- SystemSetWnd

int run_system_set_wnd(uikit::WindowHandle owner) {
    SystemSetWnd wnd;
    return run_dialog(wnd, owner);
}

void SystemSetWnd::InitDialog() {
    SetDefaultButtons({"close_btn"});
    core::UserDataStore& store = dialog_services().store();
    // A stored value other than 0 or 1 leaves both close options unselected.
    std::int32_t close_exit = store.get_main_close_exit();
    if (close_exit == 0)
        select(find_as<COptionUI>("main_close_hide"), true);
    else if (close_exit == 1)
        select(find_as<COptionUI>("main_close_exit"), true);
    select(find_as<COptionUI>("auto_start"), dialog_services().is_auto_start());
    std::int32_t tip_choice = store.get_acc_show_close_process_tip();
    // Values 0 and 1 pick the first and second option. Any other value, negative ones included,
    // picks the third.
    select(find_as<COptionUI>(tip_choice == 0   ? "acc_option_1"
                              : tip_choice == 1 ? "acc_option_2"
                                                : "acc_option_3"),
           true);
}

void SystemSetWnd::Notify(uikit::TNotifyUI& msg) {
    if (is_click(msg) && msg.pSender->GetName() == "close_btn") {
        PostMessage(uikit::WM_CLOSE, 2);
    } else if (is_select_changed(msg)) {
        const std::string& name = msg.pSender->GetName();
        if (name == "auto_start") {
            apply_auto_start_box(dynamic_cast<COptionUI*>(msg.pSender));
        } else if (!close_choice_changed(msg) && selected(msg.pSender)) {
            static const char* const kOptions[] = {"acc_option_1", "acc_option_2", "acc_option_3"};
            for (std::int32_t v = 0; v < 3; ++v) {
                // The option's index is the stored value: picking acc_option_2 stores 1.
                if (name == kOptions[v]) {
                    core::UserDataStore& store = dialog_services().store();
                    std::lock_guard<std::recursive_mutex> lock(store.lock());
                    store.set_acc_show_close_process_tip(v);
                    // Kept at once: nothing else may save the store before exit.
                    store.save();
                }
            }
        }
    }
    DialogWnd::Notify(msg);
}

// ---- GameStartPathWnd

int show_game_start_path_wnd(std::int32_t area_game_id, uikit::WindowHandle owner) {
    GameStartPathWnd wnd(area_game_id);
    return run_dialog(wnd, owner);
}

void GameStartPathWnd::InitDialog() {
    SetDefaultButtons({"ok_btn"});
    // Shows the path stored for this game area, turned from its ANSI form into interface text.
    if (CControlUI* edit = find("start_path_edit"))
        edit->SetText(
            ui_of_ansi(dialog_services().store().get_area_game_start_path(area_game_id_)));
}

void GameStartPathWnd::choose_exe_file() {
    std::optional<std::string> chosen = dialog_services().choose_file(this);
    if (!chosen || chosen->empty())
        return;  // cancelled: the edit stays as it was
    if (CControlUI* edit = find("start_path_edit"))
        edit->SetText(*chosen);
}

void GameStartPathWnd::Notify(uikit::TNotifyUI& msg) {
    if (is_click(msg)) {
        const std::string& name = msg.pSender->GetName();
        if (name == "close_btn") {
            PostMessage(uikit::WM_CLOSE, 2);
        } else if (name == "ok_btn") {
            CControlUI* edit = find("start_path_edit");
            // The edit's text is stored in OEM form without any check; a missing edit stores an
            // empty path. The window then closes with 1.
            dialog_services().store().set_area_game_start_path(
                area_game_id_, oem_of_ui(edit != nullptr ? edit->GetText() : std::string()));
            PostMessage(uikit::WM_CLOSE, 1);
        } else if (name == "choose_file_btn") {
            choose_exe_file();
        }
    }
    DialogWnd::Notify(msg);
}

// ---- NoticeInfoWnd

int run_notice_info_wnd(uikit::WindowHandle owner) {
    NoticeInfoWnd wnd;
    return run_dialog(wnd, owner);
}

bool open_notice_link(uikit::WindowHandle owner, const std::string& link) {
    // open_link receives an opener that goes through dialog_services() and a tip function bound to
    // owner, which it uses for an address it cannot open.
    return open_link(
        link, [](const std::string& url) { return dialog_services().open_uri(url); },
        [owner](const std::u16string& text) { dialog_services().tip(owner, text); });
}

void NoticeInfoWnd::InitDialog() {
    SetDefaultButtons({"close_btn"});
    DialogServices& s = dialog_services();
    // A copy of the notice list is taken when the window opens, so later changes to the manager's
    // list do not move the labels.
    notices_ = s.notices().notices;
    // Every one of the kShown slots is pushed, even a missing label, so labels_[i] always pairs
    // with notices_[i]. With 4 notices, notice4 and notice5 stay hidden.
    for (int i = 0; i < kShown; ++i) {
        char name[16];
        std::snprintf(name, sizeof(name), "notice%d", i);
        CControlUI* label = find(name);
        labels_.push_back(label);
        if (label == nullptr)
            continue;
        label->SetVisible(false);
        if (static_cast<std::size_t>(i) >= notices_.size())
            continue;
        const core::Notice& n = notices_[i];
        label->SetText(ui_of_ansi(n.date + "     " + n.title));
        label->SetToolTip(ui_of_ansi(n.title));  // a long title is cut short
        label->SetVisible(true);
        // Read notices are drawn in kReadColor and unread ones in kUnreadColor, judged by title.
        if (auto* l = dynamic_cast<uikit::CLabelUI*>(label))
            l->SetTextColor(s.store().is_notice_read(n.title) ? kReadColor : kUnreadColor);
    }
}

// The index must be below both vector sizes. Notify keeps it under min(notices_.size(), kShown).
void NoticeInfoWnd::mark_read(std::size_t index) {
    dialog_services().notices().set_notice_read(notices_[index].title);
    if (auto* l = dynamic_cast<uikit::CLabelUI*>(labels_[index]))
        l->SetTextColor(kReadColor);
}

void NoticeInfoWnd::Notify(uikit::TNotifyUI& msg) {
    if (is_click(msg)) {
        const std::string& name = msg.pSender->GetName();
        // With 9 notices, shown is 6, so only the displayed labels can be matched or marked.
        std::size_t shown = std::min<std::size_t>(notices_.size(), kShown);
        if (name == "close_btn") {
            PostMessage(uikit::WM_CLOSE, 0);
        } else if (name == "ignore_all_btn") {
            // Only the displayed notices are marked read, and the main window gets a single change
            // message.
            for (std::size_t i = 0; i < shown; ++i)
                mark_read(i);
            dialog_services().post_to_main(dlg::WM_NOTICE_READ_CHANGED);
        } else {
            for (std::size_t i = 0; i < shown; ++i) {
                // A missing label is stored as null and never equals a sender, which is non-null
                // here.
                if (msg.pSender != labels_[i])
                    continue;
                // A link that cannot be opened still counts as read; the
                // user is given its address.
                open_notice_link(GetHWND(), notices_[i].link);
                mark_read(i);
                dialog_services().post_to_main(dlg::WM_NOTICE_READ_CHANGED);
            }
        }
    }
    DialogWnd::Notify(msg);
}
