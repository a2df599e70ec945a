// The node choice window: the game's areas in a grid, the relay nodes of the
// selected area measured by a ping run, the mode panel and the recently used
// nodes. A choice goes to the main window's start of the acceleration.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "uikit/ui_container.h"
#include "utilities/acc/ping_entry.h"
#include "utilities/model/game_info.h"
#include "utilities/model/node_record.h"
#include "utilities/model/server_file.h"
#include "vestorila/ui/node_choice.h"
#include "vestorila/ui/wnd_dpi.h"

// The ping run's result, posted to the window.
inline constexpr std::uint32_t WM_PING_DONE = 9125;

// What travels with one ping run; owned by the thread while it runs, then by
// the message (freed with it when the window is gone).
struct NodePingJob : uikit::MessagePayload {
    std::vector<acc::ping_entry> probes;
    acc::map_ret_best_line_server best;
};

class NodeChooseWnd;

class CNodeItemUI : public uikit::CContainerUI, public uikit::INotifyUI {
public:
    ~CNodeItemUI() override;
    std::string GetClass() const override { return "CNodeItemUI"; }
    void init(NodeChooseWnd* wnd, const model::ServerInfo& server, int index,
              const std::string& name, std::int32_t entry, std::int32_t global, std::int32_t loss,
              std::int32_t load);
    void Notify(uikit::TNotifyUI& msg) override;
    uikit::CControlUI* front_btn() const { return front_btn_; }
    const model::ServerInfo& server() const { return server_; }

private:
    NodeChooseWnd* wnd_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
    int index_ = -1;
    model::ServerInfo server_;
    uikit::CControlUI* front_btn_ = nullptr;
};

// The floating mode panel: four options, at least one kept selected.
class CGameModePanelUI : public uikit::CContainerUI,
                         public uikit::INotifyUI,
                         public uikit::IMessageFilterUI {
public:
    CGameModePanelUI(uikit::Rect anchor, NodeChooseWnd* wnd) : anchor_(anchor), wnd_(wnd) {}
    ~CGameModePanelUI() override;
    std::string GetClass() const override { return "CGameModePanelUI"; }
    void DoInit() override;
    void set_modes(std::int32_t allowed, std::int32_t selected);
    void Notify(uikit::TNotifyUI& msg) override;
    std::int64_t MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                                bool& bHandled) override;

private:
    uikit::Rect anchor_;
    NodeChooseWnd* wnd_;
    std::int32_t selected_modes_ = 0;
    uikit::COptionUI* options_[4] = {};
    bool setting_ = false;
};

// The floating list of the area's recently used nodes.
class CNodeRecordPanelUI : public uikit::CContainerUI,
                           public uikit::INotifyUI,
                           public uikit::IMessageFilterUI {
public:
    CNodeRecordPanelUI(uikit::Rect anchor, NodeChooseWnd* wnd, std::int32_t area_game_id)
        : anchor_(anchor), wnd_(wnd), area_game_id_(area_game_id) {}
    ~CNodeRecordPanelUI() override;
    std::string GetClass() const override { return "CNodeRecordPanelUI"; }
    void DoInit() override;
    void Notify(uikit::TNotifyUI& msg) override;
    std::int64_t MessageHandler(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                                bool& bHandled) override;

private:
    uikit::Rect anchor_;
    NodeChooseWnd* wnd_;
    std::int32_t area_game_id_;
    std::vector<uikit::CControlUI*> buttons_;
    std::vector<model::NodeRecord> records_;
};

// What the window works with; defaults are the process's.
struct NodeChooseServices {
    // The chosen start: node none and mode none let the engine choose.
    std::function<void(const model::GameInfo& game, std::optional<model::ServerInfo> node,
                       std::optional<std::int32_t> mode, const std::string& area)>
        start;
    std::function<std::string(std::int32_t game_id)> saved_area;
    std::function<std::vector<model::NodeRecord>(std::int32_t area_game_id)> node_records;
    std::function<const model::ServerFileInfo&()> server_file;
    // The probing of a ping run, on the run's thread.
    std::function<int(std::vector<acc::ping_entry>&, acc::map_ret_best_line_server&)> ping;
    std::function<void(uikit::WindowHandle owner, const std::u16string& text)> tip;

    static NodeChooseServices from_managers();
};

class NodeChooseWnd : public WndDPI {
public:
    NodeChooseWnd(const model::GameInfo* game, int start_tab,
                  NodeChooseServices services = NodeChooseServices::from_managers());
    ~NodeChooseWnd() override;

    std::string GetWindowClassName() const override { return "NodeChooseWnd"; }
    std::string GetSkinFile() const override { return "NodeChooseWnd/NodeChooseWnd.xml"; }
    void InitWindow() override;
    void Notify(uikit::TNotifyUI& msg) override;
    std::int64_t HandleCustomMessage(std::uint32_t uMsg, std::int64_t wParam, std::int64_t lParam,
                                     bool& bHandled) override;

    void show_area_panel();
    void show_node_panel();
    void show_mode_panel();
    void StartPing();
    void start_with_choice(bool use_selected_row, std::optional<model::ServerInfo> node);
    void select_row(int index);

    int selected_area_index() const { return selected_area_index_; }
    int selected_node_index() const { return selected_node_index_; }
    std::int32_t selected_mode = 0;
    const model::AreaGameInfo* selected_area() const;
    bool ping_running() const;
    uikit::WindowHandle handle() const { return GetHWND(); }
    std::vector<model::NodeRecord> node_records(std::int32_t area_game_id) const;
    const std::vector<CNodeItemUI*>& rows() const { return rows_; }

private:
    void on_area_item_click(int index);
    void select_area_item(int index);
    void on_ping_done(std::unique_ptr<NodePingJob> job);
    uikit::CControlUI* ctl(const char* name);

    const model::GameInfo* game_;
    int start_tab_;
    NodeChooseServices s_;
    int selected_area_index_ = -1;
    int selected_node_index_ = -1;
    std::thread ping_thread_;
    std::shared_ptr<std::atomic<bool>> ping_done_;
    std::vector<acc::ping_entry> ping_entries_;
    std::vector<model::ServerInfo> node_servers_;
    std::vector<uikit::CControlUI*> area_items_;
    std::vector<CNodeItemUI*> rows_;
    CNodeRecordPanelUI* record_panel_ = nullptr;
    CGameModePanelUI* mode_panel_ = nullptr;
    uikit::CContainerUI *wnd_panel_ = nullptr, *node_list_ = nullptr, *area_list_ = nullptr;
    uikit::CControlUI *node_panel_ = nullptr, *area_panel_ = nullptr, *wait_ping_panel_ = nullptr,
                      *area_name_ = nullptr, *node_btn_ = nullptr, *area_btn_ = nullptr,
                      *mode_select_btn_ = nullptr;
};
