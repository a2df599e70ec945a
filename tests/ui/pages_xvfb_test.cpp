// The main window's home, games and tools pages on an Xvfb display of the
// test's own. The process's managers come up through the program's own
// start-up steps over a catalogue written into the test's data folder; the
// installed-game watchers watch the test's HOME and XDG folders. Input goes
// through the X server (XTEST): clicks on the tabs and cards, the mouse wheel
// over the games list. Pictures of the pages at 96 and 144 DPI go to the
// build tree's test-artifacts/.
#include <cairo.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "nlohmann/json.hpp"
#include "tests/ui/ui_test_support.h"
#include "tests/ui/xvfb_support.h"
#include "uikit/gtk/ui_gtk.h"
#include "uikit/ui_container.h"
#include "utilities/util/data_file.h"
#include "utilities/util/program_config.h"
#include "vestorila/core/accgamemgr.h"
#include "vestorila/core/ad_mgr.h"
#include "vestorila/core/configfilemgr.h"
#include "vestorila/core/installed_game_mgr.h"
#include "vestorila/core/userdatastore.h"
#include "vestorila/core/window_post.h"
#include "vestorila/ui/baozangframent.h"
#include "vestorila/ui/game_card.h"
#include "vestorila/ui/main_wnd.h"
#include "vestorila/ui/main_wnd_poster.h"
#include "vestorila/ui/program_controls.h"
#include "vestorila/ui/shouyeframent.h"
#include "vestorila/ui/start_wnd.h"
#include "vestorila/ui/wnd_globals.h"
#include "vestorila/ui/youxiexframent.h"
#include "vestorila/ui/youxiframent.h"

// Last: Xlib defines names that the headers above use.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <gdk/gdkx.h>

using namespace uikit;
namespace fs = std::filesystem;

namespace {

constexpr const char* kKey = "pages-xvfb-test-data-key-27";
// Fourteen popular games: rows of 4, 4, 4 and 2 on the games page.
constexpr int kGames = 14;
constexpr int kSteamGame = 201;    // Steam application 730
constexpr int kWineGame = 202;     // the uninstall entry "Ember Saga"
constexpr int kSecondSteam = 203;  // Steam application 570

std::string data_home() {
    const char* d = getenv("XDG_DATA_HOME");
    return d != nullptr ? d : "";
}

std::string home() {
    const char* d = getenv("HOME");
    return d != nullptr ? d : "";
}

std::string artifacts() {
    const std::string dir = std::string(UI_BIN_DIR) + "/../test-artifacts";
    fs::create_directories(dir);
    return dir;
}

// The catalogue: game 201 installs through Steam (application 730), 202
// through a Wine prefix's uninstall entry, 203 through Steam (570); the others
// are not installed. Every game is popular; the odd ones are on foreign
// servers, the even ones on domestic servers.
nlohmann::json catalogue() {
    const char* names[] = {"Nova Frontier", "Ember Saga",   "Tidebreak",   "永劫无间",
                           "原神",          "Apex英雄",     "Dota 2",      "Valorant",
                           "Iron Harbor",   "Skyline Race", "Frost Realm", "Cinder Tactics",
                           "Lunar Drift",   "Quartz Arena"};
    nlohmann::json games = nlohmann::json::array();
    for (int i = 0; i < kGames; ++i) {
        const int id = 201 + i;
        nlohmann::json install = nlohmann::json::object();
        if (id == kSteamGame)
            install["stream_id"] = 730;
        if (id == kSecondSteam)
            install["stream_id"] = 570;
        if (id == kWineGame)
            install["reg_display_name"] = "Ember Saga";
        nlohmann::json area = {{"area_game_id", id * 100},
                               {"game_area", "Asia"},
                               {"acc_line_type", 1},
                               {"acc_mode", 28},
                               {"is_foreign_game", i % 2 == 0},
                               {"process_info", nlohmann::json::array()},
                               {"win_install_info", install}};
        games.push_back({{"game_id", id},
                         {"name", names[i]},
                         {"ex_name", ""},
                         {"letter_name", ""},
                         {"hot", 100 - i},
                         {"area_game_info", {area}}});
    }
    return {{"common_setting", {{"game_image_url", ""}}},
            {"global_process", nlohmann::json::array()},
            {"global_acc_tip", nlohmann::json::array()},
            {"mobile_game_info", games}};
}

// Writes a file beside its place and renames it there, as Wine and Steam
// save theirs.
void replace_file(const std::string& path, const std::string& text) {
    fs::create_directories(fs::path(path).parent_path());
    const std::string staging = home() + "/.staging";
    std::ofstream(staging, std::ios::binary) << text;
    fs::rename(staging, path);
}

std::string manifest(int appid, const std::string& name, const std::string& dir) {
    return "\"AppState\"\n{\n\t\"appid\"\t\t\"" + std::to_string(appid) + "\"\n\t\"name\"\t\t\"" +
           name + "\"\n\t\"installdir\"\t\t\"" + dir + "\"\n}\n";
}

// The process's managers through the program's own start-up steps, on an
// Xvfb display started here; the installed-game watchers run for the whole
// program.
class PagesEnvironment : public ::testing::Environment {
public:
    void SetUp() override {
        ASSERT_NO_FATAL_FAILURE(uitest::start_xvfb("1920x1200x24", &xvfb_));
        setenv("VESTORILA_DATA_FILE_KEY", kKey, 1);
        util::reload_program_settings();

        // The catalogue as the refreshed per-user copies of the data files.
        const std::string data = data_home() + "/ves_tor_ila/data";
        fs::create_directories(data);
        const nlohmann::json product = {{"account_url", ""},
                                        {"config_file_url", ""},
                                        {"config_file_info", nlohmann::json::array()}};
        const nlohmann::json server = {{"entrys", nlohmann::json::array()}};
        ASSERT_EQ(util::write_encrypted_file(data + "/product.qb", product.dump()), 0);
        ASSERT_EQ(util::write_encrypted_file(data + "/game.qb", catalogue().dump()), 0);
        ASSERT_EQ(util::write_encrypted_file(data + "/server.qb", server.dump()), 0);
        // A Wine prefix and Steam's folder as an installed Wine and Steam
        // leave them, with nothing of the catalogue installed yet.
        replace_file(home() + "/.wine/system.reg", "WINE REGISTRY Version 2\n#arch=win64\n");
        replace_file(home() + "/.wine/user.reg", "WINE REGISTRY Version 2\n#arch=win64\n");
        fs::create_directories(data_home() + "/Steam/steamapps");

        ASSERT_TRUE(GtkBackend::Init());
        core::set_window_poster(&poster_);
        std::string error;
        const std::string skin = uitest::temp_dir() + "/pages-xvfb-skin.zip";
        ASSERT_TRUE(
            pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, skin, uitest::kPassword, &error))
            << error;
        ASSERT_TRUE(CPaintManagerUI::SetResourceZip(skin, true, uitest::kPassword));
        register_program_controls();

        // No service: the refresh fails and the copies above are read.
        core::ConfigFileMgr::instance().set_downloader(nullptr);
        ManagerStartupSteps steps;
        steps.init_config();
        steps.load_user_data();
        steps.start_installed_game_watch();
        ASSERT_EQ(core::ConfigFileMgr::instance().game_config.mobile_game_info.size(),
                  static_cast<std::size_t>(kGames));
    }
    void TearDown() override {
        core::InstalledGameMgr::instance().stop_uninstall_reg_watch();
        core::set_window_poster(nullptr);
        uitest::end_child(xvfb_);
    }

private:
    pid_t xvfb_ = -1;
    KitWindowPoster poster_;
};

const auto* const kEnvironment = ::testing::AddGlobalTestEnvironment(new PagesEnvironment);

Display* x_display() {
    return GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
}

// Sets the X resource the desktop's font resolution comes from.
void set_screen_dpi(int dpi) {
    Display* dpy = x_display();
    const std::string text = "Xft.dpi:\t" + std::to_string(dpi) + "\n";
    XChangeProperty(dpy, DefaultRootWindow(dpy), XInternAtom(dpy, "RESOURCE_MANAGER", False),
                    XA_STRING, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(text.data()),
                    static_cast<int>(text.size()));
    XSync(dpy, False);
}

// Runs the interface loop until done() holds or the time is up; false then.
bool run_until(const std::function<bool()>& done, int seconds = 30) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    // A periodic wake, so the loop looks at done() while nothing happens.
    const guint wake = g_timeout_add(
        20, +[](gpointer) -> gboolean { return G_SOURCE_CONTINUE; }, nullptr);
    bool ok = false;
    MessageLoop::instance().RunUntil([&] {
        ok = done();
        return ok || std::chrono::steady_clock::now() > until;
    });
    g_source_remove(wake);
    return ok;
}

void settle(int ms) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    run_until([&] { return std::chrono::steady_clock::now() > until; }, 1 + ms / 1000);
}

std::vector<std::int32_t> ids(const std::vector<const model::GameInfo*>& games) {
    std::vector<std::int32_t> out;
    for (const model::GameInfo* g : games)
        out.push_back(g != nullptr ? g->game_id : -1);
    return out;
}

class PagesXvfbTest : public ::testing::Test {
protected:
    void TearDown() override {
        if (wnd_ && wnd_->IsAlive())
            wnd_->DestroyWindow();
        wnd_.reset();
        MessageLoop::instance().Reset();
        // Each case starts from an empty library, whatever ran before it.
        core::UserDataStore::instance().set_acc_game_list(std::vector<const model::GameInfo*>{});
    }

    // The main window as the program opens it, at the screen's DPI, with no
    // service, tray or engine behind it.
    MainWnd& open(int dpi = 96) {
        mapped_polls_ = 0;
        set_screen_dpi(dpi);
        dpi_global = GtkBackend::Get()->ScreenDpi();
        MainWndServices s = MainWndServices::from_managers();
        s.heart_beat = [](const std::string&, std::chrono::milliseconds, core::MsgCallback) {};
        s.md5_login = [](const std::string&, const std::string&, core::MsgCallback) {};
        s.make_tray = [](MainWnd&) -> std::unique_ptr<MainTray> { return nullptr; };
        s.end_engine = [] {};
        // No modal tip stands in the way of the input the cases send.
        s.tip = [](WindowHandle, const std::u16string&, const std::string&, const std::string&,
                   bool, bool*) { return 1; };
        wnd_ = std::make_unique<MainWnd>(std::move(s));
        EXPECT_NE(wnd_->Create(kNoWindow, "Vestorila", WS_VISIBLE, 0), kNoWindow);
        wnd_->CenterWindow();
        wnd_->ShowWindow(true, true);
        for (const auto& e : wnd_->GetPaintManager()->GetErrors())
            ADD_FAILURE() << e;
        EXPECT_TRUE(run_until([this] {
            GtkWidget* top = GtkBackend::Toplevel(wnd_.get());
            GdkWindow* gw = top != nullptr ? gtk_widget_get_window(top) : nullptr;
            return gw != nullptr && gdk_window_is_viewable(gw) && ++mapped_polls_ > 5;
        })) << "the main window never appeared";
        return *wnd_;
    }

    CControlUI* find(const std::string& name) { return wnd_->GetPaintManager()->FindControl(name); }

    // A point of a control in the screen's coordinates.
    void screen_point(CControlUI* c, int* x, int* y) {
        GtkWidget* top = GtkBackend::Toplevel(wnd_.get());
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        const int s = gtk_widget_get_scale_factor(top);
        const Point p = uitest::centre_of(c);
        *x = ox + p.x / s;
        *y = oy + p.y / s;
    }
    void x_move(CControlUI* c) {
        ASSERT_NE(c, nullptr);
        wnd_->GetPaintManager()->LayoutIfNeeded();
        int x = 0, y = 0;
        screen_point(c, &x, &y);
        XTestFakeMotionEvent(x_display(), -1, x, y, CurrentTime);
        XFlush(x_display());
        settle(150);
    }
    void x_click(CControlUI* c) {
        ASSERT_NO_FATAL_FAILURE(x_move(c));
        XTestFakeButtonEvent(x_display(), 1, True, CurrentTime);
        XTestFakeButtonEvent(x_display(), 1, False, CurrentTime);
        XFlush(x_display());
        settle(150);
    }
    void x_click(const std::string& name) {
        CControlUI* c = find(name);
        ASSERT_NE(c, nullptr) << name;
        x_click(c);
    }
    // One notch of the wheel, away from the user, over the control.
    void x_wheel_down(CControlUI* c) {
        ASSERT_NO_FATAL_FAILURE(x_move(c));
        XTestFakeButtonEvent(x_display(), 5, True, CurrentTime);
        XTestFakeButtonEvent(x_display(), 5, False, CurrentTime);
        XFlush(x_display());
        settle(100);
    }

    // The main window as it is on the screen, into test-artifacts/.
    void screenshot(const std::string& name) {
        wnd_->GetPaintManager()->LayoutIfNeeded();
        settle(400);
        GtkWidget* top = GtkBackend::Toplevel(wnd_.get());
        GdkWindow* gw = gtk_widget_get_window(top);
        int ox = 0, oy = 0;
        gdk_window_get_origin(gw, &ox, &oy);
        const int s = gtk_widget_get_scale_factor(top);
        const int w = gdk_window_get_width(gw) * s, h = gdk_window_get_height(gw) * s;
        EXPECT_EQ(w, 1000 * wnd_->GetPaintManager()->GetDPI() / 96);
        Display* dpy = x_display();
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), ox, oy, static_cast<unsigned>(w),
                                static_cast<unsigned>(h), AllPlanes, ZPixmap);
        ASSERT_NE(img, nullptr);
        cairo_surface_t* out = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
        unsigned char* data = cairo_image_surface_get_data(out);
        const int stride = cairo_image_surface_get_stride(out);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                reinterpret_cast<std::uint32_t*>(data + y * stride)[x] =
                    static_cast<std::uint32_t>(XGetPixel(img, x, y)) & 0xFFFFFF;
        cairo_surface_mark_dirty(out);
        const std::string path = artifacts() + "/" + name + ".png";
        EXPECT_EQ(cairo_surface_write_to_png(out, path.c_str()), CAIRO_STATUS_SUCCESS) << path;
        cairo_surface_destroy(out);
        XDestroyImage(img);
    }

    // The games bound to the home page's cards, -1 for the card without one.
    std::vector<std::int32_t> home_cards() {
        std::vector<std::int32_t> out;
        CContainerUI* c = wnd_->home_page()->container();
        for (int i = 0; i < c->GetCount(); ++i) {
            auto* card = dynamic_cast<CGameCardUnitUI*>(c->GetItemAt(i));
            out.push_back(card != nullptr && card->game() != nullptr ? card->game()->game_id : -1);
        }
        return out;
    }
    // Every card of the list (a row of cards, or a list of such rows) lies
    // wholly inside the list's width: none is cut off at the right.
    void expect_cards_inside(CContainerUI* list) {
        wnd_->GetPaintManager()->LayoutIfNeeded();
        const Rect& area = list->GetPos();
        auto check_row = [&](CContainerUI* row) {
            for (int i = 0; i < row->GetCount(); ++i) {
                const Rect& card = row->GetItemAt(i)->GetPos();
                EXPECT_GE(card.left, area.left) << "card " << i;
                EXPECT_LE(card.right, area.right) << "card " << i << " cut off";
            }
        };
        bool rows = false;
        for (int r = 0; r < list->GetCount(); ++r)
            if (auto* row = dynamic_cast<CHorizontalLayoutUI*>(list->GetItemAt(r))) {
                rows = true;
                check_row(row);
            }
        if (!rows)
            check_row(list);
    }
    // The typed text of a focused edit shows once, in the edit's light
    // colour: the kit paints none of it under the native editor (its own
    // picture of the edit's inside is plain), and on the screen no pixel
    // of the edit is darker than its dark background (the theme's dark
    // text), while some are light (the text).
    void expect_edit_text_once(CControlUI* edit) {
        wnd_->GetPaintManager()->LayoutIfNeeded();
        const Rect r = edit->GetPos();
        auto luma = [](std::uint32_t p) {
            return (((p >> 16) & 0xFF) * 3 + ((p >> 8) & 0xFF) * 6 + (p & 0xFF)) / 10;
        };
        const std::uint32_t bk = edit->GetBkColor() & 0xFFFFFF;
        cairo_surface_t* kit = wnd_->GetPaintManager()->RenderToSurface();
        ASSERT_NE(kit, nullptr);
        cairo_surface_flush(kit);
        const int stride = cairo_image_surface_get_stride(kit);
        const unsigned char* data = cairo_image_surface_get_data(kit);
        int painted = 0;
        for (int y = r.top + 3; y < r.bottom - 3; ++y)
            for (int x = r.left + 3; x < r.right - 3; ++x) {
                const std::uint32_t p =
                    reinterpret_cast<const std::uint32_t*>(data + y * stride)[x] & 0xFFFFFF;
                if (std::abs(static_cast<int>(luma(p)) - static_cast<int>(luma(bk))) > 40)
                    ++painted;
            }
        cairo_surface_destroy(kit);
        EXPECT_EQ(painted, 0) << "the kit paints the edit's text under the native editor";

        GtkWidget* top = GtkBackend::Toplevel(wnd_.get());
        int ox = 0, oy = 0;
        gdk_window_get_origin(gtk_widget_get_window(top), &ox, &oy);
        const int s = gtk_widget_get_scale_factor(top);
        Display* dpy = x_display();
        XImage* img = XGetImage(dpy, DefaultRootWindow(dpy), ox + r.left / s, oy + r.top / s,
                                static_cast<unsigned>(r.width() / s),
                                static_cast<unsigned>(r.height() / s), AllPlanes, ZPixmap);
        ASSERT_NE(img, nullptr);
        int dark = 0, light = 0;
        for (int y = 0; y < img->height; ++y)
            for (int x = 0; x < img->width; ++x) {
                const auto l = luma(static_cast<std::uint32_t>(XGetPixel(img, x, y)));
                if (l + 12 < luma(bk))
                    ++dark;
                if (l > 160)
                    ++light;
            }
        XDestroyImage(img);
        EXPECT_EQ(dark, 0) << "dark text on the dark edit";
        EXPECT_GT(light, 10) << "no light text in the edit";
    }
    bool library_holds(std::int32_t id) {
        const auto lib = ids(wnd_->home_page()->my_games);
        return std::find(lib.begin(), lib.end(), id) != lib.end();
    }
    const model::GameInfo* catalogue_game(std::int32_t id) {
        for (const auto& g : core::ConfigFileMgr::instance().game_config.mobile_game_info)
            if (g.game_id == id)
                return &g;
        return nullptr;
    }

    std::unique_ptr<MainWnd> wnd_;
    int mapped_polls_ = 0;
};

// A game installed while the client runs joins the home page: through
// Steam's manifest and a Wine prefix's uninstall entry, seen by the
// watchers. A game the user removed from the library stays out when the
// installed games change again, and comes back through "add installed
// games".
TEST_F(PagesXvfbTest, GamesInstalledWhileRunningJoinTheHomePage) {
    // The games installed here are uninstalled again at the end, however the
    // case ends: the other cases of the program open the window on a machine
    // with nothing installed (its start-up merge would add them).
    struct Uninstall {
        ~Uninstall() {
            const std::string steamapps = data_home() + "/Steam/steamapps";
            fs::remove(steamapps + "/appmanifest_730.acf");
            fs::remove(steamapps + "/appmanifest_570.acf");
            replace_file(home() + "/.wine/user.reg", "WINE REGISTRY Version 2\n#arch=win64\n");
            core::InstalledGameMgr::instance().update_installed_game();
            core::UserDataStore::instance().set_acc_game_list(
                std::vector<const model::GameInfo*>{});
        }
    } uninstall;
    MainWnd& wnd = open();
    ShouYeFrament* home_page = wnd.home_page();
    ASSERT_NE(home_page, nullptr);
    // The start-up scan finds nothing: the empty library.
    settle(500);
    EXPECT_TRUE(home_page->my_games.empty());
    EXPECT_TRUE(find("shouye_empty_panel")->IsVisible());
    EXPECT_EQ(find("user_game_txt")->GetText(), "我的游戏库(0)");

    const std::string steamapps = data_home() + "/Steam/steamapps";
    fs::create_directories(steamapps + "/common/Nova/bin");
    replace_file(steamapps + "/appmanifest_730.acf", manifest(730, "Nova Frontier", "Nova"));
    ASSERT_TRUE(run_until([&] { return library_holds(kSteamGame); }))
        << "the Steam game never reached the home page";
    EXPECT_EQ(home_cards(), (std::vector<std::int32_t>{kSteamGame, -1}));
    EXPECT_TRUE(find("shouye_container")->IsVisible());
    EXPECT_FALSE(find("shouye_empty_panel")->IsVisible());
    EXPECT_EQ(find("last_acc_game_title")->GetText(), "我的游戏");
    EXPECT_EQ(find("user_game_txt")->GetText(), "我的游戏库(1)");

    replace_file(home() + "/.wine/user.reg",
                 "WINE REGISTRY Version 2\n#arch=win64\n"
                 "[Software\\\\Microsoft\\\\Windows\\\\CurrentVersion\\\\Uninstall\\\\EmberSaga]"
                 "\n\"DisplayName\"=\"Ember Saga\"\n"
                 "\"InstallLocation\"=\"C:\\\\Games\\\\Ember\"\n");
    ASSERT_TRUE(run_until([&] { return library_holds(kWineGame); }))
        << "the Wine prefix's game never reached the home page";
    EXPECT_EQ(ids(home_page->my_games), (std::vector<std::int32_t>{kWineGame, kSteamGame}));
    EXPECT_EQ(home_cards(), (std::vector<std::int32_t>{kWineGame, kSteamGame, -1}));
    EXPECT_EQ(core::UserDataStore::instance().get_acc_game(),
              (std::vector<std::int32_t>{kWineGame, kSteamGame}));
    screenshot("pages-xvfb-home-installed-96");

    // The user removes the Steam game with its card's delete button, shown
    // while the pointer is over the card.
    CControlUI* steam_card = wnd.home_page()->container()->GetItemAt(1);
    ASSERT_NO_FATAL_FAILURE(x_move(steam_card));
    CControlUI* del =
        wnd.GetPaintManager()->FindSubControlByName(steam_card, "game_card_delete_btn");
    ASSERT_NE(del, nullptr);
    ASSERT_TRUE(run_until([&] { return del->IsVisible(); }, 5)) << "no delete button on hover";
    x_click(del);
    ASSERT_TRUE(run_until([&] { return !library_holds(kSteamGame); }, 10));
    EXPECT_TRUE(core::UserDataStore::instance().is_delete_game_record(kSteamGame));

    // Another game installed: the change adds it, not the removed one.
    replace_file(steamapps + "/appmanifest_570.acf", manifest(570, "Tidebreak", "Tide"));
    ASSERT_TRUE(run_until([&] { return library_holds(kSecondSteam); }));
    EXPECT_EQ(ids(home_page->my_games), (std::vector<std::int32_t>{kSecondSteam, kWineGame}));

    // "Add installed games": every installed game, in catalogue order, each
    // one put first. The catalogue as loaded holds the file's games last
    // first: 203, 202, 201 are added in that order.
    x_click("search_add_btn");
    ASSERT_TRUE(run_until([&] { return library_holds(kSteamGame); }))
        << "add installed games did not take the removed game back";
    EXPECT_EQ(ids(home_page->my_games),
              (std::vector<std::int32_t>{kSteamGame, kWineGame, kSecondSteam}));
    EXPECT_EQ(home_cards(), (std::vector<std::int32_t>{kSteamGame, kWineGame, kSecondSteam, -1}));
    EXPECT_FALSE(find("shouye_search_panel")->IsVisible());
    EXPECT_EQ(find("user_game_txt")->GetText(), "我的游戏库(3)");
}

// The games page by its tab, its list growing under the wheel, and its own
// tabs chosen by clicks.
TEST_F(PagesXvfbTest, GamesPageTabsAndTheWheelAddRows) {
    MainWnd& wnd = open();
    x_click("youxi_btn");
    ASSERT_EQ(wnd.cur_page(), 1);
    YouXiFrament* games = wnd.games_page();
    ASSERT_TRUE(games->IsVisible());
    EXPECT_FALSE(wnd.home_page()->IsVisible());
    CContainerUI* remen = games->tab(0).container;
    ASSERT_EQ(remen->GetCount(), 2);
    EXPECT_EQ(games->tab(0).next, 8u);
    // The first row holds the most popular games, in that order.
    auto* first_row = dynamic_cast<CContainerUI*>(remen->GetItemAt(0));
    ASSERT_NE(first_row, nullptr);
    ASSERT_EQ(first_row->GetCount(), 4);
    EXPECT_EQ(dynamic_cast<CGameCardUnitUI*>(first_row->GetItemAt(0))->game()->game_id, 201);
    EXPECT_EQ(dynamic_cast<CGameCardUnitUI*>(first_row->GetItemAt(3))->game()->game_id, 204);
    screenshot("pages-xvfb-games-96");

    // The wheel scrolls the list; near its end a row is added, then the
    // last one; the list then ends.
    for (int i = 0; i < 40 && remen->GetCount() < 3; ++i)
        x_wheel_down(remen);
    EXPECT_GT(remen->GetScrollPos().cy, 0);
    EXPECT_EQ(remen->GetCount(), 3);
    screenshot("pages-xvfb-games-scrolled-96");
    for (int i = 0; i < 60 && remen->GetCount() < 4; ++i)
        x_wheel_down(remen);
    EXPECT_EQ(remen->GetCount(), 4);
    EXPECT_EQ(games->tab(0).next, static_cast<std::size_t>(kGames));
    for (int i = 0; i < 10; ++i)
        x_wheel_down(remen);
    EXPECT_EQ(remen->GetCount(), 4);

    // The foreign-servers tab: its own list, two rows of its 7 games.
    x_click("waifu_btn");
    CContainerUI* waifu = games->tab(1).container;
    EXPECT_TRUE(waifu->IsVisible());
    EXPECT_FALSE(remen->IsVisible());
    EXPECT_EQ(waifu->GetCount(), 2);
    EXPECT_EQ(games->tab(1).next, 7u);
    EXPECT_EQ(dynamic_cast<CLabelUI*>(find("waifu_btn"))->GetTextColor(), 0xFFFFFFFFu);
    EXPECT_EQ(dynamic_cast<CLabelUI*>(find("remen_btn"))->GetTextColor(), 0xFF99A6B4u);
    // Back to the popular tab: as it was, nothing added.
    x_click("remen_btn");
    EXPECT_TRUE(remen->IsVisible());
    EXPECT_FALSE(waifu->IsVisible());
    EXPECT_EQ(remen->GetCount(), 4);
    EXPECT_EQ(waifu->GetCount(), 2);
}

// Writes a plain picture of one colour as a PNG file.
void write_picture(const std::string& path, double r, double g, double b) {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, 560, 132);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, r, g, b);
    cairo_paint(cr);
    cairo_destroy(cr);
    cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_destroy(s);
}

// The banner with two advertisements: the pointer over it shows its arrows,
// the arrows turn it both ways, leaving it hides them, and it turns by itself
// every five seconds.
TEST_F(PagesXvfbTest, BannerArrowsShowOnHoverAndTurnTheAdvertisements) {
    core::AdMgr& ads = core::AdMgr::instance();
    core::AdGroup group;
    group.ad_type = "game_acc_ad";
    const double colours[][3] = {{0.8, 0.2, 0.2}, {0.2, 0.3, 0.8}};
    for (int i = 0; i < 2; ++i) {
        core::AdUnit u;
        u.image_url = "https://ads.test/banner" + std::to_string(i) + ".png";
        u.url = "https://ads.test/" + std::to_string(i);
        u.action_type = 2;
        fs::create_directories(fs::path(ads.get_ad_img_path(u.image_url)).parent_path());
        write_picture(ads.get_ad_img_path(u.image_url), colours[i][0], colours[i][1],
                      colours[i][2]);
        group.ad_unit_list.push_back(u);
    }
    // A day other than the first of a month, which empties the folder.
    ads.update_ad({group}, 1'700'000'000);
    ASSERT_TRUE(ads.wait_checked(std::chrono::seconds(60)));

    MainWnd& wnd = open();
    ShouYeFrament* home_page = wnd.home_page();
    ASSERT_EQ(home_page->ad_units().size(), 2u);
    CControlUI* banner = find("ad_btn");
    CControlUI* left = find("ad_left_btn");
    CControlUI* right = find("ad_right_btn");
    EXPECT_EQ(banner->GetBkImage(), home_page->ad_units()[0].image_url);
    EXPECT_FALSE(left->IsVisible());

    x_move(banner);
    EXPECT_TRUE(left->IsVisible());
    EXPECT_TRUE(right->IsVisible());
    const std::size_t before = home_page->ad_index();
    x_click(right);
    EXPECT_EQ(home_page->ad_index(), (before + 1) % 2) << "the right arrow did not turn it";
    EXPECT_TRUE(right->IsVisible()) << "the arrows went while the pointer is on them";
    x_click(left);
    EXPECT_EQ(home_page->ad_index(), before) << "the left arrow did not turn it back";
    screenshot("pages-xvfb-home-banner-96");

    // Onto the library tile: the arrows go, the tile lights up until the
    // pointer moves on to the recharge tile, which lights up in turn.
    x_move(find("user_game_txt"));
    EXPECT_FALSE(left->IsVisible());
    EXPECT_FALSE(right->IsVisible());
    EXPECT_EQ(find("user_game_panel")->GetBkImage(), "MainWnd/user_game_bk_hot.png");
    x_move(find("vip_btn"));
    EXPECT_EQ(find("user_game_panel")->GetBkImage(), "MainWnd/user_game_bk.png");
    EXPECT_EQ(find("vip_panel")->GetBkImage(), "MainWnd/vip_bk_hot.png");
    x_move(find("last_acc_game_title"));
    EXPECT_EQ(find("vip_panel")->GetBkImage(), "MainWnd/vip_bk.png");

    // The carousel's own turn.
    const std::size_t shown = home_page->ad_index();
    EXPECT_TRUE(run_until([&] { return home_page->ad_index() != shown; }, 12));
    EXPECT_EQ(banner->GetBkImage(), home_page->ad_units()[home_page->ad_index()].image_url);

    // The empty library's button leads to the games page.
    x_click("click_add_btn");
    EXPECT_EQ(wnd.cur_page(), 1);
    EXPECT_TRUE(wnd.games_page()->IsVisible());
    EXPECT_FALSE(home_page->IsVisible());
}

// The extra games page: the whole library from the home page's tile, and
// the search results typed into the search box through the keyboard.
TEST_F(PagesXvfbTest, ExtraPageShowsTheLibraryAndTheSearchResults) {
    std::vector<const model::GameInfo*> library;
    for (int id : {206, 203, 210, 201, 212, 205})
        library.push_back(catalogue_game(id));
    core::UserDataStore::instance().set_acc_game_list(library);
    MainWnd& wnd = open();
    YouXiExFrament* extra = wnd.extra_page();
    ASSERT_NE(extra, nullptr);

    x_click("user_game_btn");
    ASSERT_TRUE(extra->IsVisible());
    EXPECT_EQ(extra->mode, 0);
    EXPECT_TRUE(extra->game_title()->IsVisible());
    EXPECT_EQ(extra->game_title()->GetText(), "我的游戏");
    EXPECT_FALSE(extra->tip_container()->IsVisible());
    CContainerUI* rows = extra->game_container();
    ASSERT_EQ(rows->GetCount(), 2);
    std::vector<std::int32_t> shown;
    for (int r = 0; r < rows->GetCount(); ++r) {
        auto* row = dynamic_cast<CContainerUI*>(rows->GetItemAt(r));
        ASSERT_NE(row, nullptr);
        for (int i = 0; i < row->GetCount(); ++i)
            shown.push_back(dynamic_cast<CGameCardUnitUI*>(row->GetItemAt(i))->game()->game_id);
    }
    EXPECT_EQ(shown, (std::vector<std::int32_t>{206, 203, 210, 201, 212, 205}));
    expect_cards_inside(rows);
    screenshot("pages-xvfb-library-96");

    // A search that finds nothing: the tip with the feedback button, no title.
    // The search box lies in the window's caption: the click puts the caret
    // in it instead of dragging the window.
    x_click("search_edit");
    EXPECT_EQ(wnd.GetPaintManager()->GetFocus(), find("search_edit"));
    Display* dpy = x_display();
    // The keyboard's focus to the window, as a window manager gives it.
    XSetInputFocus(dpy, GDK_WINDOW_XID(gtk_widget_get_window(GtkBackend::Toplevel(&wnd))),
                   RevertToParent, CurrentTime);
    XFlush(dpy);
    settle(100);
    auto type = [&](const char* keys) {
        for (const char* k = keys; *k != '\0'; ++k) {
            const char name[2] = {*k, '\0'};
            const KeyCode code = XKeysymToKeycode(dpy, XStringToKeysym(name));
            XTestFakeKeyEvent(dpy, code, True, CurrentTime);
            XTestFakeKeyEvent(dpy, code, False, CurrentTime);
            XFlush(dpy);
            settle(60);
        }
    };
    type("qqq");
    ASSERT_TRUE(run_until([&] { return extra->IsVisible() && extra->mode == 2; }, 10))
        << "the typed search never reached the extra page";
    EXPECT_TRUE(extra->tip_container()->IsVisible());
    EXPECT_FALSE(rows->IsVisible());
    EXPECT_FALSE(extra->game_title()->IsVisible());
    screenshot("pages-xvfb-search-empty-96");
    expect_edit_text_once(find("search_edit"));

    // Typed over with a part of a name: that game alone, a card of the
    // search form.
    for (int i = 0; i < 3; ++i) {
        const KeyCode back = XKeysymToKeycode(dpy, XK_BackSpace);
        XTestFakeKeyEvent(dpy, back, True, CurrentTime);
        XTestFakeKeyEvent(dpy, back, False, CurrentTime);
        XFlush(dpy);
        settle(60);
    }
    type("tideb");
    ASSERT_TRUE(run_until([&] { return rows->IsVisible() && rows->GetCount() == 1; }, 10));
    auto* row = dynamic_cast<CContainerUI*>(rows->GetItemAt(0));
    ASSERT_NE(row, nullptr);
    ASSERT_EQ(row->GetCount(), 1);
    EXPECT_EQ(dynamic_cast<CGameCardUnitUI*>(row->GetItemAt(0))->game()->game_id, kSecondSteam);
    EXPECT_FALSE(extra->tip_container()->IsVisible());
    EXPECT_EQ(extra->mode, 2);
}

// The three pages and the whole library as the user sees them, at 96 and
// 144 DPI, for a look.
TEST_F(PagesXvfbTest, PicturesOfThePagesAt96And144Dpi) {
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        // A library of five games: four cards.
        std::vector<const model::GameInfo*> library;
        for (int id : {204, 205, 206, 207, 208})
            library.push_back(catalogue_game(id));
        core::UserDataStore::instance().set_acc_game_list(library);
        MainWnd& wnd = open(dpi);
        ASSERT_EQ(wnd.GetPaintManager()->GetDPI(), dpi);
        EXPECT_EQ(home_cards(), (std::vector<std::int32_t>{204, 205, 206, 207}));
        const std::string suffix = "-" + std::to_string(dpi);
        expect_cards_inside(wnd.home_page()->container());
        screenshot("pages-xvfb-home" + suffix);
        x_click("youxi_btn");
        EXPECT_EQ(wnd.cur_page(), 1);
        expect_cards_inside(wnd.games_page()->tab(0).container);
        screenshot("pages-xvfb-games" + suffix);
        x_click("baozang_btn");
        EXPECT_EQ(wnd.cur_page(), 2);
        EXPECT_TRUE(wnd.tools_page()->IsVisible());
        screenshot("pages-xvfb-tools" + suffix);
        // The whole library on the extra page, from the home page's tile.
        x_click("shouye_btn");
        x_click("user_game_btn");
        ASSERT_TRUE(wnd.extra_page()->IsVisible());
        expect_cards_inside(wnd.extra_page()->game_container());
        screenshot("pages-xvfb-library" + suffix);
        TearDown();
    }
    core::UserDataStore::instance().set_acc_game_list(std::vector<const model::GameInfo*>{});
}

}  // namespace
