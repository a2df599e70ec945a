/*
 * Shows the signed-in account's details from a session snapshot and lets the user sign out or open
 * the order list. When the order window opens, it asks the order service for the orders of the
 * session's phone number. The answer comes back as WM_ORDER_LIST_RESULT, whose result is taken and
 * turned into one OrderUnitUi row per paid order. Each row registers with the window's paint
 * manager as a notifier, so it sees every click in that window and acts only on its own result
 * label.
 */
#include "vestorila/ui/user_info_wnd.h"

#include <cstdio>

#include "uikit/ui_builder.h"
#include "utilities/util/util_log.h"
#include "vestorila/core/user_session_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/ui/window_openers.h"

using uikit::CControlUI;

int run_user_info_wnd(uikit::WindowHandle owner) {
    UserInfoWnd wnd;
    return run_dialog(wnd, owner);
}

void UserInfoWnd::InitDialog() {
    SetDefaultButtons({"close_btn"});
    // The snapshot is a value of its own, so every label below is filled from one copy of the
    // session.
    core::SessionSnapshot s = dialog_services().session().snapshot();
    auto set = [this](const char* name, const std::string& text) {
        // A control missing from the layout is skipped rather than failing the dialog.
        if (CControlUI* c = find(name))
            c->SetText(text);
    };
    set("phone_value", ui_of_ansi(s.show_phone_num));
    // The type alone decides, whatever the expiry.
    set("vip_type_value", s.vip_type == 100 ? "PC会员" : "非会员");
    set("vip_time_value", format_local_time(s.user_vip_time));
    set("last_login_time_value", format_local_time(s.last_login_time));
}

void UserInfoWnd::Notify(uikit::TNotifyUI& msg) {
    if (uikit::equals_ignore_case(msg.sType, "click") && msg.pSender != nullptr) {
        const std::string& name = msg.pSender->GetName();
        DialogServices& s = dialog_services();
        if (name == "close_btn") {
            PostMessage(uikit::WM_CLOSE, 0);
        } else if (name == "logout_btn") {
            {
                // Logout and the WM_LOGOUT post happen under one hold of the session lock; the
                // account store is cleared only after that hold is released.
                auto lock = s.session().hold();
                s.session().logout();
                s.post_to_main(dlg::WM_LOGOUT);
            }
            // Signing out forgets the remembered account too.
            s.store().clear_account();
            LOG_INFO("signed out");
            // Close result 1 tells the caller of run_user_info_wnd that the user signed out; the
            // close button gives 0.
            PostMessage(uikit::WM_CLOSE, 1);
        } else if (name == "order_value") {
            // Runs modally over this window; its close result is not used.
            OrderInfoWnd orders;
            run_dialog(orders, GetHWND());
        }
    }
    DialogWnd::Notify(msg);
}

void OrderInfoWnd::InitDialog() {
    SetDefaultButtons({"close_btn"});
    DialogServices& s = dialog_services();
    // The answer is posted back to this window as WM_ORDER_LIST_RESULT and read in
    // HandleCustomMessage.
    s.order_query(utf16_of_ui(ui_of_ansi(s.session().get_phone_num())),
                  static_cast<std::intptr_t>(GetHWND()), post_back(WM_ORDER_LIST_RESULT));
}

std::int64_t OrderInfoWnd::HandleCustomMessage(std::uint32_t msg, std::int64_t w, std::int64_t l,
                                               bool& handled) {
    if (msg == WM_ORDER_LIST_RESULT) {
        // A message with no pending result fills nothing, and every message still reaches the base
        // class.
        if (std::unique_ptr<core::MsgResult> r = take_result())
            on_orders(*r);
    }
    return DialogWnd::HandleCustomMessage(msg, w, l, handled);
}

void OrderInfoWnd::on_orders(const core::MsgResult& r) {
    // A transport failure, a server error code and an unreadable list each end with a tip and no
    // rows; for server errors the server's own description is shown.
    if (r.io_error != 0) {
        tip(std::string("网络故障，请稍后尝试！"));
        return;
    }
    if (r.response.error_info.error_code != 0) {
        tip(ui_of_ansi(r.response.error_info.error_descripte));
        return;
    }
    std::vector<core::OrderInfo> orders;
    if (!core::OrderList::from_json(r.response.response, orders)) {
        LOG_ERROR("the order list cannot be read");
        tip(std::string("网络故障，请稍后尝试！"));
        return;
    }
    // Without the panel in the layout no rows are made.
    auto* panel = dynamic_cast<uikit::CContainerUI*>(find("order_panel"));
    if (panel == nullptr)
        return;
    for (const core::OrderInfo& order : orders) {
        // Orders in any other state get no row.
        if (order.order_state != kPaidState)
            continue;
        auto* row = new OrderUnitUi;
        row->init(this, &m_pm, order);
        panel->Add(row);
    }
}

void OrderInfoWnd::Notify(uikit::TNotifyUI& msg) {
    if (uikit::equals_ignore_case(msg.sType, "click") && msg.pSender != nullptr &&
        msg.pSender->GetName() == "close_btn") {
        PostMessage(uikit::WM_CLOSE, 0);
    }
    DialogWnd::Notify(msg);
}

std::string order_price_text(std::int64_t goods_price) {
    char text[64];
    // Thousandths become two decimals with printf rounding: 2999 gives 2.999, shown as "3.00".
    std::snprintf(text, sizeof(text), "%.2f", static_cast<double>(goods_price) / 1000.0);
    return text;
}

std::string pay_type_text(std::int32_t pay_type) {
    // Types 0 and 3 share one name; any value other than 0 to 3 is shown as unknown.
    switch (pay_type) {
        case 0:
        case 3:
            return "支付宝";
        case 1:
            return "微信";
        case 2:
            return "苹果内购";
        default:
            return "未知";
    }
}

OrderUnitUi::~OrderUnitUi() {
    // init registered the row as a notifier; pm_ stays null when init never ran, and then there is
    // nothing to remove.
    if (pm_ != nullptr)
        pm_->RemoveNotifier(this);
}

void OrderUnitUi::init(DialogWnd* wnd, uikit::CPaintManagerUI* pm, const core::OrderInfo& order) {
    wnd_ = wnd;
    pm_ = pm;
    order_ = order;
    // Registered with the whole paint manager, the row receives the notifications of every control
    // in the window.
    pm->AddNotifier(this);
    SetFloat(false);
    SetFixedWidth(320);
    SetFixedHeight(180);
    SetBkColor(0);
    SetPadding({0, 10, 0, 0});
    uikit::CDialogBuilder builder;
    builder.Create("OrderInfoWnd/OrderUnit.xml", nullptr, pm, this);

    auto set = [&](const char* name, const std::string& text) -> CControlUI* {
        CControlUI* c = pm->FindSubControlByName(this, name);
        if (c != nullptr)
            c->SetText(text);
        return c;
    };
    char id[16];
    // 16 bytes fit the digits of a 32-bit unsigned value and its terminator.
    std::snprintf(id, sizeof(id), "%u", static_cast<unsigned>(order.order_id));
    set("order_id_value", id);
    set("create_time_value", format_local_time(order.create_time));
    set("complete_time_value", format_local_time(order.complete_time));
    set("order_price_value", order_price_text(order.goods_price));
    set("order_platform_value", ui_of_ansi(order.platform));
    set("pay_type_value", pay_type_text(order.pay_type));
    set("goods_describe_value", ui_of_ansi(order.goods_describe));
    // Only an order with result text gets a clickable label with a hand cursor; otherwise the
    // label reads "无" and takes no mouse input.
    if (!order.order_result_info.empty()) {
        result_value_ = set("order_result_value", "点击查看详情");
        if (result_value_ != nullptr) {
            result_value_->SetMouseEnabled(true);
            if (auto* label = dynamic_cast<uikit::CLabelUI*>(result_value_))
                label->SetTextColor(0xFFFFFFFF);
            result_value_->SetCursor(uikit::CURSOR_HAND);
        }
    } else {
        result_value_ = set("order_result_value", "无");
        if (result_value_ != nullptr)
            result_value_->SetMouseEnabled(false);
    }
}

void OrderUnitUi::Notify(uikit::TNotifyUI& msg) {
    // Every row sees every click, so the sender is matched against this row's own label; the tip
    // is shown over the owning window.
    if (uikit::equals_ignore_case(msg.sType, "click") && msg.pSender != nullptr &&
        msg.pSender == result_value_ && !order_.order_result_info.empty()) {
        dialog_services().tip(wnd_->GetHWND(), utf16_of_ui(ui_of_ansi(order_.order_result_info)));
    }
}
