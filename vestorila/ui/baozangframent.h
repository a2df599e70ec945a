// The tools page: customer service, settings, recharge, repair of the
// network provider registration, and about.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "uikit/ui_container.h"
#include "vestorila/ui/page_services.h"

class MainWnd;

class BaoZangFrament : public uikit::CVerticalLayoutUI, public uikit::INotifyUI {
public:
    ~BaoZangFrament() override;
    std::string GetClass() const override { return "BaoZangFrament"; }

    // Builds "MainWnd/baozang_frament.xml" into the page.
    void init(MainWnd* owner, uikit::CPaintManagerUI* pm);
    void init(PageServices services, uikit::CPaintManagerUI* pm);
    void Notify(uikit::TNotifyUI& msg) override;

    // The repair: asks first while a game is accelerated (going on only on
    // the confirming answer, which stops the acceleration), then runs the
    // register tool of the machine's width with "reset" and shows the
    // result. The button stays disabled while the tool runs.
    void repair();
    bool repair_running() const { return repairing_; }

protected:
    MainWnd* owner_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
    PageServices s_;
    bool repairing_ = false;
    // Cleared when the page goes, so a tool ending later touches nothing.
    std::shared_ptr<BaoZangFrament*> alive_;

    uikit::CControlUI* kefu_btn_ = nullptr;
    uikit::CControlUI* shezhi_btn_ = nullptr;
    uikit::CControlUI* chongzhi_btn_ = nullptr;
    uikit::CControlUI* xiufu_btn_ = nullptr;
    uikit::CControlUI* guanyu_btn_ = nullptr;
};

// The register tool's file name for the machine's width.
std::string repair_tool_name(bool is_64bit);
// Whether the machine is 64-bit (the kernel's machine name).
bool machine_is_64bit();
// Calls done on the main context once the child pid has ended: its exit
// code; -1 when it did not exit normally, or when it is pkexec and answered
// 126 or 127 (elevation declined or not authorised).
void watch_repair_tool(int pid, bool through_pkexec, std::function<void(int code)> done);
// Starts the tool with "reset" (through pkexec unless root) and calls done
// on the interface thread's main context with its exit code; -1 when it
// could not be started. A missing tool is not started.
void start_repair_tool(const std::string& path, std::function<void(int code)> done);
