// Drawing on a cairo image surface: colours, borders, round corners,
// nine-slice pictures, fade; text measured and drawn without a display with
// the CJK fonts behind the faces the layouts name.
#include <fontconfig/fontconfig.h>
#include <gtest/gtest.h>
#include <pango/pangocairo.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "tests/ui/ui_test_support.h"

using namespace uikit;

namespace {

// A 12x12 picture: a 4-pixel red frame around a blue middle.
std::string frame_png() {
    cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 12, 12);
    cairo_t* cr = cairo_create(s);
    cairo_set_source_rgb(cr, 1, 0, 0);
    cairo_paint(cr);
    cairo_set_source_rgb(cr, 0, 0, 1);
    cairo_rectangle(cr, 4, 4, 4, 4);
    cairo_fill(cr);
    cairo_destroy(cr);
    std::string out;
    cairo_surface_write_to_png_stream(
        s,
        [](void* closure, const unsigned char* data, unsigned int len) {
            static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), len);
            return CAIRO_STATUS_SUCCESS;
        },
        &out);
    cairo_surface_destroy(s);
    return out;
}

const char* kScene = R"(<Window size="200,120">
  <VerticalLayout bkcolor="#FF102030">
    <HorizontalLayout height="60">
      <Control name="solid" width="50" bkcolor="#FF20C040"/>
      <Control name="round" width="50" bkcolor="#FFFFFFFF" borderround="20,20"/>
      <Control name="border" width="50" bkcolor="#FF000000" bordersize="4" bordercolor="#FFFFFF00"/>
      <Control name="half" width="50" bkcolor="#80FFFFFF"/>
    </HorizontalLayout>
    <HorizontalLayout height="60">
      <Control name="nine" width="100" bkimage="file='img/frame.png' corner='4,4,4,4'"/>
      <Control name="faded" width="50" bkimage="file='img/frame.png' fade='128'"/>
      <Control name="missing" width="50" bkimage="img/none.png" bkcolor="#FF808080"/>
    </HorizontalLayout>
  </VerticalLayout>
</Window>)";

class SceneWnd : public WindowImplBase {
public:
    std::string GetWindowClassName() const override { return "SceneWnd"; }
    std::string GetSkinFile() const override { return "Scene/Scene.xml"; }
    void InitWindow() override { m_pm.SetDPI(dpi); }
    int dpi = 96;
};

struct Pixel {
    int a, r, g, b;
};

Pixel pixel(cairo_surface_t* s, int x, int y) {
    cairo_surface_flush(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    auto v =
        *reinterpret_cast<const std::uint32_t*>(d + y * cairo_image_surface_get_stride(s) + x * 4);
    return {int(v >> 24), int((v >> 16) & 0xFF), int((v >> 8) & 0xFF), int(v & 0xFF)};
}

void expect_pixel(cairo_surface_t* s, int x, int y, Pixel want, int tol = 3) {
    Pixel p = pixel(s, x, y);
    EXPECT_NEAR(p.a, want.a, tol) << x << "," << y;
    EXPECT_NEAR(p.r, want.r, tol) << x << "," << y;
    EXPECT_NEAR(p.g, want.g, tol) << x << "," << y;
    EXPECT_NEAR(p.b, want.b, tol) << x << "," << y;
}

// Largest per-channel difference to the reference picture, or -1 when the
// sizes differ or it cannot be read. UI_UPDATE_REF=1 writes the reference.
int compare_with_reference(cairo_surface_t* s, const std::string& name) {
    std::string path = std::string(UI_REF_DIR) + "/" + name;
    if (std::getenv("UI_UPDATE_REF") != nullptr)
        cairo_surface_write_to_png(s, path.c_str());
    cairo_surface_t* ref = cairo_image_surface_create_from_png(path.c_str());
    if (cairo_surface_status(ref) != CAIRO_STATUS_SUCCESS ||
        cairo_image_surface_get_width(ref) != cairo_image_surface_get_width(s) ||
        cairo_image_surface_get_height(ref) != cairo_image_surface_get_height(s)) {
        cairo_surface_destroy(ref);
        return -1;
    }
    int worst = 0;
    for (int y = 0; y < cairo_image_surface_get_height(s); ++y) {
        for (int x = 0; x < cairo_image_surface_get_width(s); ++x) {
            Pixel a = pixel(s, x, y), b = pixel(ref, x, y);
            worst = std::max({worst, std::abs(a.a - b.a), std::abs(a.r - b.r), std::abs(a.g - b.g),
                              std::abs(a.b - b.b)});
        }
    }
    cairo_surface_destroy(ref);
    return worst;
}

class RenderTest : public uitest::HeadlessTest {
protected:
    void SetUp() override {
        HeadlessTest::SetUp();
        uitest::use_archive({{"Scene/Scene.xml", kScene}, {"img/frame.png", frame_png()}});
    }
};

TEST_F(RenderTest, ColoursBordersCornersNineSliceAndFade) {
    SceneWnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    cairo_surface_t* s = w.GetPaintManager()->RenderToSurface();
    expect_pixel(s, 25, 30, {255, 0x20, 0xC0, 0x40});      // solid
    expect_pixel(s, 75, 30, {255, 255, 255, 255});         // round: middle
    expect_pixel(s, 51, 1, {255, 0x10, 0x20, 0x30});       // round: cut corner
    expect_pixel(s, 101, 30, {255, 255, 255, 0});          // border
    expect_pixel(s, 125, 30, {255, 0, 0, 0});              // inside the border
    expect_pixel(s, 175, 30, {255, 0x88, 0x90, 0x98}, 4);  // half white over the panel
    expect_pixel(s, 2, 62, {255, 255, 0, 0});              // nine: corner stays 4 px
    expect_pixel(s, 6, 66, {255, 0, 0, 255});              // nine: middle starts at 4
    expect_pixel(s, 50, 90, {255, 0, 0, 255});             // nine: middle stretched
    expect_pixel(s, 98, 90, {255, 255, 0, 0});             // nine: right edge
    expect_pixel(s, 175, 90, {255, 128, 128, 128});        // missing picture: colour only
    Pixel faded = pixel(s, 101, 62);                       // red at half over the panel
    EXPECT_NEAR(faded.r, (255 * 128 + 0x10 * 127) / 255, 4);
    EXPECT_EQ(compare_with_reference(s, "scene96.png") <= 8, true)
        << "differs from tests/ui/ref/scene96.png";
    cairo_surface_destroy(s);
    w.DestroyWindow();
}

TEST_F(RenderTest, SceneScalesWithDpi) {
    SceneWnd w;
    w.dpi = 144;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    cairo_surface_t* s = w.GetPaintManager()->RenderToSurface();
    EXPECT_EQ(cairo_image_surface_get_width(s), 300);
    EXPECT_EQ(cairo_image_surface_get_height(s), 180);
    expect_pixel(s, 37, 45, {255, 0x20, 0xC0, 0x40});
    expect_pixel(s, 152, 45, {255, 255, 255, 0});  // border 6 px wide from 150
    expect_pixel(s, 157, 45, {255, 0, 0, 0});
    expect_pixel(s, 3, 93, {255, 255, 0, 0});  // nine-slice corner 6 px
    expect_pixel(s, 7, 97, {255, 0, 0, 255});
    EXPECT_EQ(compare_with_reference(s, "scene144.png") <= 8, true)
        << "differs from tests/ui/ref/scene144.png";
    cairo_surface_destroy(s);
    w.DestroyWindow();
}

TEST_F(RenderTest, SecondBackgroundColourDrawsAVerticalGradient) {
    uitest::use_archive({{"Scene/Scene.xml", R"(<Window size="100,101"><HorizontalLayout>
        <Control name="grad" width="50" bkcolor="#FF000000" bkcolor2="#FFFFFFFF"/>
        <Control name="flat" width="50" bkcolor="#FF204060"/></HorizontalLayout></Window>)"}});
    SceneWnd w;
    ASSERT_NE(w.Create(kNoWindow, "", 0, 0), kNoWindow);
    EXPECT_TRUE(w.GetPaintManager()->GetErrors().empty());
    cairo_surface_t* s = w.GetPaintManager()->RenderToSurface();
    expect_pixel(s, 25, 0, {255, 1, 1, 1}, 3);
    expect_pixel(s, 25, 50, {255, 128, 128, 128}, 4);
    expect_pixel(s, 25, 100, {255, 254, 254, 254}, 3);
    // Darker at the top than further down, everywhere across the width.
    EXPECT_LT(pixel(s, 2, 20).r, pixel(s, 2, 80).r);
    EXPECT_LT(pixel(s, 48, 20).r, pixel(s, 48, 80).r);
    // Without a second colour: flat.
    expect_pixel(s, 75, 0, {255, 0x20, 0x40, 0x60});
    expect_pixel(s, 75, 100, {255, 0x20, 0x40, 0x60});
    cairo_surface_destroy(s);
    w.DestroyWindow();
}

// The file of an installed family, empty when it is not installed.
std::string font_file(const char* family) {
    FcPattern* pat = FcPatternBuild(nullptr, FC_FAMILY, FcTypeString, family, nullptr);
    FcObjectSet* os = FcObjectSetBuild(FC_FILE, nullptr);
    FcFontSet* set = FcFontList(nullptr, pat, os);
    std::string file;
    FcChar8* f = nullptr;
    if (set != nullptr && set->nfont > 0 &&
        FcPatternGetString(set->fonts[0], FC_FILE, 0, &f) == FcResultMatch)
        file = reinterpret_cast<const char*>(f);
    if (set != nullptr)
        FcFontSetDestroy(set);
    FcObjectSetDestroy(os);
    FcPatternDestroy(pat);
    return file;
}

// The family a face name resolves to in a configuration holding only the
// given font files and the kit's aliases.
std::string resolved_family(const std::vector<std::string>& files, const char* face) {
    FcConfig* config = FcConfigCreate();
    for (const std::string& f : files)
        EXPECT_TRUE(FcConfigAppFontAddFile(config, reinterpret_cast<const FcChar8*>(f.c_str())))
            << f;
    EXPECT_TRUE(load_font_aliases(config));
    FcPattern* pat = FcNameParse(reinterpret_cast<const FcChar8*>(face));
    FcConfigSubstitute(config, pat, FcMatchPattern);
    FcDefaultSubstitute(pat);
    FcResult result = FcResultNoMatch;
    FcPattern* match = FcFontMatch(config, pat, &result);
    std::string family;
    FcChar8* name = nullptr;
    if (match != nullptr && FcPatternGetString(match, FC_FAMILY, 0, &name) == FcResultMatch)
        family = reinterpret_cast<const char*>(name);
    if (match != nullptr)
        FcPatternDestroy(match);
    FcPatternDestroy(pat);
    FcConfigDestroy(config);
    return family;
}

TEST(TextTest, KaiFaceWhereInstalledElseTheSansFaceNeverASerif) {
    FcInit();
    const std::string sans = font_file("Noto Sans CJK SC");
    const std::string serif = font_file("Noto Serif CJK SC");
    const std::string kai = font_file("AR PL UKai CN");
    ASSERT_FALSE(sans.empty() || serif.empty() || kai.empty())
        << "fonts-noto-cjk and fonts-arphic-ukai (scripts/setup) are needed";
    for (const char* face : {"楷体", "KaiTi"}) {
        SCOPED_TRACE(face);
        EXPECT_EQ(resolved_family({sans, serif, kai}, face), "AR PL UKai CN");
        EXPECT_EQ(resolved_family({sans, serif}, face), "Noto Sans CJK SC") << "no Kai face";
    }
}

TEST(TextTest, NamedFacesResolveToTheCjkFontsAndMeasureWithoutADisplay) {
    install_font_aliases();
    struct Case {
        const char* face;
        const char* family;
    } cases[] = {{"楷体", "AR PL UKai CN"},
                 {"KaiTi", "AR PL UKai CN"},
                 {"宋体", "Noto Serif CJK SC"},
                 {"黑体", "Noto Sans CJK SC"},
                 {"微软雅黑", "Noto Sans CJK SC"}};
    PangoFontMap* map = pango_cairo_font_map_get_default();
    PangoContext* ctx = pango_font_map_create_context(map);
    for (const Case& k : cases) {
        SCOPED_TRACE(k.face);
        PangoFontDescription* fd = pango_font_description_from_string(k.face);
        pango_font_description_set_absolute_size(fd, 18 * PANGO_SCALE);
        PangoFont* font = pango_font_map_load_font(map, ctx, fd);
        ASSERT_NE(font, nullptr);
        PangoFontDescription* got = pango_font_describe(font);
        EXPECT_STREQ(pango_font_description_get_family(got), k.family);
        pango_font_description_free(got);
        g_object_unref(font);
        pango_font_description_free(fd);
    }
    g_object_unref(ctx);

    // Chinese text measures without tofu and grows with its length and size.
    FontSpec f{"楷体", 18};
    Size one = measure_text("加速", f);
    Size two = measure_text("加速加速", f);
    EXPECT_GT(one.cx, 20);
    EXPECT_NEAR(two.cx, 2 * one.cx, 2);
    EXPECT_EQ(text_cell_width("", "楷体", 18), 0);
    int w18 = text_cell_width("启动程序失败！", "楷体", 18);
    int w36 = text_cell_width("启动程序失败！", "楷体", 36);
    EXPECT_GT(w18, 7 * 10);
    EXPECT_NEAR(w36, 2 * w18, w18 / 10);
    // The cell height holds ascent and descent: the em is smaller than it.
    EXPECT_LT(w18, 7 * 18 + 2);
}

}  // namespace

namespace {

// The right edge of the ink drawn in a device-pixel row band (-1: none).
int ink_right(cairo_surface_t* s) {
    cairo_surface_flush(s);
    const unsigned char* d = cairo_image_surface_get_data(s);
    const int stride = cairo_image_surface_get_stride(s);
    int right = -1;
    for (int y = 0; y < cairo_image_surface_get_height(s); ++y)
        for (int x = 0; x < cairo_image_surface_get_width(s); ++x)
            if (d[y * stride + x * 4 + 3] > 0x40)
                right = std::max(right, x + 1);
    return right;
}

}  // namespace

// A text is drawn as wide as it measures on a surface of a display scale of
// 1, 2 and 3 (the GTK backend draws in device pixels there, undoing the
// scale): the header's masked phone number at twice the scale lost its last
// digit, its label sized by a measurement 5 pixels short.
TEST(TextTest, DrawnTextIsAsWideAsMeasuredAtEveryDisplayScale) {
    for (int size : {14, 21, 28, 35, 42}) {
        const FontSpec font{"微软雅黑", size};
        const Size measured = measure_text("138****0000", font);
        for (int scale : {1, 2, 3}) {
            SCOPED_TRACE(std::to_string(size) + " px at scale " + std::to_string(scale));
            const int w = measured.cx * 2, h = measured.cy * 2;
            cairo_surface_t* s =
                cairo_image_surface_create(CAIRO_FORMAT_ARGB32, w * scale, h * scale);
            cairo_surface_set_device_scale(s, scale, scale);
            cairo_t* cr = cairo_create(s);
            cairo_scale(cr, 1.0 / scale, 1.0 / scale);
            draw_text(cr, {0, 0, w * scale, h}, "138****0000", 0xFFFFFFFF, font,
                      DT_SINGLELINE | DT_LEFT);
            cairo_destroy(cr);
            EXPECT_LE(ink_right(s), measured.cx);
            EXPECT_TRUE(
                text_fits({0, 0, measured.cx, h}, "138****0000", font, DT_SINGLELINE | DT_LEFT));
            cairo_surface_destroy(s);
        }
    }
}
