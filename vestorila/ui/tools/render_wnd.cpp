// render_wnd: draws a window of the skin, with given content, into a PNG
// file without a display.
//
//   render_wnd --skin skin.zip --window TipWnd --out tip.png [--dpi 144]
//              [--text T] [--ok T] [--cancel T] [--no-ok] [--no-cancel] [--option]
//              [--version V] [--set control.attribute=value ...]
//
// TipWnd and AboutWnd are built by their own classes (--text ... and
// --version give their content); any other name builds "<Name>/<Name>.xml".
// The archive's password is the setting skin_password. Exit status 0 when
// the picture was written, 3 when it was written but the layout had errors
// (listed on stderr: a broken layout, an unknown control or attribute, a
// text that does not show whole in its control), 1 when nothing was written,
// 2 for a wrong command line.
#include <cairo.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "uikit/ui_resource.h"
#include "uikit/ui_window.h"
#include "utilities/util/code_convert.h"
#include "utilities/util/program_config.h"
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

std::u16string arg_text(const std::string& text) {
    try {
        return util::ansi_to_wide(text);
    } catch (const std::exception&) {
        return std::u16string(text.begin(), text.end());
    }
}

int usage() {
    std::fprintf(stderr,
                 "usage: render_wnd --skin ARCHIVE --window NAME --out FILE.png [--dpi N] "
                 "[--text T] [--ok T] [--cancel T] [--no-ok] [--no-cancel] [--option] "
                 "[--version V] [--set control.attribute=value]...\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    std::string skin, window, out, text, ok = "确定", cancel = "取消", version;
    bool show_ok = true, show_cancel = true, show_option = false;
    int dpi = 96;
    std::vector<std::string> sets;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        auto value = [&](std::string& into) {
            if (i + 1 >= argc)
                return false;
            into = argv[++i];
            return true;
        };
        std::string dpi_text, set;
        if (a == "--skin") {
            if (!value(skin))
                return usage();
        } else if (a == "--window") {
            if (!value(window))
                return usage();
        } else if (a == "--out") {
            if (!value(out))
                return usage();
        } else if (a == "--dpi") {
            if (!value(dpi_text))
                return usage();
            dpi = std::atoi(dpi_text.c_str());
            if (dpi < 48 || dpi > 480)
                return usage();
        } else if (a == "--text") {
            if (!value(text))
                return usage();
        } else if (a == "--ok") {
            if (!value(ok))
                return usage();
        } else if (a == "--cancel") {
            if (!value(cancel))
                return usage();
        } else if (a == "--version") {
            if (!value(version))
                return usage();
        } else if (a == "--set") {
            if (!value(set))
                return usage();
            sets.push_back(set);
        } else if (a == "--no-ok") {
            show_ok = false;
        } else if (a == "--no-cancel") {
            show_cancel = false;
        } else if (a == "--option") {
            show_option = true;
        } else {
            return usage();
        }
    }
    if (skin.empty() || window.empty() || out.empty())
        return usage();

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
    if (window == "TipWnd") {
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
    for (const std::string& e : pm->TextOverflows()) {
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
