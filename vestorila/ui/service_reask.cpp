/*
 * Records which service requests went unanswered, as bit flags, and repeats them on a detached
 * thread once the service answers again. note_unanswered ORs flags into noted_ under mu_.
 * service_answered takes those flags, clears them, sets running_ and starts run. run calls the
 * noted actions in a fixed order, always ends with the pictures action, then clears running_ and
 * wakes idle_. A call that comes while running_ is set does nothing.
 */
#include "vestorila/ui/service_reask.h"

#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "uikit/ui_window.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/game_img_mgr.h"
#include "vestorila/core/noticemgr.h"
#include "vestorila/ui/main_wnd_messages.h"
#include "vestorila/ui/start_wnd.h"
#include "vestorila/ui/wnd_globals.h"

namespace {

// Posting is skipped while no main window handle is recorded.
void post_to_main_wnd(std::uint32_t message) {
    const uikit::WindowHandle main = main_wnd_hwnd.load();
    if (main != uikit::kNoWindow)
        uikit::PostMessageTo(main, message);
}

ServiceReask::Actions manager_actions() {
    ServiceReask::Actions a;
    // When the request gets no answer, nothing is posted and no update check is made.
    a.start_up = [] {
        // The same request and steps as the start-up's (which note it again
        // when it goes unanswered); the update question comes over the main
        // window.
        ManagerStartupSteps steps;
        if (std::optional<core::StartUpInfo> info = steps.start_up_request()) {
            steps.update_ad(std::move(info->ad_list));
            post_to_main_wnd(WM_ADS_READY);
            steps.check_update(info->update_info);
        }
    };
    a.notices = [] {
        core::NoticeMgr& mgr = core::NoticeMgr::instance();
        std::optional<std::vector<core::Notice>> list = mgr.fetch_notices(mgr.notice_url());
        if (!list) {
            ServiceReask::instance().note_unanswered(ServiceReask::kNotices);
            return;
        }
        // The interface reads the list: it is replaced on its thread.
        uikit::MessageLoop::instance().PostTask([list = std::move(*list)]() mutable {
            core::NoticeMgr::instance().notices = std::move(list);
            post_to_main_wnd(WM_NOTICE_READ_CHANGED);
        });
    };
    a.config_files = [] {
        // Into the per-user copies, which the next start loads.
        if (!core::ConfigFileMgr::instance().ask_again_unanswered())
            ServiceReask::instance().note_unanswered(ServiceReask::kConfigFiles);
    };
    // Runs on every re-ask, whether noted or not; WM_ADS_READY goes out only when the ad manager
    // reports more than zero retried.
    a.pictures = [] {
        core::GameImgMgr::instance().retry_unanswered();
        if (core::AdMgr::instance().retry_unanswered() > 0)
            post_to_main_wnd(WM_ADS_READY);
    };
    return a;
}

}  // namespace

ServiceReask& ServiceReask::instance() {
    // The instance is allocated and never deleted, so its destructor never runs and the exit never
    // waits on a run.
    static ServiceReask* reask = new ServiceReask(manager_actions());
    return *reask;
}

ServiceReask::ServiceReask(Actions actions) : actions_(std::move(actions)) {}

ServiceReask::~ServiceReask() {
    // The run's thread is detached (the process's own instance lives until
    // the exit, which must not wait for a request); it touches nothing of
    // this object after it has said it is idle.
    std::unique_lock<std::mutex> lock(mu_);
    // Waits for any run in progress, because that thread uses this object's actions, mutex and
    // condition variable.
    idle_.wait(lock, [this] { return !running_; });
}

void ServiceReask::note_unanswered(Item item) {
    std::lock_guard<std::mutex> lock(mu_);
    noted_ |= item;
}

bool ServiceReask::noted(Item item) const {
    std::lock_guard<std::mutex> lock(mu_);
    return (noted_ & item) != 0;
}

// Flags noted during a run stay in noted_ for the next answer. An action that fails during the run
// notes its item there again, because noted_ was cleared before the run began.
void ServiceReask::service_answered() {
    unsigned items = 0;
    {
        std::lock_guard<std::mutex> lock(mu_);
        if (running_)
            return;
        items = noted_;
        noted_ = 0;
        running_ = true;
    }
    if (items != 0)
        LOG_INFO("the service answers again: asking again for%s%s%s",
                 (items & kStartUp) ? " the start-up data" : "",
                 (items & kNotices) ? " the notices" : "",
                 (items & kConfigFiles) ? " the configuration files" : "");
    // If the thread cannot start, the taken items are put back and running_ is cleared, so the
    // next answer retries them and any waiters wake.
    try {
        std::thread([this, items] { run(items); }).detach();
    } catch (const std::system_error& e) {
        LOG_ERROR("re-ask thread cannot start: %s", e.what());
        std::lock_guard<std::mutex> lock(mu_);
        noted_ |= items;
        running_ = false;
        idle_.notify_all();
    }
}

void ServiceReask::run(unsigned items) {
    if ((items & kStartUp) && actions_.start_up)
        actions_.start_up();
    if ((items & kNotices) && actions_.notices)
        actions_.notices();
    if ((items & kConfigFiles) && actions_.config_files)
        actions_.config_files();
    // The pictures action runs at the end of every run, even when items is 0.
    if (actions_.pictures)
        actions_.pictures();
    std::lock_guard<std::mutex> lock(mu_);
    running_ = false;
    idle_.notify_all();
}

bool ServiceReask::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> lock(mu_);
    // Returns false when the timeout passes while a run is still going.
    return idle_.wait_for(lock, timeout, [this] { return !running_; });
}
