// The page bridge's services in the program: the signed-in session, the
// service client, the product configuration and the main window.
#include <atomic>

#include "uikit/ui_window.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/msgmgr.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/ui/page_bridge.h"
#include "vestorila/ui/wnd_globals.h"

namespace page_bridge {

namespace {

class ProgramServices : public Services {
public:
    std::vector<std::string> configured_urls() override {
        const model::ProductConfig& p = core::ConfigFileMgr::instance().product_config;
        return {p.account_url,     p.upload_url,   p.ctrl_center_url, p.notice_url,
                p.config_file_url, p.recharge_url, p.ke_fu_url};
    }

    LoginState login_state() override {
        core::UserSessionMgr& session = core::UserSessionMgr::instance();
        auto lock = session.hold();
        return LoginState{session.is_login(), session.get_phone_num(), session.get_user_key()};
    }

    ClientFields client_fields() override {
        core::MsgMgr& m = core::MsgMgr::instance();
        return ClientFields{m.role_id(), m.device_id(), m.system_version(), m.platform()};
    }

    void create_order(const std::string& phone, std::int32_t goods_id, std::int32_t pay_type,
                      std::function<void(const core::MsgResult&)> done) override {
        // The request runs on a thread of its own; its result comes back to
        // the interface thread, which never waits for the service.
        core::MsgMgr::instance().order_create(
            phone, goods_id, pay_type, 0, [done = std::move(done)](core::MsgResult result) {
                uikit::MessageLoop::instance().PostTask(
                    [done, result = std::move(result)] { done(result); });
            });
    }

    void post_to_main(std::uint32_t message) override {
        uikit::PostMessageTo(main_wnd_hwnd.load(), message);
    }
};

}  // namespace

Services& program_services() {
    static ProgramServices services;
    return services;
}

namespace {
std::atomic<Services*> g_active{nullptr};
}  // namespace

Services& active_services() {
    Services* s = g_active.load();
    return s != nullptr ? *s : program_services();
}

void set_active_services(Services* services) {
    g_active = services;
}

}  // namespace page_bridge
