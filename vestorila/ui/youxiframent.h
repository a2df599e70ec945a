// The games page: the catalogue in four tabs (popular, foreign servers,
// domestic servers, download), each a scrolling list of game cards, four to a
// row, that fills on its first selection and grows by a row whenever it is
// scrolled near its end.
#pragma once

#include <array>
#include <cstddef>
#include <vector>

#include "uikit/ui_container.h"
#include "utilities/model/game_info.h"
#include "vestorila/ui/page_services.h"

class MainWnd;

class YouXiFrament : public uikit::CVerticalLayoutUI, public uikit::INotifyUI {
public:
    ~YouXiFrament() override;
    std::string GetClass() const override { return "YouXiFrament"; }

    // Builds "MainWnd/youxi_frament.xml" into the page, copies the lists and
    // selects the popular tab.
    void init(MainWnd* owner, uikit::CPaintManagerUI* pm);
    void init(PageServices services, uikit::CPaintManagerUI* pm);
    void Notify(uikit::TNotifyUI& msg) override;

    void select_tab(uikit::CControlUI* button);

    struct Tab {
        uikit::CControlUI* button = nullptr;
        uikit::CContainerUI* container = nullptr;
        std::vector<const model::GameInfo*> games;
        std::size_t next = 0;
    };
    const Tab& tab(int i) const { return tabs_[static_cast<std::size_t>(i)]; }

protected:
    void add_rows(Tab& t, int rows);

    MainWnd* owner_ = nullptr;
    uikit::CPaintManagerUI* pm_ = nullptr;
    PageServices s_;
    std::array<Tab, kGameTabs> tabs_;
};
