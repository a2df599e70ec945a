// render_wnd: draws a window of the skin, with given content, into a PNG
// file without a display.
//
//   render_wnd --skin skin.zip --window TipWnd --out tip.png [--dpi 144]
//              [--text T] [--ok T] [--cancel T] [--no-ok] [--no-cancel] [--option]
//              [--version V] [--set control.attribute=value ...]
//
// TipWnd and AboutWnd are built by their own classes (--text ... and
// --version give their content); a page of the main window (AccFrament,
// ShouYeFrament, YouXiFrament, YouXiExFrament, BaoZangFrament) is built into
// its place in the main window, in the main window's fonts, size and scale,
// and the picture is that window; any other name builds "<Name>/<Name>.xml".
// The archive's password is the setting skin_password. Exit status 0 when
// the picture was written, 3 when it was written but the layout had errors
// (listed on stderr: a broken layout, an unknown control or attribute, a
// text that does not show whole in its control; for a page, a text of the
// page), 1 when nothing was written, 2 for a wrong command line (refused
// before anything is drawn; --help prints the usage).
#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "uikit/ui_builder.h"
#include "uikit/ui_container.h"
#include "uikit/ui_resource.h"
#include "uikit/ui_window.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/program_config.h"
#include "utilities/util/tool_command_line.h"
#include "vestorila/ui/anim_controls.h"
#include "vestorila/ui/tip_wnd.h"
#include "vestorila/ui/wnd_globals.h"

namespace {

class LayoutWnd : public WndDPI {
public:
    explicit LayoutWnd(std::string cls) : cls_(std::move(cls)) {}
    std::string GetWindowClassName() const override { return cls_; }
    std::string GetSkinFile() const override { return cls_ + "/" + cls_ + ".xml"; }
    void InitWindow() override { m_pm.SetDPI(dpi_global); }

private:
    std::string cls_;
};

// A page of the main window: its layout, and the host it is shown in there
// (with the host it takes the place of); the pages of the second host come
// with the back button's row above them.
struct Page {
    const char* name;
    const char* layout;
    bool second_host;
};
constexpr Page kPages[] = {
    {"AccFrament", "AccFrament/AccFrament.xml", true},
    {"YouXiExFrament", "MainWnd/ex_frament.xml", true},
    {"ShouYeFrament", "MainWnd/shouye_frament.xml", false},
    {"YouXiFrament", "MainWnd/youxi_frament.xml", false},
    {"BaoZangFrament", "MainWnd/baozang_frament.xml", false},
};

// The main window's layout with one page built into its host, as the main
// window shows it.
class PageWnd : public WndDPI {
public:
    explicit PageWnd(const Page& page) : page_(page) {}
    std::string GetWindowClassName() const override { return "MainWnd"; }
    std::string GetSkinFile() const override { return "MainWnd/MainWnd.xml"; }
    void InitWindow() override {
        m_pm.SetDPI(dpi_global);
        const char* host_name =
            page_.second_host ? "main_wnd_right_bottom_ex" : "main_wnd_right_bottom";
        auto* host = dynamic_cast<uikit::CContainerUI*>(m_pm.FindControl(host_name));
        if (host == nullptr) {
            m_pm.AddError(std::string("MainWnd/MainWnd.xml: no page host ") + host_name);
            return;
        }
        if (uikit::CControlUI* other = m_pm.FindControl(
                page_.second_host ? "main_wnd_right_bottom" : "main_wnd_right_bottom_ex"))
            other->SetVisible(false);
        host->SetVisible(true);
        if (uikit::CControlUI* back = m_pm.FindControl("close_ex_back_btn");
            back != nullptr && page_.second_host) {
            back->SetVisible(true);
            if (back->GetParent() != nullptr)
                back->GetParent()->SetVisible(true);
        }
        content_ = new uikit::CVerticalLayoutUI();
        host->Add(content_);
        uikit::CDialogBuilder builder;
        builder.Create(page_.layout, nullptr, &m_pm, content_);
    }
    // The page's own controls (null when its host is missing).
    uikit::CControlUI* content() const { return content_; }

private:
    const Page& page_;
    uikit::CControlUI* content_ = nullptr;
};

std::u16string arg_text(const std::string& text) {
    try {
        return util::ansi_to_wide(text);
    } catch (const std::exception&) {
        return std::u16string(text.begin(), text.end());
    }
}

}  // namespace

int main(int argc, char** argv) {
    util::ToolCommandLine line(
        "render_wnd",
        "usage: render_wnd --skin ARCHIVE --window NAME --out FILE.png [--dpi N] [--text T] "
        "[--ok T] [--cancel T] [--no-ok] [--no-cancel] [--option] [--version V] "
        "[--set control.attribute=value]...\n"
        "  draws a window of the skin, or a page of the main window in its place there,\n"
        "  into a PNG file; exit 3 when a layout error or a text that does not show\n"
        "  whole was found",
        {{"--skin", true},
         {"--window", true},
         {"--out", true},
         {"--dpi", true},
         {"--text", true},
         {"--ok", true},
         {"--cancel", true},
         {"--version", true},
         {"--set", true},
         {"--no-ok", false},
         {"--no-cancel", false},
         {"--option", false}});
    if (const int status = line.parse(argc, argv); status >= 0)
        return status;
    if (!line.operands().empty())
        return line.refuse("unexpected argument " + line.operands()[0]);
    const std::string skin = line.value("--skin"), window = line.value("--window"),
                      out = line.value("--out"), text = line.value("--text"),
                      ok = line.value("--ok", "确定"), cancel = line.value("--cancel", "取消"),
                      version = line.value("--version");
    const bool show_ok = !line.given("--no-ok"), show_cancel = !line.given("--no-cancel"),
               show_option = line.given("--option");
    const std::vector<std::string> sets = line.values("--set");
    const int dpi = std::atoi(line.value("--dpi", "96").c_str());
    if (dpi < 48 || dpi > 480)
        return line.refuse("--dpi takes a number from 48 to 480");
    if (skin.empty() || window.empty() || out.empty())
        return line.refuse("--skin, --window and --out are needed");

    uikit::MessageLoop::instance().BindToCurrentThread();
    std::string password = util::program_setting("skin_password").value_or("");
    if (!uikit::CPaintManagerUI::SetResourceZip(skin, true, password)) {
        std::fprintf(stderr, "render_wnd: %s\n",
                     uikit::Resources::instance().archive().error().c_str());
        // The window is still drawn with what can be built (nothing).
    }
    dpi_global = dpi;
    // The program's animated controls, as the program registers them, so
    // that layouts holding them draw (standing still).
    auto* factory = uikit::CControlFactory::GetInstance();
    factory->RegistControl("CRotatingImageUI", [] { return new CRotatingImageUI; });
    factory->RegistControl("CNumProgressUI", [] { return new CNumProgressUI; });
    factory->RegistControl("CImgPlayUI", [] { return new CImgPlayUI; });
    factory->RegistControl("CAnimLayoutUI", [] { return new CAnimLayoutUI; });

    std::unique_ptr<uikit::WindowImplBase> wnd;
    const Page* page = nullptr;
    for (const Page& p : kPages)
        if (window == p.name)
            page = &p;
    if (page != nullptr) {
        wnd = std::make_unique<PageWnd>(*page);
    } else if (window == "TipWnd") {
        wnd = std::make_unique<TipWnd>(arg_text(text), arg_text(ok), arg_text(cancel), show_ok,
                                       show_cancel, show_option);
    } else if (window == "AboutWnd") {
        wnd = std::make_unique<AboutWnd>(version);
    } else {
        wnd = std::make_unique<LayoutWnd>(window);
    }
    if (wnd->Create(uikit::kNoWindow, window, uikit::WS_POPUP, uikit::WS_EX_TOOLWINDOW) ==
        uikit::kNoWindow) {
        std::fprintf(stderr, "render_wnd: the window cannot be created\n");
        return 1;
    }
    uikit::CPaintManagerUI* pm = wnd->GetPaintManager();
    int status = 0;
    for (const std::string& s : sets) {
        std::size_t dot = s.find('.'), eq = s.find('=');
        if (dot == std::string::npos || eq == std::string::npos || eq < dot) {
            std::fprintf(stderr, "render_wnd: --set %s: expected control.attribute=value\n",
                         s.c_str());
            return 2;
        }
        uikit::CControlUI* c = pm->FindControl(s.substr(0, dot));
        if (c == nullptr) {
            std::fprintf(stderr, "render_wnd: no control named %s\n", s.substr(0, dot).c_str());
            status = 3;
            continue;
        }
        uikit::UnknownAttributeCollector unknown;
        c->SetAttribute(s.substr(dot + 1, eq - dot - 1), s.substr(eq + 1));
        for (const std::string& name : unknown.names()) {
            std::fprintf(stderr, "render_wnd: unknown attribute %s of %s\n", name.c_str(),
                         s.substr(0, dot).c_str());
            status = 3;
        }
    }
    for (const std::string& e : pm->GetErrors()) {
        std::fprintf(stderr, "render_wnd: %s\n", e.c_str());
        status = 3;
    }
    // A page's texts are judged, not the frame's around it.
    uikit::CControlUI* judged =
        page != nullptr ? static_cast<PageWnd*>(wnd.get())->content() : nullptr;
    if (page != nullptr && judged == nullptr)
        status = 3;
    for (const std::string& e : pm->TextOverflows(judged)) {
        std::fprintf(stderr, "render_wnd: %s\n", e.c_str());
        status = 3;
    }
    cairo_surface_t* surface = pm->RenderToSurface();
    cairo_status_t st = cairo_surface_write_to_png(surface, out.c_str());
    cairo_surface_destroy(surface);
    wnd->DestroyWindow();
    if (st != CAIRO_STATUS_SUCCESS) {
        std::fprintf(stderr, "render_wnd: %s cannot be written: %s\n", out.c_str(),
                     cairo_status_to_string(st));
        return 1;
    }
    return status;
}
