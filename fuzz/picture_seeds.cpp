// Writes the picture shapes that cost their decoders far more time than
// their bytes into a folder, as seeds of pictures_fuzz too large to keep in
// the repository: a progressive JPEG of 2048 x 2048 whose AC scan is
// repeated 30,000 times (0.54 MB; each scan visits every block, half a
// minute of libjpeg's time without a time bound), a GIF of one frame padded with 2
// MiB of junk, and one after a 2 MiB comment of one-byte sub-blocks (each half a minute when the
// loader gets its bytes in one piece). A decoder without a bound fails the run on each at
// libFuzzer's per-input time-out. And PNGs that carry far more than their
// pixels before their data: 500 zTXt chunks of 7.9 MB inflated each (3.85
// MB; gdk-pixbuf's header reading took 3.8 GB and 50 s), 500 iCCP chunks of
// the same, and a chain of 300,000 empty ancillary chunks (3.6 MB). JPEGs at
// the bounds of what decoding them at their drawn size costs: a baseline
// one of 16384 x 16384 (2048 x 2048 at its decoder's smallest scale, 1 MB)
// and a progressive one of 8192 x 8192 whose coefficients pass their bound.
//   picture_seeds FOLDER
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/support/picture_fixtures.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: picture_seeds FOLDER\n");
        return 2;
    }
    const std::string folder = argv[1];
    const struct {
        const char* name;
        std::string bytes;
    } seeds[] = {
        {"scans_30000_2048.jpg", pictures::jpeg_scans(2048, 2048, 30000)},
        {"junk_2mib.gif", pictures::gif_padded(2u << 20)},
        {"sub_blocks_2mib.gif", pictures::gif_sub_blocks(1u << 20)},
        {"ztxt_500.png", pictures::png_ztxt(500, 7900000)},
        {"iccp_500.png", pictures::png_ancillary("iCCP", 500, 7900000)},
        {"ancillary_chain_300000.png", pictures::png_ancillary("voRa", 300000, 0)},
        {"baseline_16384.jpg", pictures::jpeg_baseline(16384, 16384)},
        {"scans_2_8192.jpg", pictures::jpeg_scans(8192, 8192, 2)},
    };
    for (const auto& seed : seeds) {
        const std::string path = folder + "/" + seed.name;
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << seed.bytes;
        if (!out.flush()) {
            std::fprintf(stderr, "picture_seeds: %s cannot be written\n", path.c_str());
            return 1;
        }
    }
    return 0;
}
