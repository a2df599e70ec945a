// The render command: any window of the skin, with given content, drawn to a
// PNG without a display; legible Chinese text; clear errors for a broken skin.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <cairo.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tests/ui/ui_test_support.h"

namespace {

// Runs render_wnd with the arguments; the exit status.
int render(const std::vector<std::string>& args, std::string* err = nullptr) {
    std::string cmd = std::string(UI_BIN_DIR) + "/render_wnd";
    for (const std::string& a : args)
        cmd += " '" + a + "'";
    std::string errfile = uitest::temp_dir() + "/render.err";
    cmd += " 2>" + errfile;
    int st = std::system(cmd.c_str());
    if (err != nullptr) {
        FILE* f = std::fopen(errfile.c_str(), "r");
        err->clear();
        char buf[512];
        while (f != nullptr && std::fgets(buf, sizeof buf, f) != nullptr)
            *err += buf;
        if (f != nullptr)
            std::fclose(f);
    }
    return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

std::string program_skin() {
    // render_wnd reads the archive's password from the setting.
    setenv("VESTORILA_SKIN_PASSWORD", uitest::kPassword, 1);
    std::string path = uitest::temp_dir() + "/render-skin.zip";
    std::string error;
    EXPECT_TRUE(
        uikit::pack_skin_folders({UI_SKIN_DIR, UI_SKIN_ART_DIR}, path, uitest::kPassword, &error))
        << error;
    return path;
}

// Pixels in the rectangle whose brightness differs from the corner's by a
// lot: text strokes.
int ink(cairo_surface_t* s, int x0, int y0, int x1, int y1) {
    cairo_surface_flush(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    int stride = cairo_image_surface_get_stride(s);
    auto lum = [&](int x, int y) {
        auto v = *reinterpret_cast<const std::uint32_t*>(d + y * stride + x * 4);
        return int(((v >> 16) & 0xFF) + ((v >> 8) & 0xFF) + (v & 0xFF)) / 3;
    };
    int bg = lum(x0, y0), n = 0;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x)
            n += std::abs(lum(x, y) - bg) > 80;
    }
    return n;
}

TEST(RenderWndTest, TipAndAboutRenderWithLegibleChineseAtTwoDpis) {
    std::string skin = program_skin();
    for (int dpi : {96, 144}) {
        SCOPED_TRACE(dpi);
        std::string tip = uitest::temp_dir() + "/tip" + std::to_string(dpi) + ".png";
        std::string err;
        ASSERT_EQ(render({"--skin", skin, "--window", "TipWnd", "--out", tip, "--dpi",
                          std::to_string(dpi), "--text", "启动程序失败！", "--no-cancel"},
                         &err),
                  0)
            << err;
        cairo_surface_t* s = cairo_image_surface_create_from_png(tip.c_str());
        ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
        EXPECT_EQ(cairo_image_surface_get_width(s), 420 * dpi / 96);
        EXPECT_EQ(cairo_image_surface_get_height(s), 230 * dpi / 96);
        // The text band holds strokes; an empty band of the same size none.
        int k = dpi * 100 / 96;
        EXPECT_GT(ink(s, 40 * k / 100, 60 * k / 100, 380 * k / 100, 130 * k / 100), 150);
        cairo_surface_destroy(s);

        std::string about = uitest::temp_dir() + "/about" + std::to_string(dpi) + ".png";
        ASSERT_EQ(render({"--skin", skin, "--window", "AboutWnd", "--out", about, "--dpi",
                          std::to_string(dpi), "--version", "2.3.1"},
                         &err),
                  0)
            << err;
    }
}

// A long message grows the tip until all of it shows (render_wnd reports a
// text that does not fit, exit 3): the group failure of a user whose name
// has 31 characters and an address of 132 characters (on one line: the
// screen holds it).
TEST(RenderWndTest, LongTipsShowAllOfTheirText) {
    std::string skin = program_skin();
    const std::string name(31, 'n');
    const std::string texts[] = {
        "加速失败：当前用户 " + name +
            " 不在 vestorila 组中。请让管理员执行 sudo usermod -aG "
            "vestorila " +
            name + "，然后重新登录。",
        "无法打开链接，请在浏览器中打开以下地址：\nhttps://pay.example.com/recharge/center/order/"
        "confirm?channel=desktop&product=vip_month&coupon=AB12CD34EF56&ref=client_tip_long_1234",
    };
    for (int dpi : {96, 144}) {
        for (const std::string& text : texts) {
            SCOPED_TRACE(std::to_string(dpi) + " " + text);
            std::string out = uitest::temp_dir() + "/long" + std::to_string(dpi) + "-" +
                              std::to_string(&text - texts) + ".png";
            std::string err;
            ASSERT_EQ(render({"--skin", skin, "--window", "TipWnd", "--out", out, "--dpi",
                              std::to_string(dpi), "--text", text, "--no-cancel"},
                             &err),
                      0)
                << err;
            cairo_surface_t* s = cairo_image_surface_create_from_png(out.c_str());
            ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
            // Grown: taller, or wider (an address that the screen holds on
            // one line).
            EXPECT_TRUE(cairo_image_surface_get_height(s) > 230 * dpi / 96 ||
                        cairo_image_surface_get_width(s) > 420 * dpi / 96);
            // Not past the 1920 x 1080 screen render_wnd assumes.
            EXPECT_LE(cairo_image_surface_get_height(s), 1080);
            EXPECT_LE(cairo_image_surface_get_width(s), 1920);
            cairo_surface_destroy(s);
        }
    }
    // A text too long for its control is a layout error.
    std::string out = uitest::temp_dir() + "/overflow.png";
    std::string err;
    EXPECT_EQ(render({"--skin", skin, "--window", "TipWnd", "--out", out, "--set",
                      "ok_btn.text=一个远远放不进按钮的文字"},
                     &err),
              3);
    EXPECT_NE(err.find("the text of ok_btn does not fit"), std::string::npos) << err;
}

// A page of the main window is drawn in its place there: the main window's
// size, scale and fonts around it, so that exit 3 speaks of the page as the
// user sees it (drawn alone in a bare frame of 400 x 300, the acceleration
// page's figure labels 入口延迟, 全程延迟 and 丢包率 were cut at 144 DPI).
TEST(RenderWndTest, PagesAreDrawnInTheirPlaceInTheMainWindow) {
    std::string skin = program_skin();
    for (const char* page :
         {"AccFrament", "ShouYeFrament", "YouXiFrament", "YouXiExFrament", "BaoZangFrament"}) {
        for (int dpi : {96, 144}) {
            SCOPED_TRACE(std::string(page) + " " + std::to_string(dpi));
            std::string out = uitest::temp_dir() + "/" + page + std::to_string(dpi) + ".png";
            std::string err;
            ASSERT_EQ(render({"--skin", skin, "--window", page, "--out", out, "--dpi",
                              std::to_string(dpi)},
                             &err),
                      0)
                << err;
            cairo_surface_t* s = cairo_image_surface_create_from_png(out.c_str());
            ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
            EXPECT_EQ(cairo_image_surface_get_width(s), 1000 * dpi / 96);
            EXPECT_EQ(cairo_image_surface_get_height(s), 640 * dpi / 96);
            cairo_surface_destroy(s);
        }
    }
    // The figure labels are the page's: one too long for its place is
    // reported, and only the page's texts are judged.
    std::string out = uitest::temp_dir() + "/acc-overflow.png";
    std::string err;
    EXPECT_EQ(render({"--skin", skin, "--window", "AccFrament", "--out", out, "--dpi", "144",
                      "--set", "lost_persent.text=一个远远放不进这里的数字"},
                     &err),
              3);
    EXPECT_NE(err.find("the text of lost_persent does not fit"), std::string::npos) << err;
    EXPECT_EQ(err.find("入口延迟"), std::string::npos) << err;
}

TEST(RenderWndTest, ContentIsSetOnNamedControlsAndBrokenSkinsAreReported) {
    std::string skin = program_skin();
    std::string out = uitest::temp_dir() + "/set.png";
    std::string err;
    EXPECT_EQ(render({"--skin", skin, "--window", "TipWnd", "--out", out, "--set",
                      "ok_btn.text=重试", "--set", "tip_info.textcolor=#FFFF0000"},
                     &err),
              0)
        << err;
    EXPECT_EQ(
        render({"--skin", skin, "--window", "TipWnd", "--out", out, "--set", "nope.text=x"}, &err),
        3);
    EXPECT_NE(err.find("no control named nope"), std::string::npos) << err;
    // A misspelt attribute shows too.
    EXPECT_EQ(render({"--skin", skin, "--window", "TipWnd", "--out", out, "--set", "ok_btn.txet=x"},
                     &err),
              3);
    EXPECT_NE(err.find("unknown attribute txet of ok_btn"), std::string::npos) << err;
    // A window whose layout is not in the archive: drawn empty, reported.
    EXPECT_EQ(render({"--skin", skin, "--window", "NoSuchWnd", "--out", out}, &err), 3);
    EXPECT_NE(err.find("NoSuchWnd/NoSuchWnd.xml"), std::string::npos) << err;
    // The wrong password.
    setenv("VESTORILA_SKIN_PASSWORD", "wrong", 1);
    EXPECT_EQ(render({"--skin", skin, "--window", "TipWnd", "--out", out}, &err), 3);
    EXPECT_NE(err.find("wrong password"), std::string::npos) << err;
    setenv("VESTORILA_SKIN_PASSWORD", uitest::kPassword, 1);
    EXPECT_EQ(render({"--window", "TipWnd"}, &err), 2);
}

}  // namespace
