// The signed-in user's information window and the order list it opens.
#pragma once

#include <cstdint>
#include <string>

#include "uikit/ui_container.h"
#include "vestorila/core/order_info.h"
#include "vestorila/ui/dialog_support.h"

class UserInfoWnd : public DialogWnd {
public:
    std::string GetWindowClassName() const override { return "UserInfoWnd"; }
    std::string GetSkinFile() const override { return "UserInfoWnd/UserInfoWnd.xml"; }
    void Notify(uikit::TNotifyUI& msg) override;

protected:
    void InitDialog() override;
};

class OrderInfoWnd : public DialogWnd {
public:
    // The "order_query" result; the payload is a heap copy of its MsgResult.
    static constexpr std::uint32_t WM_ORDER_LIST_RESULT = 4125;
    // Orders in this state (paid) are listed.
    static constexpr std::int32_t kPaidState = 1000;

    std::string GetWindowClassName() const override { return "OrderInfoWnd"; }
    std::string GetSkinFile() const override { return "OrderInfoWnd/OrderInfoWnd.xml"; }
    std::int64_t HandleCustomMessage(std::uint32_t msg, std::int64_t w, std::int64_t l,
                                     bool& handled) override;
    void Notify(uikit::TNotifyUI& msg) override;

protected:
    void InitDialog() override;

private:
    void on_orders(const core::MsgResult& r);
};

// One row of the order list.
class OrderUnitUi : public uikit::CContainerUI, public uikit::INotifyUI {
public:
    ~OrderUnitUi() override;
    void init(DialogWnd* wnd, uikit::CPaintManagerUI* pm, const core::OrderInfo& order);
    void Notify(uikit::TNotifyUI& msg) override;

private:
    DialogWnd* wnd_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
    core::OrderInfo order_;
    uikit::CControlUI* result_value_ = nullptr;
};

// The row's texts: the price in thousandths with two decimals ("1.50" for
// 1500) and the payment's name.
std::string order_price_text(std::int64_t goods_price);
std::string pay_type_text(std::int32_t pay_type);
