// Each real-world shape (tests/support/real_pictures.h, with a still GIF near
// the download's 4 MiB bound and full-HD photos) decoded through the client's
// road, uikit::decode_pixbuf, and through gdk-pixbuf's own load of the same
// bytes in one piece (a loader given them in one write), in the same run:
// the counters give each one's processor time per decoding and their ratio
// (road / whole). Both decode at the picture's own size, but 12 MP phone
// photos (4032 x 3024, baseline and progressive), which both decode at the
// pop-up's picture area (416 x 292; gdk-pixbuf's loader told that size).
#include <benchmark/benchmark.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <time.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/real_pictures.h"
#include "tests/support/temp_folder.h"
#include "uikit/picture_size.h"

namespace {

double thread_cpu_s() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

GdkPixbuf* whole_load(const std::string& bytes, uikit::DecodeSize at) {
    GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
    if (at.width > 0)
        gdk_pixbuf_loader_set_size(loader, at.width, at.height);
    gdk_pixbuf_loader_write(loader, reinterpret_cast<const guchar*>(bytes.data()), bytes.size(),
                            nullptr);
    gdk_pixbuf_loader_close(loader, nullptr);
    GdkPixbuf* pb = gdk_pixbuf_loader_get_pixbuf(loader);
    if (pb != nullptr)
        g_object_ref(pb);
    g_object_unref(loader);
    return pb;
}

void decode(benchmark::State& state, const std::string& bytes, uikit::DecodeSize at) {
    double road = 0, whole = 0;
    for (auto _ : state) {
        double t = thread_cpu_s();
        GdkPixbuf* a = uikit::decode_pixbuf(bytes, {std::chrono::seconds(60)}, nullptr, at);
        road += thread_cpu_s() - t;
        t = thread_cpu_s();
        GdkPixbuf* b = whole_load(bytes, at);
        whole += thread_cpu_s() - t;
        if (a == nullptr || b == nullptr) {
            state.SkipWithError("not decoded");
            if (a != nullptr)
                g_object_unref(a);
            if (b != nullptr)
                g_object_unref(b);
            break;
        }
        g_object_unref(a);
        g_object_unref(b);
    }
    const double n = static_cast<double>(state.iterations());
    if (n > 0 && whole > 0) {
        state.counters["road_ms"] = road / n * 1000;
        state.counters["whole_ms"] = whole / n * 1000;
        state.counters["ratio"] = road / whole;
        state.counters["bytes"] = static_cast<double>(bytes.size());
    }
}

}  // namespace

int main(int argc, char** argv) {
    const std::string dir = test_tmp::make_folder("picture-bench");
    std::vector<real_pictures::Shape> shapes = real_pictures::write_all(dir);
    if (shapes.empty()) {
        std::fprintf(stderr, "picture_bench: ImageMagick's convert wrote nothing\n");
        return 1;
    }
    // Larger shapes: a still GIF of noise near the download's bound, a
    // full-HD photo-like JPEG, baseline and progressive, and a PNG of it.
    auto extra = [&](const std::string& name, const std::string& file, const std::string& args) {
        const std::string path = dir + "/" + file;
        if (real_pictures::run("convert " + args + " " + path))
            shapes.push_back({name, path});
    };
    extra("gif-still-4m", "still4m.gif", "-size 2000x2000 xc:gray +noise Random -colors 256");
    const std::string photo =
        "-size 1920x1080 plasma:fractal -blur 0x1 -attenuate 0.3 +noise Gaussian";
    extra("jpeg-full-hd", "fullhd.jpg", photo + " -quality 90");
    extra("jpeg-full-hd-progressive", "fullhd-p.jpg", photo + " -quality 90 -interlace JPEG");
    extra("png-full-hd", "fullhd.png", photo);
    const std::size_t own_size = shapes.size();
    const std::string phone =
        "-size 4032x3024 plasma:fractal -blur 0x1 -attenuate 0.2 +noise Gaussian";
    extra("jpeg-12mp-in-pop-up", "12mp.jpg", phone + " -quality 85");
    extra("jpeg-12mp-progressive-in-pop-up", "12mp-p.jpg", phone + " -quality 85 -interlace JPEG");
    std::vector<std::string> bytes;
    bytes.reserve(shapes.size());
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const real_pictures::Shape& s = shapes[i];
        bytes.push_back(real_pictures::read_file(s.path));
        const uikit::DecodeSize at =
            i < own_size ? uikit::DecodeSize{} : uikit::DecodeSize{416, 292};
        benchmark::RegisterBenchmark(s.name.c_str(), decode, bytes.back(), at)
            ->Unit(benchmark::kMillisecond)
            ->MinTime(0.5);
    }
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    std::filesystem::remove_all(dir);
    return 0;
}
