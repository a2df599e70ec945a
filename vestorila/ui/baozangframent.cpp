/*
 * Builds the treasure page and passes clicks on its five buttons to PageServices callbacks,
 * ignoring callbacks that are unset. repair asks before stopping a running acceleration, picks the
 * 32- or 64-bit tool, and disables its button until the done callback runs. alive_ is a shared
 * token the destructor nulls, so a late callback finds no page and does nothing. start_repair_tool
 * launches the tool as administrator and hands its exit to a glib child watch.
 */
#include "vestorila/ui/baozangframent.h"

#include <glib.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>
#include <string_view>

#include "uikit/ui_builder.h"
#include "uikit/ui_manager.h"
#include "utilities/util/util_log.h"
#include "utilities/util/util_process.h"
#include "vestorila/core/accgamemgr.h"

BaoZangFrament::~BaoZangFrament() {
    // Pending done callbacks see the null and skip the page.
    if (alive_)
        *alive_ = nullptr;
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

void BaoZangFrament::init(MainWnd* owner, uikit::CPaintManagerUI* pm) {
    owner_ = owner;
    // The services come from the owner window; the other overload lets them be given directly.
    init(page_services_of(*owner), pm);
}

void BaoZangFrament::init(PageServices services, uikit::CPaintManagerUI* pm) {
    s_ = std::move(services);
    pm_ = pm;
    alive_ = std::make_shared<BaoZangFrament*>(this);
    pm_->AddNotifier(this);
    SetBkColor(0);
    uikit::CDialogBuilder builder;
    if (builder.Create("MainWnd/baozang_frament.xml", nullptr, pm_, this) == nullptr)
        LOG_ERROR("MainWnd/baozang_frament.xml cannot be built");
    auto find = [this](const char* name) { return pm_->FindSubControlByName(this, name); };
    kefu_btn_ = find("kefu_btn");
    shezhi_btn_ = find("shezhi_btn");
    chongzhi_btn_ = find("chongzhi_btn");
    xiufu_btn_ = find("xiufu_btn");
    guanyu_btn_ = find("guanyu_btn");
    // Buttons missing from the layout are skipped.
    for (uikit::CControlUI* c : {kefu_btn_, shezhi_btn_, chongzhi_btn_, xiufu_btn_, guanyu_btn_}) {
        if (c == nullptr)
            continue;
        c->SetCursor(uikit::CURSOR_HAND);
        c->SetRichEvent(true);
    }
}

void BaoZangFrament::Notify(uikit::TNotifyUI& msg) {
    uikit::CControlUI* s = msg.pSender;
    if (s == nullptr || !uikit::equals_ignore_case(msg.sType, "click"))
        return;
    auto call = [](const std::function<void()>& f) {
        if (f)
            f();
    };
    if (s == kefu_btn_)
        call(s_.show_ke_fu);
    else if (s == shezhi_btn_)
        call(s_.show_settings);
    else if (s == chongzhi_btn_)
        call(s_.show_recharge);
    else if (s == xiufu_btn_)
        repair();
    else if (s == guanyu_btn_)
        call(s_.show_about);
}

void BaoZangFrament::repair() {
    // A second click while the tool runs is ignored.
    if (repairing_)
        return;
    if (s_.acc != nullptr && s_.acc->acc_game_id != 0) {
        // Without a tip callback the answer is 2, so nothing is stopped and no repair runs.
        const int answer =
            s_.tip ? s_.tip(u"修复LSP将会停止当前加速，是否继续？", "确定", "取消", true) : 2;
        // Only the confirming answer goes on: cancelling or closing the
        // question keeps the acceleration.
        if (answer != 1)
            return;
        if (s_.stop_acc_game)
            s_.stop_acc_game();
    }
    // A supplied is_64bit callback overrides detection.
    const bool wide = s_.is_64bit ? s_.is_64bit() : machine_is_64bit();
    std::string dir = s_.tools_dir ? s_.tools_dir() : std::string();
    // An empty directory leaves the bare tool name.
    if (!dir.empty() && dir.back() != '/')
        dir += '/';
    const std::string path = dir + repair_tool_name(wide);

    repairing_ = true;
    if (xiufu_btn_ != nullptr)
        xiufu_btn_->SetEnabled(false);
    std::weak_ptr<BaoZangFrament*> alive = alive_;
    auto done = [alive, wide, path](int code) {
        auto page = alive.lock();
        // The page was destroyed while the tool ran.
        if (!page || *page == nullptr)
            return;
        BaoZangFrament& self = **page;
        self.repairing_ = false;
        if (self.xiufu_btn_ != nullptr)
            self.xiufu_btn_->SetEnabled(true);
        if (code != 0)
            LOG_ERROR(wide ? "reset 64 bit lsp fail, %s" : "reset 32 bit lsp fail, %s",
                      path.c_str());
        if (self.s_.tip)
            self.s_.tip(code == 0 ? u"修复成功!" : u"修复失败!", "确定", "取消", false);
    };
    // Without a runner the repair fails at once, re-enabling the button and showing the failure
    // tip.
    if (s_.run_repair_tool)
        s_.run_repair_tool(path, done);
    else
        done(-1);
}

std::string repair_tool_name(bool is_64bit) {
    return is_64bit ? "Pellimar64" : "Pellimar32";
}

bool machine_is_64bit() {
    struct utsname u {};
    // If uname fails, the pointer size of this build decides.
    if (uname(&u) != 0)
        return sizeof(void*) == 8;
    const std::string_view m = u.machine;
    // For example "x86_64" and "aarch64" contain "64", while "s390x" needs its own test.
    return m.find("64") != std::string_view::npos || m == "s390x";
}

namespace {

struct ToolWatch {
    bool through_pkexec = false;
    std::function<void(int)> done;
};

void on_tool_exit(GPid pid, gint status, gpointer data) {
    // Takes ownership of the heap ToolWatch from watch_repair_tool and frees it after done runs.
    std::unique_ptr<ToolWatch> watch(static_cast<ToolWatch*>(data));
    g_spawn_close_pid(pid);
    int code = -1;
    // A tool killed by a signal reports −1.
    if (WIFEXITED(status))
        code = WEXITSTATUS(status);
    // Under pkexec, 126 and 127 are the launcher's own failure codes, so they become −1 like other
    // launch failures.
    if (watch->through_pkexec && (code == 126 || code == 127))
        code = -1;
    watch->done(code);
}

}  // namespace

void start_repair_tool(const std::string& path, std::function<void(int code)> done) {
    // A missing or non-executable tool fails without asking for elevation.
    if (access(path.c_str(), X_OK) != 0) {
        done(-1);
        return;
    }
    pid_t pid = 0;
    if (util::run_as_admin(path, {"reset"}, 0, &pid) != 0 || pid <= 0) {
        done(-1);
        return;
    }
    bool is_root = false;
    // A process that is not root must have reached the tool through pkexec.
    util::is_admin(&is_root);
    watch_repair_tool(pid, !is_root, std::move(done));
}

// on_tool_exit frees the ToolWatch after passing the exit code to done.
void watch_repair_tool(int pid, bool through_pkexec, std::function<void(int code)> done) {
    // Waited on by the main loop, never by the interface thread itself.
    g_child_watch_add(pid, on_tool_exit, new ToolWatch{through_pkexec, std::move(done)});
}
