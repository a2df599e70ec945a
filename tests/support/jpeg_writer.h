// JPEGs written with libjpeg itself, in the shapes other tools write and
// gdk-pixbuf's writer does not: arithmetic-coded (as `cjpeg -arithmetic`
// writes them, baseline or progressive), progressive, and sequential ones of
// one component a scan (as `cjpeg -scans` with such a script writes them).
#pragma once

#include <cstdio>
// After <cstdio>: libjpeg's header uses FILE and size_t without including
// what declares them.
#include <jpeglib.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace jpegs {

struct Shape {
    bool arithmetic = false;
    bool progressive = false;
    bool scan_per_component = false;  // sequential, one component a scan
    bool grey = false;                // one component (the pixels' red)
    int quality = 90;
};

// The picture of width x height whose pixels (RGB, rows from the top) are
// rgb, as a JPEG of the shape; empty when libjpeg refuses.
inline std::string write(const std::vector<std::uint8_t>& rgb, int width, int height,
                         const Shape& shape) {
    struct Failed {
        jpeg_error_mgr err;
        std::jmp_buf jump;
    };
    jpeg_compress_struct cinfo{};
    Failed failed{};
    cinfo.err = jpeg_std_error(&failed.err);
    failed.err.error_exit = [](j_common_ptr c) {
        std::longjmp(static_cast<Failed*>(c->client_data)->jump, 1);
    };
    cinfo.client_data = &failed;
    unsigned char* out = nullptr;
    unsigned long size = 0;
    std::vector<std::uint8_t> grey_row(static_cast<std::size_t>(width));
    jpeg_scan_info scans[4] = {};
    if (setjmp(failed.jump) != 0) {
        jpeg_destroy_compress(&cinfo);
        std::free(out);
        return std::string();
    }
    jpeg_create_compress(&cinfo);
    jpeg_mem_dest(&cinfo, &out, &size);
    cinfo.image_width = static_cast<JDIMENSION>(width);
    cinfo.image_height = static_cast<JDIMENSION>(height);
    cinfo.input_components = shape.grey ? 1 : 3;
    cinfo.in_color_space = shape.grey ? JCS_GRAYSCALE : JCS_RGB;
    jpeg_set_defaults(&cinfo);
    jpeg_set_quality(&cinfo, shape.quality, TRUE);
    cinfo.arith_code = shape.arithmetic ? TRUE : FALSE;
    if (shape.progressive)
        jpeg_simple_progression(&cinfo);
    if (shape.scan_per_component) {
        for (int c = 0; c < cinfo.num_components; ++c) {
            scans[c].comps_in_scan = 1;
            scans[c].component_index[0] = c;
            scans[c].Ss = 0;
            scans[c].Se = 63;
        }
        cinfo.scan_info = scans;
        cinfo.num_scans = cinfo.num_components;
    }
    jpeg_start_compress(&cinfo, TRUE);
    while (cinfo.next_scanline < cinfo.image_height) {
        const std::uint8_t* row = rgb.data() + std::size_t{cinfo.next_scanline} * width * 3;
        if (shape.grey) {
            for (int x = 0; x < width; ++x)
                grey_row[static_cast<std::size_t>(x)] = row[3 * x];
            row = grey_row.data();
        }
        JSAMPROW rows[1] = {const_cast<JSAMPROW>(row)};
        jpeg_write_scanlines(&cinfo, rows, 1);
    }
    jpeg_finish_compress(&cinfo);
    std::string bytes(reinterpret_cast<const char*>(out), size);
    jpeg_destroy_compress(&cinfo);
    std::free(out);
    return bytes;
}

// RGB pixels of four quarters: top left, top right, bottom left, bottom
// right.
inline std::vector<std::uint8_t> quarters(int width, int height, const std::uint8_t (&c)[4][3]) {
    std::vector<std::uint8_t> rgb(static_cast<std::size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) {
            const std::uint8_t* q = c[(y >= height / 2) * 2 + (x >= width / 2)];
            std::uint8_t* p = rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
            p[0] = q[0];
            p[1] = q[1];
            p[2] = q[2];
        }
    return rgb;
}

// The pixels with grain of up to amount either way (the same each time), so
// they weigh as a photo does when coded.
inline std::vector<std::uint8_t> grainy(std::vector<std::uint8_t> rgb, int amount) {
    std::uint32_t state = 12345;
    for (std::uint8_t& v : rgb) {
        state = state * 1103515245u + 12345u;
        const int grain = static_cast<int>((state >> 16) % (2u * amount + 1)) - amount;
        v = static_cast<std::uint8_t>(std::clamp(v + grain, 0, 255));
    }
    return rgb;
}

}  // namespace jpegs
