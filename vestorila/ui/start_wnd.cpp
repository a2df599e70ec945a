#include "vestorila/ui/start_wnd.h"

#include <sys/utsname.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "utilities/util/util_log.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/app_updater.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/game_img_mgr.h"
#include "vestorila/core/http_client.h"
#include "vestorila/core/installed_game_mgr.h"
#include "vestorila/core/machine_id_mgr.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/core/ovetrinio.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/ui/main_wnd_poster.h"
#include "vestorila/ui/service_reask.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/wnd_globals.h"

std::atomic<uikit::WindowHandle> start_wnd_hwnd{uikit::kNoWindow};

namespace {

// The update question over the splash, asked from the start-up thread (or
// over the main window, when the start-up request is asked again after an
// outage): the kit runs the box on the interface thread while this thread
// waits.
class SplashUpdateDialog : public core::UpdateDialog {
public:
    int show_tip(const std::u16string& text, const std::string& confirm,
                 const std::string& cancel) override {
        uikit::WindowHandle owner = start_wnd_hwnd.load();
        if (owner == uikit::kNoWindow)
            owner = main_wnd_hwnd.load();
        return ::show_tip(true, !cancel.empty(), owner, false, nullptr, text, confirm, cancel);
    }
};

MainWndPoster& main_poster() {
    static MainWndPoster poster;
    return poster;
}

}  // namespace

std::string kernel_major_from_release(const std::string& release) {
    std::size_t n = 0;
    while (n < release.size() && n < 9 && release[n] >= '0' && release[n] <= '9')
        ++n;
    if (n == 0)
        return std::string();
    // Without leading zeros, as a number is written.
    return std::to_string(std::stoul(release.substr(0, n)));
}

std::string kernel_major_version() {
    utsname u{};
    if (uname(&u) != 0) {
        LOG_ERROR("get system version error:%u", static_cast<unsigned>(errno));
        return std::string();
    }
    std::string major = kernel_major_from_release(u.release);
    if (major.empty())
        LOG_ERROR("get system version error:%u", 0u);
    return major;
}

void ManagerStartupSteps::init_config() {
    core::ConfigFileMgr& config = core::ConfigFileMgr::instance();
    config.init();
    if (config.has_unanswered())
        ServiceReask::instance().note_unanswered(ServiceReask::kConfigFiles);
}

std::string ManagerStartupSteps::machine_id() {
    return core::MachineIdMgr::instance().get_machine_id();
}

std::string ManagerStartupSteps::system_version() {
    return kernel_major_version();
}

void ManagerStartupSteps::set_common_info(const std::string& platform,
                                          const std::string& system_version,
                                          const std::string& device_id) {
    const core::ConfigFileMgr& config = core::ConfigFileMgr::instance();
    core::MsgMgr::instance().set_common_info(platform, system_version, device_id, config.role_id,
                                             config.product_config.account_url);
}

std::optional<core::StartUpInfo> ManagerStartupSteps::start_up_request() {
    core::MsgMgr& msg = core::MsgMgr::instance();
    core::MsgResult r = msg.iPostData(util::Json(), 0, nullptr, core::MsgMgr::timeout(),
                                      msg.api_url(), "client_start_up");
    if (r.unanswered)
        ServiceReask::instance().note_unanswered(ServiceReask::kStartUp);
    if (r.io_error != 0 || r.response.error_info.error_code != 0)
        return std::nullopt;
    core::StartUpInfo info;
    try {
        if (!core::StartUpInfo::from_json(r.response.response, info))
            return std::nullopt;
    } catch (const std::exception& e) {
        LOG_ERROR("client_start_up answer unreadable: %s", e.what());
        return std::nullopt;
    }
    return info;
}

void ManagerStartupSteps::update_ad(std::vector<core::AdGroup> ads) {
    core::AdMgr::instance().set_poster(&main_poster());
    core::AdMgr::instance().update_ad(std::move(ads));
}

void ManagerStartupSteps::check_update(const core::AppUpdate& update) {
    static SplashUpdateDialog dialog;
    const core::ConfigFileMgr& config = core::ConfigFileMgr::instance();
    core::AppUpdater updater(dialog, config.down_load_path, config.client_version);
    updater.check_update(update);
}

void ManagerStartupSteps::load_user_data() {
    core::UserDataStore::instance().load();
}

void ManagerStartupSteps::start_installed_game_watch() {
    core::InstalledGameMgr::instance().start_uninstall_reg_watch(&main_poster());
}

void ManagerStartupSteps::init_session() {
    // The session's lock is its own member; here it learns its way to the
    // main window.
    core::UserSessionMgr::instance().set_poster(&main_poster());
}

void ManagerStartupSteps::reset_acc_game() {
    core::AccGameMgr::instance().init();
}

void ManagerStartupSteps::init_game_images() {
    core::GameImgMgr& images = core::GameImgMgr::instance();
    images.set_poster(&main_poster());
    images.vInit();
}

void ManagerStartupSteps::init_engine_control() {
    // The controller starts with no engine and no watch. An engine that was
    // killed with the client during an acceleration left routes, rules and
    // settings behind: they are put back now, before anything starts.
    core::OveTrinIo& io = core::OveTrinIo::instance();
    io.set_poster(&main_poster());
    if (io.restore_if_unclean() != 0)
        LOG_ERROR("restore after an unclean end failed");
}

void ManagerStartupSteps::update_notice() {
    if (!core::NoticeMgr::instance().update_notice())
        ServiceReask::instance().note_unanswered(ServiceReask::kNotices);
}

int InitThread(uikit::WindowHandle splash, StartupSteps& steps, std::chrono::seconds bound) {
    // The steps that ask the service share one bound: a service that answers
    // at a crawl holds the splash no longer than that. What it cut went
    // unanswered and is asked again once the service answers (ServiceReask).
    using clock = std::chrono::steady_clock;
    const auto began = clock::now();
    const auto until = began + bound;
    // Where the splash's time went, so that a long splash names its cause:
    // the service's answers, the advertisement pictures' downloads, or the
    // client's own steps.
    clock::duration service{}, pictures{};
    auto timed = [](clock::duration& into, auto&& step) {
        const auto t0 = clock::now();
        step();
        into += clock::now() - t0;
    };
    {
        core::http::DeadlineScope bound(until, "the splash's bound");
        timed(service, [&] { steps.init_config(); });
    }
    const std::string device_id = steps.machine_id();
    const std::string system_version = steps.system_version();
    // The service's contract names the platform "windows" whatever it is.
    steps.set_common_info("windows", system_version, device_id);
    std::optional<core::StartUpInfo> info;
    {
        core::http::DeadlineScope bound(until, "the splash's bound");
        timed(service, [&] { info = steps.start_up_request(); });
        // The missing pictures are downloaded; the kept ones are checked on
        // the decoding pool, not waited for.
        if (info)
            timed(pictures, [&] { steps.update_ad(std::move(info->ad_list)); });
    }
    if (info)
        steps.check_update(info->update_info);
    else
        LOG_INFO("client_start_up failed: no advertisements, no update check");
    steps.load_user_data();
    steps.start_installed_game_watch();
    steps.init_session();
    steps.reset_acc_game();
    steps.init_game_images();
    steps.init_engine_control();
    {
        core::http::DeadlineScope bound(until, "the splash's bound");
        timed(service, [&] { steps.update_notice(); });
    }
    const auto now = clock::now();
    if (now >= until) {
        const clock::duration own = (now - began) - service - pictures;
        auto secs = [](clock::duration d) {
            return static_cast<long long>(
                std::chrono::duration_cast<std::chrono::seconds>(d).count());
        };
        if (service >= pictures && service >= own)
            LOG_ERROR("the service kept the splash %lld s: the main window opens with what is kept",
                      static_cast<long long>(bound.count()));
        else
            LOG_ERROR(
                "the splash was held %lld s, %lld s of it by %s: the main window opens "
                "with what is kept",
                secs(now - began), secs(pictures >= own ? pictures : own),
                pictures >= own ? "the advertisement pictures' downloads"
                                : "the client's own start-up steps");
    }
    uikit::PostMessageTo(splash, uikit::WM_CLOSE);
    return 0;
}

StartWnd::StartWnd(StartupSteps& steps) : steps_(steps) {}

StartWnd::~StartWnd() {
    if (thread_.joinable())
        wait_init_thread();
}

void StartWnd::InitWindow() {
    m_pm.SetDPI(dpi_global);
    start_wnd_hwnd = GetHWND();
    CenterWindow();
    SetForeground();
    if (thread_.joinable())
        return;  // InitThread runs once per process
    uikit::WindowHandle splash = GetHWND();
    thread_ = std::thread([this, splash] {
        InitThread(splash, steps_);
        done_ = true;
        uikit::MessageLoop::instance().Wake();
    });
}

std::int64_t StartWnd::HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) {
    // The start-up thread closes with 0; the user's close gives 1 or 2.
    if (msg == uikit::WM_CLOSE && w == 0 && before_close_) {
        const std::function<void()> then = std::move(before_close_);
        before_close_ = nullptr;
        then();
    }
    return WndDPI::HandleMessage(msg, w, l);
}

void StartWnd::OnClick(uikit::TNotifyUI& msg) {
    if (msg.pSender == nullptr)
        return;
    const std::string& name = msg.pSender->GetName();
    if (name == "closebtn") {
        Close(1);
    } else if (name == "minbtn") {
        SendMessage(uikit::WM_SYSCOMMAND, uikit::SC_MINIMIZE);
    } else if (name == "OkBtn") {
        PostMessage(uikit::WM_CLOSE, 1);
    } else if (name == "CancelBtn") {
        PostMessage(uikit::WM_CLOSE, 2);
    }
}

void StartWnd::wait_init_thread() {
    if (!thread_.joinable())
        return;
    uikit::MessageLoop::instance().RunUntil([this] { return done_.load(); });
    thread_.join();
}
