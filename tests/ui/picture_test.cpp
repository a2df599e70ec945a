// Pictures the kit decodes: a size beyond what any window shows is refused
// from the header, before the pixels are allocated, in every format a
// download may bring (a 40000 x 2 strip once crashed the painting: cairo
// makes no surface above 32767 pixels a side).
#include <gtest/gtest.h>

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/jpeg_writer.h"
#include "tests/support/log_capture.h"
#include "tests/support/picture_fixtures.h"
#include "tests/support/real_pictures.h"
#include "tests/support/temp_folder.h"
#include "tests/ui/ui_test_support.h"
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

// The calling thread's processor time.
std::chrono::nanoseconds thread_cpu() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// The real-world shapes, written once for the cases that read them.
const std::vector<real_pictures::Shape>& real_shapes() {
    static const std::vector<real_pictures::Shape> shapes = [] {
        const std::string dir = test_tmp::make_folder("real");
        return dir.empty() ? std::vector<real_pictures::Shape>{} : real_pictures::write_all(dir);
    }();
    return shapes;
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

// A small GIF of very many empty frames (16 x 16, 150,000 frames of 22
// bytes, within the byte and the pixel bounds) once held the interface for
// minutes: gdk-pixbuf decodes every frame, in a time that grows with the
// square of their count. Its frames are counted from its blocks and it is
// refused before any decoding, in a moment; an animation of up to the bound
// still decodes (its first frame shown).
TEST(Pictures, AnimationsOfTooManyFramesAreRefusedBeforeDecoding) {
    const std::string dir = test_tmp::make_folder("frames");
    ASSERT_FALSE(dir.empty());
    const std::string many = pictures::gif_frames(16, 16, 150000);
    ASSERT_EQ(many.size(), 13u + 6u + 22u * 150000u + 1u);
    struct Case {
        const char* what;
        std::string bytes;
        int counted;  // up to kPictureFramesMax + 1
        bool allowed;
    } cases[] = {
        {"150,000 frames", many, uikit::kPictureFramesMax + 1, false},
        {"one over the bound", pictures::gif_frames(16, 16, uikit::kPictureFramesMax + 1),
         uikit::kPictureFramesMax + 1, false},
        {"at the bound", pictures::gif_frames(16, 16, uikit::kPictureFramesMax),
         uikit::kPictureFramesMax, true},
        {"one frame", pictures::gif(30, 20), 1, true},
        {"cut short after 5 frames", pictures::gif_frames(16, 16, 100).substr(0, 19 + 22 * 5 + 7),
         uikit::kGifMalformed, false},
        {"not a gif", pictures::png(30, 20), 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(uikit::gif_frame_count(c.bytes), c.counted);
        EXPECT_EQ(uikit::picture_frames_allowed(c.bytes), c.allowed);
        const std::string path = dir + "/picture";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        int frames = -1;
        EXPECT_EQ(uikit::picture_file_frames_allowed(path, &frames), c.allowed);
        EXPECT_EQ(frames, c.counted);
        test_log::LogMark mark;
        const auto start = std::chrono::steady_clock::now();
        std::shared_ptr<uikit::Image> img = uikit::decode_image(c.bytes);
        const auto spent = std::chrono::steady_clock::now() - start;
        // Seconds against the minutes the whole decoding took (generous for
        // a loaded machine under a sanitizer).
        EXPECT_LT(spent, std::chrono::seconds(20));
        if (!c.allowed) {
            EXPECT_EQ(img, nullptr);
            EXPECT_TRUE(mark.has(c.counted == uikit::kGifMalformed
                                     ? "picture refused: a GIF whose blocks do not hold together"
                                     : "picture of more than 300 frames refused"))
                << mark.since();
            EXPECT_EQ(uikit::Resources::instance().image(path), nullptr);
        } else if (c.counted > 0 && c.counted == uikit::kPictureFramesMax) {
            ASSERT_NE(img, nullptr);
            EXPECT_EQ(img->width, 16);
        }
        uikit::Resources::instance().clear_images();
    }
}

// With background decoding on (the client's), a picture outside the skin is
// never decoded on the thread that paints: the first asking gives nothing at
// once, the decoding thread says when it is ready, and later askings give
// the picture; one that cannot be decoded is not tried again at every paint.
TEST(Pictures, PicturesOnDiskDecodeOffThePaintingThread) {
    const std::string dir = test_tmp::make_folder("background");
    ASSERT_FALSE(dir.empty());
    uikit::Resources& res = uikit::Resources::instance();
    res.clear_images();
    std::mutex mu;
    std::vector<std::thread::id> readies;
    res.decode_in_background([&] {
        std::lock_guard<std::mutex> lock(mu);
        readies.push_back(std::this_thread::get_id());
    });
    struct Off {
        ~Off() { uikit::Resources::instance().end_background_decoding(); }
    } off;
    const std::string good = dir + "/good.png", bad = dir + "/bad.gif";
    std::ofstream(good, std::ios::binary) << pictures::png(300, 200);
    std::ofstream(bad, std::ios::binary) << pictures::gif_frames(16, 16, 20000);
    for (const std::string& path : {good, bad})
        EXPECT_EQ(res.image(path), nullptr) << path;
    ASSERT_TRUE(res.wait_decoded(std::chrono::seconds(60)));
    std::shared_ptr<uikit::Image> img = res.image(good);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, 300);
    EXPECT_EQ(res.image(bad), nullptr);
    EXPECT_TRUE(res.wait_decoded(std::chrono::seconds(0))) << "the refused one was asked again";
    {
        std::lock_guard<std::mutex> lock(mu);
        ASSERT_EQ(readies.size(), 2u);
        for (const std::thread::id& id : readies)
            EXPECT_NE(id, std::this_thread::get_id());
    }
    // A changed file is decoded again; the older copy is shown meanwhile.
    std::ofstream(good, std::ios::binary | std::ios::trunc) << pictures::png(100, 50);
    EXPECT_EQ(res.image(good), img);
    ASSERT_TRUE(res.wait_decoded(std::chrono::seconds(60)));
    ASSERT_NE(res.image(good), nullptr);
    EXPECT_EQ(res.image(good)->width, 100);
    res.clear_images();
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

// The GIF check walks every block: junk where no block starts (the 4 MiB
// of zero bytes after a frame that once passed as one frame, then took
// gdk-pixbuf minutes), a length that runs past the end or a missing trailer
// refuse the file; one-byte sub-blocks are valid, and bytes after the
// trailer are no part of the picture (browsers show it).
TEST(Pictures, GifBlocksAreWalkedStrictly) {
    const std::string one = pictures::gif(16, 16);  // ... 0x02 0x01 0x2c 0x00 ';'
    const std::string body = one.substr(0, one.size() - 1);
    struct Case {
        const char* what;
        std::string bytes;
        int counted;
    } cases[] = {
        {"4 MiB of junk after the frame", pictures::gif_padded(4 << 20), uikit::kGifMalformed},
        {"one junk byte before the trailer", body + '\0' + ';', uikit::kGifMalformed},
        {"16 bytes after the trailer", one + std::string(16, '\xa5'), 1},
        {"no trailer", body, uikit::kGifMalformed},
        {"a sub-block longer than the rest", body + std::string("\x21\xfe\x10") + "ab" + ';',
         uikit::kGifMalformed},
        {"an extension without its end", body + "\x21\xfe\x01" + "a;", uikit::kGifMalformed},
        {"a frame whose descriptor is cut", one.substr(0, 19) + ",\x00\x00;", uikit::kGifMalformed},
        {"1 MiB comment of one-byte sub-blocks", pictures::gif_sub_blocks(1 << 19), 1},
        {"three frames", pictures::gif_frames(16, 16, 3), 3},
        {"one frame", one, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(uikit::gif_frame_count(c.bytes), c.counted);
        test_log::LogMark mark;
        uikit::Decoded outcome = uikit::Decoded::kPicture;
        std::shared_ptr<uikit::Image> img = uikit::decode_image(c.bytes, {}, &outcome);
        if (c.counted == uikit::kGifMalformed) {
            EXPECT_EQ(img, nullptr);
            EXPECT_EQ(outcome, uikit::Decoded::kRefused);
            EXPECT_TRUE(mark.has("picture refused: a GIF whose blocks do not hold together"))
                << mark.since();
        } else {
            ASSERT_NE(img, nullptr);
            EXPECT_EQ(outcome, uikit::Decoded::kPicture);
            EXPECT_EQ(img->width, 16);
        }
    }
}

// Shapes that cost gdk-pixbuf far more time than their bytes, each within
// the byte and pixel bounds: a progressive JPEG of 2048 x 2048 whose AC
// scan is repeated 3,000 times (painted whole after each scan: some half a
// minute), and GIFs of one-byte sub-blocks (quadratic in the size when they
// come in one piece). Under a bound of 300 ms the decoding spends about
// that and no more, and a picture that passes it is refused as too slow;
// what decodes within it is a picture. A picture a window shows decodes
// within the program's own bound.
TEST(Pictures, DecodingIsBoundedInTimeWhateverTheShape) {
    using namespace std::chrono;
    const milliseconds bound(300);
    struct Case {
        const char* what;
        std::string bytes;
        bool may_decode;  // may end within the bound
    } cases[] = {
        {"progressive JPEG of 3,000 scans", pictures::jpeg_scans(2048, 2048, 3000), false},
        {"2 MiB comment of one-byte sub-blocks", pictures::gif_sub_blocks(1 << 20), true},
        {"4 MiB comment of one-byte sub-blocks", pictures::gif_sub_blocks((2 << 20) - 32), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_LE(c.bytes.size(), 4u << 20);
        test_log::LogMark mark;
        uikit::Decoded outcome = uikit::Decoded::kRefused;
        const nanoseconds before = thread_cpu();
        std::shared_ptr<uikit::Image> img = uikit::decode_image(c.bytes, {bound}, &outcome);
        const nanoseconds spent = thread_cpu() - before;
        // The bound and one piece's work past it (a few scans: milliseconds),
        // against the half minute and more the whole decoding takes.
        EXPECT_LT(spent, bound + seconds(2)) << duration_cast<milliseconds>(spent).count() << " ms";
        if (outcome == uikit::Decoded::kTooSlow) {
            EXPECT_EQ(img, nullptr);
            EXPECT_TRUE(mark.has("picture refused: more than 300 ms to decode")) << mark.since();
        } else {
            EXPECT_TRUE(c.may_decode) << "not refused as too slow";
            EXPECT_EQ(outcome, uikit::Decoded::kPicture);
            ASSERT_NE(img, nullptr);
            EXPECT_EQ(img->width, 16);
        }
    }
    // The JPEG's shape with a few scans is a picture, as is the largest
    // picture a window shows, within the program's bound.
    for (const std::string& bytes :
         {pictures::jpeg_scans(2048, 2048, 3), pictures::jpeg(2048, 2048)}) {
        uikit::Decoded outcome = uikit::Decoded::kRefused;
        std::shared_ptr<uikit::Image> img = uikit::decode_image(bytes, {}, &outcome);
        EXPECT_EQ(outcome, uikit::Decoded::kPicture);
        ASSERT_NE(img, nullptr);
        EXPECT_EQ(img->width, 2048);
    }
    // The bound's flag ends a decoding at its next piece.
    std::atomic<bool> stop{false};
    uikit::Decoded outcome = uikit::Decoded::kPicture;
    std::thread decoding([&] {
        (void)uikit::decode_image(pictures::jpeg_scans(2048, 2048, 3000), {seconds(600), &stop},
                                  &outcome);
    });
    std::this_thread::sleep_for(milliseconds(100));
    const auto asked = steady_clock::now();
    stop = true;
    decoding.join();
    EXPECT_EQ(outcome, uikit::Decoded::kEnded);
    EXPECT_LT(steady_clock::now() - asked, seconds(10));

    // An arithmetic-coded progressive photo is held to the same bound and
    // flag as any JPEG.
    const std::uint8_t quarters[4][3] = {
        {200, 40, 40}, {40, 180, 60}, {40, 60, 220}, {230, 210, 40}};
    const std::string arithmetic =
        jpegs::write(jpegs::grainy(jpegs::quarters(2048, 1536, quarters), 8), 2048, 1536,
                     {.arithmetic = true, .progressive = true});
    ASSERT_FALSE(arithmetic.empty());
    {
        test_log::LogMark mark;
        outcome = uikit::Decoded::kPicture;
        EXPECT_EQ(uikit::decode_image(arithmetic, {milliseconds(1)}, &outcome), nullptr);
        EXPECT_EQ(outcome, uikit::Decoded::kTooSlow);
        EXPECT_TRUE(mark.has("picture refused: more than 1 ms to decode")) << mark.since();
    }
    stop = true;
    outcome = uikit::Decoded::kPicture;
    EXPECT_EQ(uikit::decode_image(arithmetic, {seconds(600), &stop}, &outcome), nullptr);
    EXPECT_EQ(outcome, uikit::Decoded::kEnded);
    stop = false;
    EXPECT_NE(uikit::decode_image(arithmetic, {}, &outcome), nullptr);
    EXPECT_EQ(outcome, uikit::Decoded::kPicture);
}

// Slow pictures on disk hold neither the other pictures nor the program's
// end: each decoding thread takes one picture, so a small one is ready
// while two slow ones still decode; the end makes those give up at once;
// one that passes its time is refused and handed to the program (which
// removes it), and is not decoded again at every paint.
TEST(Pictures, SlowPicturesHoldNeitherTheOthersNorTheEnd) {
    using namespace std::chrono;
    const std::string dir = test_tmp::make_folder("slow");
    ASSERT_FALSE(dir.empty());
    uikit::Resources& res = uikit::Resources::instance();
    res.clear_images();
    std::mutex mu;
    std::vector<std::string> too_slow, refused;
    res.on_refused([&](const std::string& path, uikit::Decoded why) {
        std::lock_guard<std::mutex> lock(mu);
        (why == uikit::Decoded::kTooSlow ? too_slow : refused).push_back(path);
    });
    struct Restore {
        ~Restore() {
            uikit::Resources& res = uikit::Resources::instance();
            res.end_background_decoding();
            res.on_refused(nullptr);
            res.set_decode_time(uikit::kPictureDecodeTime);
            res.clear_images();
        }
    } restore;
    const std::string slow_a = dir + "/a.jpg", slow_b = dir + "/b.jpg", good = dir + "/good.png";
    const std::string scans = pictures::jpeg_scans(2048, 2048, 3000);
    std::ofstream(slow_a, std::ios::binary) << scans;
    std::ofstream(slow_b, std::ios::binary) << scans;
    std::ofstream(good, std::ios::binary) << pictures::png(300, 200);

    res.set_decode_time(seconds(600));
    res.decode_in_background([] {});
    for (const std::string& path : {slow_a, slow_b, good})
        EXPECT_EQ(res.image(path), nullptr) << path;
    std::shared_ptr<uikit::Image> img;
    for (int i = 0; i < 600 && img == nullptr; ++i) {
        std::this_thread::sleep_for(milliseconds(50));
        img = res.image(good);
    }
    ASSERT_NE(img, nullptr) << "the small picture waited behind the slow ones";
    EXPECT_FALSE(res.wait_decoded(milliseconds(0))) << "the slow ones ended by themselves";
    const auto end = steady_clock::now();
    EXPECT_TRUE(res.end_background_decoding(seconds(20)));
    EXPECT_LT(steady_clock::now() - end, seconds(10)) << "the end waited for the decoding";
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_TRUE(too_slow.empty());
    }

    res.set_decode_time(milliseconds(300));
    res.decode_in_background([] {});
    test_log::LogMark mark;
    EXPECT_EQ(res.image(slow_a), nullptr);
    ASSERT_TRUE(res.wait_decoded(seconds(60)));
    EXPECT_TRUE(mark.has("picture refused: more than 300 ms to decode")) << mark.since();
    {
        std::lock_guard<std::mutex> lock(mu);
        EXPECT_EQ(too_slow, std::vector<std::string>{slow_a});
    }
    EXPECT_EQ(res.image(slow_a), nullptr);
    EXPECT_TRUE(res.wait_decoded(milliseconds(0))) << "the slow one was decoded again";

    // A picture that does not decode (its compressed data cut short, its
    // chunks whole) is handed over the same way, once; a file that is not
    // there is nobody's to remove.
    const std::string png = pictures::png(300, 200);
    const std::size_t idat = 8 + 12 + 13, idat_size = png.size() - idat - 12 - 12;
    std::string cut_png = png.substr(0, idat);
    pictures::png_chunk(cut_png, "IDAT", png.substr(idat + 8, idat_size / 2));
    cut_png += png.substr(png.size() - 12);
    const std::string cut = dir + "/cut.png", missing = dir + "/missing.png";
    std::ofstream(cut, std::ios::binary) << cut_png;
    EXPECT_EQ(uikit::picture_size(cut_png).refused, nullptr) << "not refused by its header";
    EXPECT_EQ(res.image(cut), nullptr);
    EXPECT_EQ(res.image(missing), nullptr);
    ASSERT_TRUE(res.wait_decoded(seconds(60)));
    EXPECT_EQ(res.image(cut), nullptr);
    ASSERT_TRUE(res.wait_decoded(seconds(60)));
    std::lock_guard<std::mutex> lock(mu);
    EXPECT_EQ(refused, std::vector<std::string>{cut});
    EXPECT_EQ(too_slow, std::vector<std::string>{slow_a});
}

// The picture's size and shape come from the client's own reading of the
// header and walk of the bytes, no decoder: each format's good picture with
// its size, and the shapes refused before any decoder sees them (said in
// the log as the decoder's road refuses them too).
TEST(Pictures, HeadersAreReadAndTheBytesWalkedStrictly) {
    const std::string dir = test_tmp::make_folder("headers");
    ASSERT_FALSE(dir.empty());
    const std::string png = pictures::png(30, 20);
    const std::size_t after_header = 8 + 12 + 13;  // the signature and IHDR
    const std::size_t iend = png.size() - 12;
    auto chunk = [](const char* type, const std::string& data) {
        std::string out;
        pictures::png_chunk(out, type, data);
        return out;
    };
    auto with_chunks = [&](const std::string& before_data, const std::string& after_data = "") {
        return png.substr(0, after_header) + before_data +
               png.substr(after_header, iend - after_header) + after_data + png.substr(iend);
    };
    std::string many_small;
    for (int i = 0; i < 1000; ++i)
        many_small += chunk("tEXt", "Comment\0x");
    const std::string idat = png.substr(after_header, iend - after_header);
    std::string length_past_end = png;
    length_past_end[after_header + 2] = '\x7f';  // IDAT's length: some 8 MB
    std::string ihdr_not_first =
        png.substr(0, 8) + chunk("tEXt", std::string("Comment\0x", 9)) + png.substr(8);

    const std::string jpeg = pictures::jpeg(30, 20);
    const std::string progressive = pictures::jpeg_scans(64, 48, 3);
    const std::size_t sof = progressive.find("\xff\xc2");
    ASSERT_NE(sof, std::string::npos);
    std::string no_frame_header = progressive;
    no_frame_header.erase(sof, 2 + 11);
    std::string no_height = progressive;
    no_height[sof + 5] = no_height[sof + 6] = '\0';
    std::string junk_between = jpeg;
    junk_between.insert(
        4 + ((static_cast<std::uint8_t>(jpeg[4]) << 8) | static_cast<std::uint8_t>(jpeg[5])),
        "x");  // after the first segment

    const std::string gif = pictures::gif(16, 16);
    std::string wide_frame = gif;  // the frame's width (descriptor at 19)
    wide_frame[19 + 5] = static_cast<char>(5000 & 0xFF);
    wide_frame[19 + 6] = static_cast<char>(5000 >> 8);
    const std::string bmp = pictures::bmp(30, 20);
    std::string top_down = bmp;  // height -20
    top_down.replace(22, 4, std::string("\xec\xff\xff\xff", 4));
    std::string bmp_unknown_header = bmp;
    bmp_unknown_header[14] = 99;

    const char* png_broken = "a PNG whose chunks do not hold together";
    struct Case {
        const char* what;
        std::string bytes;
        int w, h;             // for a good one
        const char* refused;  // the reason, or null for a good one
    } cases[] = {
        {"png", png, 30, 20, nullptr},
        {"png with small ancillary chunks before and after its data",
         with_chunks(chunk("pHYs", std::string(9, '\1')) + chunk("tEXt", "Title\0x"),
                     chunk("tIME", std::string(7, '\1'))),
         30, 20, nullptr},
        {"png with 60 KiB of text",
         with_chunks(chunk("tEXt", std::string("C\0", 2) + std::string(60 << 10, 'x'))), 30, 20,
         nullptr},
        {"jpeg", jpeg, 30, 20, nullptr},
        {"progressive jpeg", progressive, 64, 48, nullptr},
        {"gif", gif, 16, 16, nullptr},
        {"gif with a frame wider than its screen", wide_frame, 5000, 16, nullptr},
        {"bmp", bmp, 30, 20, nullptr},
        {"bmp from the top", top_down, 30, 20, nullptr},
        {"png cut in its data", png.substr(0, png.size() - 20), 0, 0, png_broken},
        {"png cut in its header", png.substr(0, 20), 0, 0,
         "a PNG whose first chunk is not its header"},
        {"png whose IHDR is not first", ihdr_not_first, 0, 0,
         "a PNG whose first chunk is not its header"},
        {"png chunk length past the end", length_past_end, 0, 0, png_broken},
        {"png without IEND", png.substr(0, iend), 0, 0, png_broken},
        // What follows the end is no part of the picture (browsers show it).
        {"png with 1 KiB after IEND", png + std::string(1024, '\xa5'), 30, 20, nullptr},
        {"png with its data split by text",
         png.substr(0, after_header) + idat + chunk("tEXt", "C\0x") + idat + png.substr(iend), 0, 0,
         png_broken},
        {"png with an unknown critical chunk", with_chunks(chunk("ABCD", "x")), 0, 0, png_broken},
        // Ancillary chunks are stepped over, whatever their number or size.
        {"png with 1 MiB of text before its data",
         with_chunks(chunk("iTXt", std::string(1 << 20, 'x'))), 30, 20, nullptr},
        {"png with 1 MiB of text after its data",
         with_chunks("", chunk("tEXt", std::string(1 << 20, 'x'))), 30, 20, nullptr},
        {"png with 1,000 text chunks", with_chunks(many_small), 30, 20, nullptr},
        {"jpeg without a frame header", no_frame_header, 0, 0, "a JPEG without a frame header"},
        {"jpeg whose frame header gives no height", no_height, 0, 0,
         "a JPEG whose frame header gives no size"},
        {"jpeg cut in a segment", jpeg.substr(0, 10), 0, 0,
         "a JPEG whose markers do not hold together"},
        {"jpeg with a byte between segments", junk_between, 0, 0,
         "a JPEG whose markers do not hold together"},
        {"gif without its trailer", gif.substr(0, gif.size() - 1), 0, 0,
         "a GIF whose blocks do not hold together"},
        {"gif cut in its screen descriptor", gif.substr(0, 11), 0, 0,
         "a GIF whose blocks do not hold together"},
        {"gif of no size and no frame", std::string("GIF89a\0\0\0\0\0\0\0;", 14), 0, 0,
         "a GIF whose screen gives no size"},
        {"bmp cut in its header", bmp.substr(0, 30), 0, 0,
         "a BMP whose header is cut or of no known kind"},
        {"bmp of an unknown header", bmp_unknown_header, 0, 0,
         "a BMP whose header is cut or of no known kind"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string path = dir + "/picture";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        for (const uikit::PictureSize& size :
             {uikit::picture_size(c.bytes), uikit::picture_file_size(path)}) {
            if (c.refused == nullptr) {
                EXPECT_TRUE(size.known);
                EXPECT_EQ(size.refused, nullptr);
                EXPECT_EQ(size.width, c.w);
                EXPECT_EQ(size.height, c.h);
            } else {
                EXPECT_FALSE(size.known);
                EXPECT_STREQ(size.refused, c.refused);
            }
        }
        test_log::LogMark mark;
        uikit::Decoded outcome = uikit::Decoded::kPicture;
        std::shared_ptr<uikit::Image> img = uikit::decode_image(c.bytes, {}, &outcome);
        if (c.refused != nullptr) {
            EXPECT_EQ(img, nullptr);
            EXPECT_EQ(outcome, uikit::Decoded::kRefused);
            EXPECT_TRUE(mark.has(std::string("picture refused: ") + c.refused)) << mark.since();
        } else if (uikit::picture_size_allowed(c.w, c.h)) {
            ASSERT_NE(img, nullptr);
            EXPECT_EQ(img->width, c.w);
            EXPECT_EQ(img->height, c.h);
        } else {
            EXPECT_EQ(img, nullptr);
            EXPECT_TRUE(mark.has("picture of " + std::to_string(c.w) + " x " + std::to_string(c.h) +
                                 " pixels refused"))
                << mark.since();
        }
    }
    // Bytes of no format the client decodes are left to the decoder, which
    // refuses them.
    const uikit::PictureSize text = uikit::picture_size("not a picture");
    EXPECT_FALSE(text.known);
    EXPECT_EQ(text.refused, nullptr);
    EXPECT_EQ(uikit::decode_image("not a picture"), nullptr);
}

// A real 16 x 16 PNG of 3.85 MB whose 500 zTXt chunks before its data each
// inflate to 7.9 MB: gdk-pixbuf's header reading inflated and kept them all
// before it reached the size (3.8 GB, some 50 s of processor time, and no
// way to stop it). The client's size check steps over them by their
// lengths, and its decoder is handed only the chunks the pixels are made
// from: the picture is shown, in little memory, its text never inflated.
TEST(Pictures, CompressedTextCostsNeitherTheSizeCheckNorTheDecodingItsInflation) {
    const std::string dir = test_tmp::make_folder("ztxt");
    ASSERT_FALSE(dir.empty());
    const std::string bomb = pictures::png_ztxt(500, 7900000);
    ASSERT_GT(bomb.size(), 3700000u);
    ASSERT_LT(bomb.size(), 4u << 20);
    const std::string path = dir + "/ztxt.png";
    std::ofstream(path, std::ios::binary) << bomb;
    if (!reset_peak())
        GTEST_SKIP() << "the peak resident size cannot be reset here";
    const long before = peak_kib();
    ASSERT_GT(before, 0);

    const uikit::PictureSize size = uikit::picture_file_size(path);
    EXPECT_TRUE(size.known);
    EXPECT_EQ(size.refused, nullptr);
    EXPECT_EQ(size.width, 16);
    std::shared_ptr<uikit::Image> img = uikit::decode_image(bomb);
    ASSERT_NE(img, nullptr);
    EXPECT_EQ(img->width, 16);
    // The file read whole, and a copy or two of it (inflated: gigabytes).
    const long grown = peak_kib() - before;
    EXPECT_LT(grown, 32 * 1024) << "peak grew by " << grown << " KiB";
}

// What gdk-pixbuf's PNG loader reads of the chunks it is given shows on the
// picture it makes: each text chunk, compressed or not, as an option
// "tEXt::KEY". The client's road hands it none: a PNG of text chunks before
// and after its data decodes to a picture without one, where gdk-pixbuf's
// own load of the same bytes has those before the data. (Read from the picture itself,
// so it holds whatever else the process decodes meanwhile.)
TEST(Pictures, TheDecoderIsHandedNoAncillaryChunk) {
    const std::string png = pictures::png(24, 16);
    const std::size_t after_header = 8 + 12 + 13, iend = png.size() - 12;
    std::string before, after;
    pictures::png_chunk(before, "tEXt", std::string("Title\0a title", 13));
    const std::string ztxt = pictures::png_ztxt(1, 1000);
    pictures::png_chunk(after, "tEXt", std::string("Author\0someone", 14));
    // The zTXt chunk ("Comment") of png_ztxt, after the header.
    const std::string zchunk =
        ztxt.substr(after_header, ztxt.size() - pictures::png(16, 16).size());
    const std::string bytes = png.substr(0, after_header) + before + zchunk +
                              png.substr(after_header, iend - after_header) + after +
                              png.substr(iend);
    // gdk-pixbuf reads the text before the image data.
    const char* keys[] = {"tEXt::Title", "tEXt::Comment"};

    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    ASSERT_TRUE(gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()),
                                        bytes.size(), nullptr));
    ASSERT_TRUE(gdk_pixbuf_loader_close(loader, nullptr));
    GdkPixbuf* whole = gdk_pixbuf_loader_get_pixbuf(loader);
    ASSERT_NE(whole, nullptr);
    for (const char* key : keys)
        EXPECT_NE(gdk_pixbuf_get_option(whole, key), nullptr) << key << ": the fixture's own";
    g_object_unref(loader);

    GdkPixbuf* road = uikit::decode_pixbuf(bytes);
    ASSERT_NE(road, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(road), 24);
    GHashTable* options = gdk_pixbuf_get_options(road);
    GHashTableIter it;
    gpointer key = nullptr;
    g_hash_table_iter_init(&it, options);
    while (g_hash_table_iter_next(&it, &key, nullptr)) {
        const std::string name = static_cast<const char*>(key);
        EXPECT_FALSE(name.rfind("tEXt::", 0) == 0 || name == "icc-profile")
            << "the decoder read " << name;
    }
    g_hash_table_unref(options);
    g_object_unref(road);
}

// Pictures as services send them (tests/support/real_pictures.h: ICC
// profiles and XMP packets of hundreds of KB, many text chunks, an animated
// PNG, palettes with transparency, progressive, EXIF and CMYK JPEGs, an
// animation of 300 frames, a still GIF of over 1 MB, a 32-bit BMP), each
// through the client's road from its file, at the size it is drawn at
// (half its own), with its two halves' colours where they belong.
TEST(Pictures, RealWorldShapesAreDrawnAtTheirSize) {
    const std::vector<real_pictures::Shape>& shapes = real_shapes();
    if (shapes.empty())
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    EXPECT_EQ(shapes.size(), 15u) << "a shape convert did not write";
    uikit::Resources& res = uikit::Resources::instance();
    for (const real_pictures::Shape& shape : shapes) {
        SCOPED_TRACE(shape.name);
        test_log::LogMark mark;
        const uikit::DecodeSize drawn{shape.width / 2, shape.height / 2};
        std::shared_ptr<uikit::Image> img = res.image(shape.path, drawn);
        ASSERT_NE(img, nullptr) << mark.since();
        EXPECT_EQ(img->width, drawn.width);
        EXPECT_EQ(img->height, drawn.height);
        cairo_surface_flush(img->surface);
        const unsigned char* data = cairo_image_surface_get_data(img->surface);
        const int stride = cairo_image_surface_get_stride(img->surface);
        auto pixel = [&](int x, int y) {
            return *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
        };
        auto expect_colour = [&](int x, const real_pictures::Rgb& c, bool clear) {
            const std::uint32_t p = pixel(x, drawn.height / 2);
            const int a = static_cast<int>(p >> 24), r = static_cast<int>((p >> 16) & 0xFF),
                      g = static_cast<int>((p >> 8) & 0xFF), b = static_cast<int>(p & 0xFF);
            if (clear) {
                EXPECT_EQ(a, 0) << "at x " << x;
                return;
            }
            EXPECT_EQ(a, 255) << "at x " << x;
            EXPECT_NEAR(r, c.r, shape.tolerance) << "at x " << x;
            EXPECT_NEAR(g, c.g, shape.tolerance) << "at x " << x;
            EXPECT_NEAR(b, c.b, shape.tolerance) << "at x " << x;
        };
        expect_colour(drawn.width / 4, shape.left, shape.left_clear);
        expect_colour(drawn.width * 3 / 4, shape.right, false);
        // Its own size too (the pop-up shows a picture whole).
        std::shared_ptr<uikit::Image> own = res.image(shape.path);
        ASSERT_NE(own, nullptr);
        EXPECT_EQ(own->width, shape.width);
        EXPECT_EQ(own->height, shape.height);
        EXPECT_TRUE(res.is_cached(shape.path, drawn)) << "each size is kept apart";
    }
    res.clear_images();
}

// A JPEG as phones and cameras write it: stored as the sensor saw it, with
// an EXIF orientation saying how it turns upright. Each of the eight comes
// upright, at its own size and at the size it is drawn at (its sides
// swapped for 5 to 8, so it fills its box upright), each corner's colour
// where the orientation puts it, whatever its coding: Huffman as most
// writers code it, and arithmetic-coded (as `cjpeg -arithmetic` writes it),
// baseline and progressive, which browsers show too. The corners are
// worked out from the orientation's definition (the side of the upright
// picture where the stored first row and first column lie), not from the
// turns.
TEST(Pictures, JpegsComeUprightAsTheirExifOrientationSays) {
    enum Side { kTop, kBottom, kLeft, kRight };
    const auto opposite = [](Side s) {
        return s == kTop ? kBottom : s == kBottom ? kTop : s == kLeft ? kRight : kLeft;
    };
    // Orientation 1 to 8: the stored first row's side, its first column's.
    const Side first_row[] = {kTop, kTop, kBottom, kBottom, kLeft, kRight, kRight, kLeft};
    const Side first_col[] = {kLeft, kRight, kRight, kLeft, kTop, kTop, kBottom, kBottom};
    // A stored picture of four quarters (red, green; blue, yellow), grainy
    // as a photo, so that each coding weighs some kilobytes.
    const int w = 640, h = 480;
    const std::uint8_t quarter[4][3] = {
        {220, 40, 40}, {40, 200, 60}, {40, 60, 220}, {230, 210, 40}};
    const std::vector<std::uint8_t> rgb = jpegs::grainy(jpegs::quarters(w, h, quarter), 12);
    struct Coding {
        const char* what;
        jpegs::Shape shape;
    } codings[] = {
        {"Huffman baseline", {}},
        {"arithmetic-coded baseline", {.arithmetic = true}},
        {"arithmetic-coded progressive", {.arithmetic = true, .progressive = true}},
    };
    for (const Coding& coding : codings) {
        SCOPED_TRACE(coding.what);
        const std::string jpeg = jpegs::write(rgb, w, h, coding.shape);
        ASSERT_GT(jpeg.size(), uikit::kDecodePieceMin) << "within one piece of a loader";
        for (int o = 1; o <= 8; ++o) {
            SCOPED_TRACE("orientation " + std::to_string(o));
            const std::string bytes = real_pictures::jpeg_with(
                jpeg, pictures::jpeg_exif_orientation(o, /*big_endian=*/o % 2 == 0));
            const uikit::PictureSize size = uikit::picture_size(bytes);
            ASSERT_TRUE(size.known);
            EXPECT_EQ(size.orientation, o);
            EXPECT_EQ(size.width, w);  // as stored
            const bool swapped = o >= 5;
            const int up_w = swapped ? h : w, up_h = swapped ? w : h;
            for (const uikit::DecodeSize at :
                 {uikit::DecodeSize{}, uikit::DecodeSize{up_w / 2, up_h / 2}}) {
                const int out_w = at.width > 0 ? at.width : up_w,
                          out_h = at.width > 0 ? at.height : up_h;
                SCOPED_TRACE("at " + std::to_string(out_w) + " x " + std::to_string(out_h));
                test_log::LogMark mark;
                GdkPixbuf* pb = uikit::decode_pixbuf(bytes, {}, nullptr, at);
                ASSERT_NE(pb, nullptr) << mark.since();
                EXPECT_EQ(gdk_pixbuf_get_width(pb), out_w);
                EXPECT_EQ(gdk_pixbuf_get_height(pb), out_h);
                for (int r = 0; r < 2; ++r)
                    for (int c = 0; c < 2; ++c) {
                        // The stored corner (row r, column c) lies on these
                        // sides of the upright picture.
                        const Side row_side =
                            r == 0 ? first_row[o - 1] : opposite(first_row[o - 1]);
                        const Side col_side =
                            c == 0 ? first_col[o - 1] : opposite(first_col[o - 1]);
                        const bool right = row_side == kRight || col_side == kRight;
                        const bool bottom = row_side == kBottom || col_side == kBottom;
                        const int x = right ? out_w - 5 : 4, y = bottom ? out_h - 5 : 4;
                        const guchar* p = gdk_pixbuf_get_pixels(pb) +
                                          y * gdk_pixbuf_get_rowstride(pb) +
                                          x * gdk_pixbuf_get_n_channels(pb);
                        const std::uint8_t* want = quarter[r * 2 + c];
                        EXPECT_NEAR(p[0], want[0], 40)
                            << "stored corner " << r << c << " at " << x << "," << y;
                        EXPECT_NEAR(p[1], want[1], 40)
                            << "stored corner " << r << c << " at " << x << "," << y;
                        EXPECT_NEAR(p[2], want[2], 40)
                            << "stored corner " << r << c << " at " << x << "," << y;
                    }
                g_object_unref(pb);
            }
        }
    }
    // An orientation out of range, in a directory that runs past its
    // segment, or in a tag that holds other than one value (a browser takes
    // none of them), is none: the picture is shown as stored.
    const std::string jpeg = jpegs::write(rgb, w, h, {});
    struct None {
        const char* what;
        std::string exif;
    } nones[] = {
        {"9", pictures::jpeg_exif_orientation(9)},
        {"0", pictures::jpeg_exif_orientation(0)},
        {"cut", pictures::jpeg_exif_orientation(6).substr(0, 20)},
        {"6 in a tag of two values", pictures::jpeg_exif_orientation(6, true, 2)},
        {"6 in a tag of 2^32 - 1 values", pictures::jpeg_exif_orientation(6, false, 0xFFFFFFFFu)},
        {"8 in a tag of no value", pictures::jpeg_exif_orientation(8, true, 0)},
    };
    for (const None& none : nones) {
        SCOPED_TRACE(none.what);
        std::string bytes = real_pictures::jpeg_with(jpeg, none.exif);
        if (none.exif.size() == 20)  // the cut segment's length made to fit it
            bytes[5] = static_cast<char>(none.exif.size() - 2);
        const uikit::PictureSize size = uikit::picture_size(bytes);
        ASSERT_TRUE(size.known);
        EXPECT_EQ(size.orientation, 1);
        GdkPixbuf* pb = uikit::decode_pixbuf(bytes, {}, nullptr, {w / 2, h / 2});
        ASSERT_NE(pb, nullptr);
        EXPECT_EQ(gdk_pixbuf_get_width(pb), w / 2);
        EXPECT_EQ(gdk_pixbuf_get_height(pb), h / 2);
        const guchar* p = gdk_pixbuf_get_pixels(pb) + 4 * gdk_pixbuf_get_rowstride(pb) +
                          4 * gdk_pixbuf_get_n_channels(pb);
        EXPECT_NEAR(p[0], quarter[0][0], 40) << "the stored top left is not at the top left";
        EXPECT_NEAR(p[1], quarter[0][1], 40);
        EXPECT_NEAR(p[2], quarter[0][2], 40);
        g_object_unref(pb);
    }
}

// A JPEG is decoded at the size it is drawn at, libjpeg scaling while it
// decodes (1/2, 1/4, 1/8), so what bounds it is what that costs: its
// smallest decoding within the pixels any window shows, and the
// coefficients libjpeg keeps of a picture of more than one scan (at its
// full size, whatever the scale). A 12 MP phone photo, baseline or
// progressive, is taken and drawn in the pop-up's box in little memory; a
// picture beyond those bounds is refused by the size check and the
// decoding alike; one within them but drawn at a size whose pixels pass
// the bound comes at the first scale within it.
TEST(Pictures, JpegsAreBoundedByWhatDecodingThemAtTheirDrawnSizeCosts) {
    const std::string dir = test_tmp::make_folder("jpeg-cost");
    ASSERT_FALSE(dir.empty());
    // Photos of 4032 x 3024 as phones take them, through convert (noise, so
    // they weigh as photos do: some megabytes).
    const bool converted = real_pictures::run(
        "convert " + real_pictures::halves(4032, 3024, {200, 40, 40}, {40, 180, 60}) +
        " -attenuate 0.2 +noise Gaussian -quality 85 -write " + dir + "/baseline.jpg" +
        " -interlace JPEG -write " + dir + "/progressive.jpg -sampling-factor 1x1 " + dir +
        "/progressive-444.jpg");
    if (!converted)
        GTEST_SKIP() << "ImageMagick's convert is not installed";
    // The same photo arithmetic-coded and progressive (as `cjpeg
    // -arithmetic -progressive` writes it), 4:2:0 as libjpeg writes by
    // default; and its frame header made to say 8192 x 8192 (refused before
    // any decoder reads its data).
    const std::uint8_t quarters[4][3] = {
        {200, 40, 40}, {40, 180, 60}, {40, 60, 220}, {230, 210, 40}};
    const std::string arithmetic =
        jpegs::write(jpegs::grainy(jpegs::quarters(4032, 3024, quarters), 8), 4032, 3024,
                     {.arithmetic = true, .progressive = true, .quality = 85});
    real_pictures::write_file(dir + "/arithmetic.jpg", arithmetic);
    std::string arithmetic_8192 = arithmetic;
    const std::size_t sof10 = arithmetic_8192.find("\xff\xca");
    ASSERT_NE(sof10, std::string::npos);
    arithmetic_8192.replace(sof10 + 5, 4, std::string("\x20\x00\x20\x00", 4));
    struct Case {
        const char* what;
        std::string bytes;
        int w, h;
        unsigned long long coefficients;  // 0: one scan
        const char* refused;              // by the size check, or null
        uikit::DecodeSize popup, own;     // the sizes it comes at
    } cases[] = {
        {"12 MP baseline photo",
         real_pictures::read_file(dir + "/baseline.jpg"),
         4032,
         3024,
         0,
         nullptr,
         {416, 292},
         {2016, 1512}},
        // 4:2:0: the luma's blocks, and a quarter as many for each chroma.
        {"12 MP progressive photo",
         real_pictures::read_file(dir + "/progressive.jpg"),
         4032,
         3024,
         (504ULL * 378 + 2 * 252 * 189) * 128,
         nullptr,
         {416, 292},
         {2016, 1512}},
        {"12 MP progressive photo, 4:4:4",
         real_pictures::read_file(dir + "/progressive-444.jpg"),
         4032,
         3024,
         3ULL * 504 * 378 * 128,
         nullptr,
         {416, 292},
         {2016, 1512}},
        {"12 MP arithmetic-coded progressive photo",
         arithmetic,
         4032,
         3024,
         (504ULL * 378 + 2 * 252 * 189) * 128,
         nullptr,
         {416, 292},
         {2016, 1512}},
        {"arithmetic-coded progressive of 8192 x 8192 (4:2:0)",
         arithmetic_8192,
         8192,
         8192,
         (1024ULL * 1024 + 2 * 512 * 512) * 128,
         "a JPEG whose decoding keeps more than 96 MiB of coefficients",
         {},
         {}},
        {"baseline of 16384 x 16384 (2048 x 2048 at 1/8)",
         pictures::jpeg_baseline(16384, 16384),
         16384,
         16384,
         0,
         nullptr,
         {416, 292},
         {2048, 2048}},
        // In the pop-up's box at 1/1 it would be 32768 x 8: at 1/8 instead.
        {"baseline strip of 32768 x 8",
         pictures::jpeg_baseline(32768, 8),
         32768,
         8,
         0,
         nullptr,
         {4096, 1},
         {4096, 1}},
        {"baseline of 16392 x 16384",
         pictures::jpeg_baseline(16392, 16384),
         16392,
         16384,
         0,
         "larger than any window shows",
         {},
         {}},
        {"baseline strip of 40000 x 2",
         pictures::jpeg_baseline(40000, 2),
         40000,
         2,
         0,
         "larger than any window shows",
         {},
         {}},
        // 94.5 MiB of coefficients, under the bound; 3520 x 3520 at 1/2
        // passes the pixels' bound.
        {"progressive grey of 7040 x 7040",
         pictures::jpeg_scans(7040, 7040, 2),
         7040,
         7040,
         880ULL * 880 * 128,
         nullptr,
         {416, 292},
         {1760, 1760}},
        // A sequential JPEG of one component a scan (`cjpeg -scans` with
        // such a script) keeps every component's coefficients as a
        // progressive one does: 24 MiB at 2048 x 2048, 283 MiB at 7040 x
        // 7040 (a 0.58 MB file). Its three components in one scan keep none.
        {"baseline of one component a scan, 2048 x 2048",
         pictures::jpeg_baseline(2048, 2048, 3, /*scan_per_component=*/true),
         2048,
         2048,
         3ULL * 256 * 256 * 128,
         nullptr,
         {416, 292},
         {2048, 2048}},
        {"baseline of one component a scan, 7040 x 7040",
         pictures::jpeg_baseline(7040, 7040, 3, /*scan_per_component=*/true),
         7040,
         7040,
         3ULL * 880 * 880 * 128,
         "a JPEG whose decoding keeps more than 96 MiB of coefficients",
         {},
         {}},
        {"baseline of three components in one scan, 7040 x 7040",
         pictures::jpeg_baseline(7040, 7040, 3),
         7040,
         7040,
         0,
         nullptr,
         {416, 292},
         {1760, 1760}},
        {"progressive grey of 8192 x 8192",
         pictures::jpeg_scans(8192, 8192, 2),
         8192,
         8192,
         1024ULL * 1024 * 128,
         "a JPEG whose decoding keeps more than 96 MiB of coefficients",
         {},
         {}},
    };
    // What this case checks is the cost bound and the sizes, not the time:
    // a picture at the coefficients' bound takes a sanitizer build more than
    // the decoding's 3 s (under ThreadSanitizer 7040 x 7040 did), so the
    // time bound is the build's.
    const uikit::DecodeBound bound{uikit::kPictureDecodeTime * uitest::kBuildSlowness};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_FALSE(c.bytes.empty());
        ASSERT_LE(c.bytes.size(), 4u << 20) << "beyond the download bound";
        const std::string path = dir + "/picture.jpg";
        std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
        const uikit::PictureSize size = uikit::picture_file_size(path);
        ASSERT_TRUE(size.known);
        EXPECT_EQ(size.width, c.w);
        EXPECT_EQ(size.height, c.h);
        EXPECT_EQ(size.coefficient_bytes, c.coefficients);
        EXPECT_STREQ(uikit::picture_cost_refusal(size), c.refused);
        test_log::LogMark mark;
        uikit::Decoded outcome = uikit::Decoded::kPicture;
        // The pop-up's picture area.
        GdkPixbuf* popup = uikit::decode_pixbuf(c.bytes, bound, &outcome, {416, 292});
        if (c.refused != nullptr) {
            EXPECT_EQ(popup, nullptr);
            EXPECT_EQ(outcome, uikit::Decoded::kRefused);
            EXPECT_TRUE(mark.has(std::string("pixels refused: ") + c.refused)) << mark.since();
            continue;
        }
        ASSERT_NE(popup, nullptr) << mark.since();
        EXPECT_EQ(gdk_pixbuf_get_width(popup), c.popup.width);
        EXPECT_EQ(gdk_pixbuf_get_height(popup), c.popup.height);
        g_object_unref(popup);
        GdkPixbuf* own = uikit::decode_pixbuf(c.bytes, bound);
        ASSERT_NE(own, nullptr) << mark.since();
        EXPECT_EQ(gdk_pixbuf_get_width(own), c.own.width);
        EXPECT_EQ(gdk_pixbuf_get_height(own), c.own.height);
        g_object_unref(own);
    }
    // The memory a 12 MP photo costs drawn in the pop-up: its decoding at
    // 1/8 and the coefficients of a progressive one (35 MiB), against the
    // 48 MiB of its pixels decoded whole.
#if defined(VESTORILA_UNDER_TSAN)
    // The resident size would count ThreadSanitizer's shadow of every buffer
    // touched (the progressive photo's peak grew by 116 MiB here): the
    // memory is asserted in the other builds.
    GTEST_SKIP() << "ThreadSanitizer's shadow memory is no measure of the decoding's";
#endif
    if (!reset_peak())
        GTEST_SKIP() << "the peak resident size cannot be reset here";
    for (const char* name : {"baseline.jpg", "progressive.jpg", "arithmetic.jpg"}) {
        SCOPED_TRACE(name);
        const std::string bytes = real_pictures::read_file(dir + "/" + name);
        reset_peak();
        const long before = peak_kib();
        GdkPixbuf* pb = uikit::decode_pixbuf(bytes, {}, nullptr, {416, 292});
        ASSERT_NE(pb, nullptr);
        g_object_unref(pb);
        const long grown = peak_kib() - before;
        std::printf("%s in the pop-up: the peak grew by %ld KiB\n", name, grown);
        EXPECT_LT(grown, (std::string(name) == "baseline.jpg" ? 16 : 48) * 1024)
            << "peak grew by " << grown << " KiB";
    }
}

// Decoding in pieces costs about what decoding whole costs: the pieces grow
// with what has been fed, so a loader that works again over what it holds
// at each piece (gdk-pixbuf's GIF loader decodes its first frame again, from
// its start, at each) does not do so thousands of times. Counted, not
// timed: the pieces of a still GIF of 1 MB and of a BMP (a JPEG goes to
// libjpeg whole).
TEST(Pictures, PiecesGrowWithWhatHasBeenFed) {
    for (const real_pictures::Shape& shape : real_shapes()) {
        if (shape.name != "gif-still-1m" && shape.name != "bmp-32-bit")
            continue;
        SCOPED_TRACE(shape.name);
        const std::string bytes = real_pictures::read_file(shape.path);
        const uikit::PictureSize size = uikit::picture_size(bytes);
        ASSERT_TRUE(size.known);
        const std::vector<std::size_t> ends = uikit::decode_pieces(bytes, size.format);
        ASSERT_FALSE(ends.empty());
        EXPECT_EQ(ends.back(), bytes.size());
        for (std::size_t i = 1; i < ends.size(); ++i)
            ASSERT_LT(ends[i - 1], ends[i]);
        // Some tens of pieces, against the thousands of 64-byte ones.
        EXPECT_LT(ends.size(), 80u) << bytes.size() << " bytes";
        EXPECT_GT(ends.size(), 3u);
    }
    // A comment of one-byte sub-blocks is cut small all the same (fed whole,
    // gdk-pixbuf moves the rest of what it holds for each sub-block).
    const std::string comment = pictures::gif_sub_blocks(1 << 20);
    const std::vector<std::size_t> ends = uikit::decode_pieces(comment, uikit::PictureFormat::kGif);
    std::size_t largest = 0, start = 0;
    for (std::size_t end : ends) {
        largest = std::max(largest, end - start);
        start = end;
    }
    EXPECT_LE(largest, 1024u);
}

}  // namespace
