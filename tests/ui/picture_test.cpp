// Pictures the kit decodes: a size beyond what any window shows is refused
// from the header, before the pixels are allocated, in every format a
// download may bring (a 40000 x 2 strip once crashed the painting: cairo
// makes no surface above 32767 pixels a side).
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

#include "tests/support/log_capture.h"
#include "tests/support/picture_fixtures.h"
#include "tests/support/temp_folder.h"
#include "uikit/picture_size.h"
#include "uikit/ui_resource.h"

namespace {

// The process's peak resident size in KiB since reset_peak().
long peak_kib() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0)
            return std::stol(line.substr(6));
    return -1;
}

bool reset_peak() {
    std::ofstream out("/proc/self/clear_refs");
    out << "5";
    out.flush();
    return static_cast<bool>(out);
}

TEST(Pictures, SizeBoundFromTheLargestWindowAtTwiceItsScale) {
    struct Case {
        long long w, h;
        bool allowed;
    } cases[] = {{1, 1, true},       {2000, 1280, true},    {4096, 1, true},  {2048, 2048, true},
                 {1600, 1160, true}, {4097, 1, false},      {1, 4097, false}, {2049, 2048, false},
                 {40000, 2, false},  {12000, 12000, false}, {0, 10, false},   {10, -1, false}};
    for (const Case& c : cases)
        EXPECT_EQ(uikit::picture_size_allowed(c.w, c.h), c.allowed) << c.w << " x " << c.h;
}

// Each format, whole and valid, at sizes on both sides of the bound: the
// header-only size reading sees the size, the decoder refuses what is beyond
// it (said in the log) and decodes the rest.
TEST(Pictures, OversizedPicturesAreRefusedInEveryFormat) {
    const std::string dir = test_tmp::make_folder("pictures");
    ASSERT_FALSE(dir.empty());
    struct Case {
        const char* what;
        std::string bytes;
        int w, h;
    } cases[] = {
        {"png strip", pictures::png(40000, 2), 40000, 2},
        {"png square", pictures::png(12000, 12000), 12000, 12000},
        {"png one too wide", pictures::png(4097, 1), 4097, 1},
        {"png area", pictures::png(2049, 2048), 2049, 2048},
        {"bmp strip", pictures::bmp(40000, 2), 40000, 2},
        {"gif strip", pictures::gif(40000, 2), 40000, 2},
        {"gif square", pictures::gif(12000, 12000), 12000, 12000},
        {"jpeg strip", pictures::jpeg(40000, 2), 40000, 2},
        {"png at the bound", pictures::png(4096, 1), 4096, 1},
        {"png window", pictures::png(2000, 1280), 2000, 1280},
        {"bmp small", pictures::bmp(30, 20), 30, 20},
        {"gif small", pictures::gif(30, 20), 30, 20},
        {"jpeg small", pictures::jpeg(30, 20), 30, 20},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.empty());
        const std::string path = dir + "/picture";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        const uikit::PictureSize size = uikit::picture_file_size(path);
        EXPECT_TRUE(size.known);
        EXPECT_EQ(size.width, c.w);
        EXPECT_EQ(size.height, c.h);

        const bool allowed = uikit::picture_size_allowed(c.w, c.h);
        test_log::LogMark mark;
        std::shared_ptr<uikit::Image> img = uikit::decode_image(c.bytes);
        if (!allowed) {
            EXPECT_EQ(img, nullptr);
            EXPECT_TRUE(mark.has("picture of " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                                 " pixels refused"))
                << mark.since();
            // The same from a file outside the skin, as the windows load it.
            EXPECT_EQ(uikit::Resources::instance().image(path), nullptr);
        } else {
            ASSERT_NE(img, nullptr);
            EXPECT_EQ(img->width, c.w);
            EXPECT_EQ(img->height, c.h);
            EXPECT_EQ(cairo_surface_status(img->surface), CAIRO_STATUS_SUCCESS);
        }
        uikit::Resources::instance().clear_images();
    }
    // Bytes that are no picture have no size.
    std::ofstream(dir + "/text") << "not a picture";
    EXPECT_FALSE(uikit::picture_file_size(dir + "/text").known);
    EXPECT_FALSE(uikit::picture_file_size(dir + "/missing").known);
}

// A 12000 x 12000 PNG of 140 KB once took about a gigabyte (the decoder's
// pixels and the surface); refused from its header, it takes next to nothing.
TEST(Pictures, RefusedBeforeThePixelsAreAllocated) {
    const std::string bytes = pictures::png(12000, 12000);
    ASSERT_LT(bytes.size(), 1u << 20);
    if (!reset_peak())
        GTEST_SKIP() << "the peak resident size cannot be reset here";
    const long before = peak_kib();
    ASSERT_GT(before, 0);
    EXPECT_EQ(uikit::decode_image(bytes), nullptr);
    const long grown = peak_kib() - before;
    EXPECT_LT(grown, 32 * 1024) << "peak grew by " << grown << " KiB";
}

}  // namespace
