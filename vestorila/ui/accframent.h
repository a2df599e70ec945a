// The acceleration page, shown on the main window's extra host while a game is
// accelerated or being started: the game, the three status icons, the elapsed
// time, the line figures the engine reports, the area, node and mode buttons,
// the start, start-program and stop buttons, and a row of tip units.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uikit/ui_container.h"
#include "utilities/model/game_info.h"
#include "utilities/model/process_group.h"
#include "vestorila/core/acc_ping_info.h"

class MainWnd;
namespace core {
class AccGameMgr;
}

// The page's elapsed-time timer on the main window.
inline constexpr unsigned TIMER_ACC_ELAPSED = 8125;

// "--" for a negative value, else the value, followed by "ms" with the unit.
std::string delay_text(std::int64_t value, bool with_unit);
// hh:mm:ss of the time since start_ms, hours not capped; 00:00:00 while the
// clock stands before the start.
std::string elapsed_text(std::int64_t now_ms, std::int64_t start_ms);
// "模式一".."模式四" for the mode bits 4, 8, 16, 32; "未知模式" otherwise.
const char* acc_mode_name(std::int32_t mode);

// The five figures of one line report.
struct LineFigures {
    std::int64_t entry = 0, global = 0, loss = 0, gateway = 0, without_gateway = 0;
};
LineFigures line_figures(const core::AccPingInfo& info);

// The tips of a game's area: the global list, then each named set of the
// game (the first set of that name) in the area's order.
std::vector<model::TipInfo> compose_tips(const std::vector<model::TipInfo>& global,
                                         const model::GameInfo& game,
                                         const model::AreaGameInfo& area);

// The rows of the tip panel for n tips: tip indices, kKeFuUnit and
// kSwitchUnit for the two further units.
inline constexpr int kKeFuUnit = -1;
inline constexpr int kSwitchUnit = -2;
std::vector<std::vector<int>> tip_rows(int n);

// The card image description of a file.
std::string card_image_desc(const std::string& path);

// One clickable tip unit: icon, text and a button over both.
class CAccFramentTipUnitUI : public uikit::CContainerUI, public uikit::INotifyUI {
public:
    ~CAccFramentTipUnitUI() override;
    std::string GetClass() const override { return "CAccFramentTipUnitUI"; }
    void init(MainWnd* owner, uikit::CPaintManagerUI* pm, std::string normal_image,
              std::string hover_image, const std::string& text, std::function<void()> action);
    void DoEvent(uikit::TEventUI& event) override;
    void Notify(uikit::TNotifyUI& msg) override;
    const std::string& text() const { return text_; }

private:
    MainWnd* owner_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
    std::string normal_image_, hover_image_, text_;
    std::function<void()> action_;
    uikit::CControlUI* unit_img_ = nullptr;
    uikit::CControlUI* unit_txt_ = nullptr;
    uikit::CControlUI* front_btn_ = nullptr;
};

class AccFrament : public uikit::CVerticalLayoutUI,
                   public uikit::INotifyUI,
                   public uikit::IMessageFilterUI {
public:
    ~AccFrament() override;
    std::string GetClass() const override { return "AccFrament"; }

    // Builds the page, starts the icons and the elapsed-time timer.
    void init(MainWnd* owner, uikit::CPaintManagerUI* pm);
    // Resets the page for a game and builds its tip row; area may be null.
    void add_tip_units(const model::GameInfo* game, const model::AreaGameInfo* area);
    void load_game_image(bool use_default);
    void Notify(uikit::TNotifyUI& msg) override;
    std::int64_t MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                                bool& bHandled) override;

    // Starts the game's program ("" or the error); the platform launcher by
    // default.
    std::function<std::string(const std::string& start_text)> launch;

private:
    void set_delay_label(uikit::CControlUI* label, std::int64_t value, bool with_unit);
    void show_ping_info(const core::AccPingInfo& info);
    void start_game();
    uikit::CControlUI* find(const char* name);
    core::AccGameMgr& acc_mgr() const;

    MainWnd* owner_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
    const model::GameInfo* game_ = nullptr;
    const model::AreaGameInfo* area_ = nullptr;
    uikit::CControlUI *game_img_panel_ = nullptr, *game_name_ = nullptr, *acc_last_time_ = nullptr,
                      *start_game_btn_ = nullptr, *start_game_set_btn_ = nullptr,
                      *stop_acc_btn_ = nullptr, *entry_node_delay_time_ = nullptr,
                      *global_delay_time_ = nullptr, *lost_persent_ = nullptr,
                      *route_delay_ = nullptr, *global_not_route_delay_ = nullptr,
                      *area_btn_ = nullptr, *node_btn_ = nullptr, *mode_btn_ = nullptr;
    uikit::CContainerUI* tip_panle_ = nullptr;
};
