// The splash window and the start-up thread that prepares every manager
// before the main window opens.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "vestorila/core/ad_info.h"
#include "vestorila/core/appupdate_info.h"
#include "vestorila/core/startup_info.h"
#include "vestorila/ui/wnd_dpi.h"

// The splash window's handle, the parent of the update question.
extern std::atomic<uikit::WindowHandle> start_wnd_hwnd;

// The work of the start-up thread, one call per step, so that the order can
// be checked with fakes. The real steps call the process-wide managers.
class StartupSteps {
public:
    virtual ~StartupSteps() = default;
    // 1: folders, configuration download and loading, game lists.
    virtual void init_config() = 0;
    // 2: the device id.
    virtual std::string machine_id() = 0;
    // 3: the system version text ("" when unknown).
    virtual std::string system_version() = 0;
    // 4: the service client's common values (platform, system version,
    // device id; the role id and API address come from the configuration).
    virtual void set_common_info(const std::string& platform, const std::string& system_version,
                                 const std::string& device_id) = 0;
    // 5: the start-up request, synchronous; its answer only when the
    // request succeeded and the answer reads.
    virtual std::optional<core::StartUpInfo> start_up_request() = 0;
    virtual void update_ad(std::vector<core::AdGroup> ads) = 0;
    // May ask the user and may end the program.
    virtual void check_update(const core::AppUpdate& update) = 0;
    // 6 .. 12.
    virtual void load_user_data() = 0;
    virtual void start_installed_game_watch() = 0;
    virtual void init_session() = 0;
    virtual void reset_acc_game() = 0;
    virtual void init_game_images() = 0;
    virtual void init_engine_control() = 0;
    virtual void update_notice() = 0;
};

// The steps on the process's managers.
class ManagerStartupSteps : public StartupSteps {
public:
    void init_config() override;
    std::string machine_id() override;
    std::string system_version() override;
    void set_common_info(const std::string& platform, const std::string& system_version,
                         const std::string& device_id) override;
    std::optional<core::StartUpInfo> start_up_request() override;
    void update_ad(std::vector<core::AdGroup> ads) override;
    void check_update(const core::AppUpdate& update) override;
    void load_user_data() override;
    void start_installed_game_watch() override;
    void init_session() override;
    void reset_acc_game() override;
    void init_game_images() override;
    void init_engine_control() override;
    void update_notice() override;
};

// The kernel's major version from a release text such as "6.1.0-18-amd64";
// "" when it does not start with a number.
std::string kernel_major_from_release(const std::string& release);
// The running kernel's major version (uname); "" (logged) when unknown.
std::string kernel_major_version();

// The longest the start-up's service steps (the configuration files, the
// start-up request and its advertisement pictures, the notices) hold the
// splash, all together: a request still under way then ends, and what it
// would have brought is asked again once the service answers.
inline constexpr int kSplashServiceWaitS = 60;

// The start-up thread's work: the steps in order, then WM_CLOSE to the
// splash. A failed start-up request skips only the advertisements and the
// update check. The service steps end by bound (kSplashServiceWaitS) after
// the start; a start that took longer logs where its time went. Returns 0.
int InitThread(uikit::WindowHandle splash, StartupSteps& steps,
               std::chrono::seconds bound = std::chrono::seconds(kSplashServiceWaitS));

class StartWnd : public WndDPI {
public:
    explicit StartWnd(StartupSteps& steps);
    ~StartWnd() override;

    std::string GetWindowClassName() const override { return "StartWnd"; }
    std::string GetSkinFile() const override { return "StartWnd/StartWnd.xml"; }
    // Starts InitThread.
    void InitWindow() override;
    void OnClick(uikit::TNotifyUI& msg) override;

    // Runs the interface loop until the start-up thread has ended (its
    // update question may still need the loop), then joins it.
    void wait_init_thread();
    bool init_thread_done() const { return done_; }
    // Run on the interface thread when the start-up thread's own close
    // arrives (not the user's), while the splash is still on the screen:
    // the start's slow steps of the interface thread go here, after the
    // splash showed and without holding its close meanwhile.
    void set_before_close(std::function<void()> then) { before_close_ = std::move(then); }
    std::int64_t HandleMessage(std::uint32_t msg, std::int64_t w, std::int64_t l) override;

private:
    StartupSteps& steps_;
    std::thread thread_;
    std::atomic<bool> done_{false};
    std::function<void()> before_close_;
};
