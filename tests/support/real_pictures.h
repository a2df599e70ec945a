// Pictures as real services send them, written by ImageMagick's `convert`
// (what photo editors and common tools write: ICC profiles, XMP packets,
// many text chunks, progressive and CMYK JPEGs, animated GIFs with their
// NETSCAPE2.0 loop) and, where convert writes no such thing, by a small
// insertion of chunks or segments into what it wrote (an animated PNG's
// frames, a JPEG's ICC profile in APP2 segments and its EXIF thumbnail).
//
// Each picture is two flat colours, its left half and its right half, so a
// pixel of each tells whether it was decoded, and at what size it came.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/picture_fixtures.h"

namespace real_pictures {

struct Rgb {
    int r, g, b;
};

struct Shape {
    std::string name;
    std::string path;
    int width = 0, height = 0;  // its own size
    Rgb left{}, right{};        // the colours of its halves
    int tolerance = 8;          // per channel (lossy formats)
    bool left_clear = false;    // its left half fully transparent
};

inline std::string read_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline void write_file(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary) << bytes;
}

inline bool run(const std::string& command) {
    return std::system((command + " 2>/dev/null").c_str()) == 0;
}

inline std::string colour(Rgb c) {
    return "'rgb(" + std::to_string(c.r) + "," + std::to_string(c.g) + "," + std::to_string(c.b) +
           ")'";
}

// convert's arguments for a picture of two halves.
inline std::string halves(int w, int h, Rgb left, Rgb right) {
    return "-size " + std::to_string(w) + "x" + std::to_string(h) + " xc:" + colour(left) +
           " -fill " + colour(right) + " -draw 'rectangle " + std::to_string(w / 2) + ",0 " +
           std::to_string(w - 1) + "," + std::to_string(h - 1) + "'";
}

// Bytes that do not compress (a profile or a packet of real data compresses
// little either).
inline std::string noise(std::size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string out(n, '\0');
    for (char& c : out)
        c = static_cast<char>(gen() & 0xFF);
    return out;
}

inline std::string deflated(const std::string& in) {
    uLongf size = compressBound(static_cast<uLong>(in.size()));
    std::string out(size, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &size,
              reinterpret_cast<const Bytef*>(in.data()), static_cast<uLong>(in.size()), 6);
    out.resize(size);
    return out;
}

// The chunks of a PNG: [offset, offset + 12 + length) each.
struct PngChunk {
    std::string type;
    std::string data;
};
inline std::vector<PngChunk> png_chunks(const std::string& png) {
    std::vector<PngChunk> out;
    for (std::size_t pos = 8; pos + 12 <= png.size();) {
        const std::uint32_t len = (std::uint32_t{static_cast<std::uint8_t>(png[pos])} << 24) |
                                  (std::uint32_t{static_cast<std::uint8_t>(png[pos + 1])} << 16) |
                                  (std::uint32_t{static_cast<std::uint8_t>(png[pos + 2])} << 8) |
                                  std::uint32_t{static_cast<std::uint8_t>(png[pos + 3])};
        out.push_back({png.substr(pos + 4, 4), png.substr(pos + 8, len)});
        pos += 12 + len;
    }
    return out;
}

// The PNG with chunks put in before its first IDAT (and, when after is
// given, those after the last IDAT).
inline std::string png_with(const std::string& png, const std::vector<PngChunk>& before,
                            const std::vector<PngChunk>& after = {}) {
    std::string out = png.substr(0, 8);
    bool put = false;
    const std::vector<PngChunk> chunks = png_chunks(png);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const PngChunk& c = chunks[i];
        if (c.type == "IDAT" && !put) {
            for (const PngChunk& b : before)
                pictures::png_chunk(out, b.type.c_str(), b.data);
            put = true;
        }
        if (c.type == "IEND")
            for (const PngChunk& a : after)
                pictures::png_chunk(out, a.type.c_str(), a.data);
        pictures::png_chunk(out, c.type.c_str(), c.data);
    }
    return out;
}

inline std::string be32(std::uint32_t v) {
    std::string out;
    pictures::put_be32(out, v);
    return out;
}

inline std::string be16(std::uint32_t v) {
    return std::string{static_cast<char>(v >> 8), static_cast<char>(v & 0xFF)};
}

// An animated PNG: the plain picture as its default image and first frame,
// then more frames (fcTL and fdAT) of w x h made from other's image data.
inline std::string apng(const std::string& plain, const std::string& other, int frames, int w,
                        int h) {
    std::string idat;
    for (const PngChunk& c : png_chunks(other))
        if (c.type == "IDAT")
            idat += c.data;
    std::uint32_t seq = 0;
    auto fctl = [&](std::uint32_t s, const std::string& size) {
        return PngChunk{"fcTL", be32(s) + size + be32(0) + be32(0) + be16(10) + be16(100) +
                                    std::string("\0\0", 2)};
    };
    // The first frame is the default image, of the picture's size.
    std::vector<PngChunk> before{{"acTL", be32(static_cast<std::uint32_t>(frames)) + be32(0)},
                                 fctl(seq++, plain.substr(16, 8))};
    std::vector<PngChunk> after;
    for (int i = 1; i < frames; ++i) {
        after.push_back(
            fctl(seq++, be32(static_cast<std::uint32_t>(w)) + be32(static_cast<std::uint32_t>(h))));
        after.push_back({"fdAT", be32(seq++) + idat});
    }
    return png_with(plain, before, after);
}

// A JPEG with segments put in right after its start (SOI).
inline std::string jpeg_with(const std::string& jpeg, const std::string& segments) {
    return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

inline std::string jpeg_segment(std::uint8_t marker, const std::string& payload) {
    return std::string{'\xff', static_cast<char>(marker)} +
           be16(static_cast<std::uint32_t>(payload.size() + 2)) + payload;
}

// An ICC profile of profile bytes in APP2 segments, as photo tools split it.
inline std::string jpeg_icc(const std::string& profile) {
    const std::size_t per = 65519 - 14;
    const std::size_t count = (profile.size() + per - 1) / per;
    std::string out;
    for (std::size_t i = 0; i < count; ++i)
        out += jpeg_segment(0xE2, std::string("ICC_PROFILE\0", 12) + static_cast<char>(i + 1) +
                                      static_cast<char>(count) + profile.substr(i * per, per));
    return out;
}

// An EXIF segment whose second directory holds a thumbnail (a JPEG).
inline std::string jpeg_exif_thumbnail(const std::string& thumbnail) {
    auto le = [](std::uint32_t v, int bytes) {
        std::string out;
        pictures::put_le(out, v, bytes);
        return out;
    };
    std::string tiff = std::string("II*\0", 4) + le(8, 4);
    tiff += le(0, 2) + le(14, 4);  // IFD0: no entries; IFD1 at 14
    const std::uint32_t data = 14 + 2 + 2 * 12 + 4;
    tiff += le(2, 2);
    tiff += le(0x0201, 2) + le(4, 2) + le(1, 4) + le(data, 4);
    tiff +=
        le(0x0202, 2) + le(4, 2) + le(1, 4) + le(static_cast<std::uint32_t>(thumbnail.size()), 4);
    tiff += le(0, 4);
    tiff += thumbnail;
    return jpeg_segment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

// Writes every shape into dir; an empty list when convert is missing or
// fails.
inline std::vector<Shape> write_all(const std::string& dir) {
    std::vector<Shape> out;
    const Rgb red{200, 40, 40}, green{40, 180, 60}, blue{40, 60, 200}, yellow{220, 200, 40};
    const int w = 800, h = 450;
    const std::string base = halves(w, h, red, green);
    // prefix: convert's format for the file ("PNG8:"), when its name does
    // not say enough.
    auto make = [&](const std::string& file, const std::string& args,
                    const std::string& prefix = "") {
        const std::string path = dir + "/" + file;
        return run("convert " + args + " " + prefix + path) ? path : std::string();
    };
    auto add = [&](Shape s) {
        if (!s.path.empty())
            out.push_back(std::move(s));
    };
    const std::string plain = make("plain.png", base);
    // The other frames of an animation: photo-like, so they weigh.
    const std::string other =
        make("other.png", halves(200, 112, blue, yellow) + " -attenuate 0.3 +noise Gaussian");
    if (plain.empty() || other.empty())
        return {};
    const std::string png = read_file(plain);
    auto png_shape = [&](const std::string& name, const std::string& bytes) {
        const std::string path = dir + "/" + name + ".png";
        write_file(path, bytes);
        add({name, path, w, h, red, green});
    };
    // A colour profile of 600 KB, as printer and wide-gamut profiles are.
    png_shape("png-icc-600k", png_with(png, {{"iCCP", std::string("ICC Profile\0\0", 13) +
                                                          deflated(noise(600 * 1024, 1))}}));
    // An XMP packet of 300 KB, as photo editors write it.
    std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'><rdf:RDF>";
    while (xmp.size() < 300 * 1024)
        xmp += "<rdf:li>history step " + std::to_string(xmp.size()) + "</rdf:li>";
    xmp += "</rdf:RDF></x:xmpmeta>";
    png_shape("png-xmp-300k",
              png_with(png, {{"iTXt", std::string("XML:com.adobe.xmp\0\0\0\0\0", 22) + xmp}}));
    std::vector<PngChunk> texts;
    for (int i = 0; i < 200; ++i)
        texts.push_back({"tEXt", "Comment" + std::string(1, '\0') + "note " + std::to_string(i)});
    png_shape("png-200-text", png_with(png, texts));
    png_shape("png-animated", apng(png, read_file(other), 12, 200, 112));
    // Palette with transparency: the left half clear.
    add({"png-palette-trns",
         make("palette.png",
              "-size 800x450 xc:none -fill " + colour(green) + " -draw 'rectangle 400,0 799,449'",
              "PNG8:"),
         w,
         h,
         {0, 0, 0},
         green,
         8,
         true});
    add({"png-grey-alpha",
         make("grey-alpha.png",
              "-size 800x450 xc:none -fill 'rgb(128,128,128)' -draw "
              "'rectangle 400,0 799,449' -define png:color-type=4"),
         w,
         h,
         {0, 0, 0},
         {128, 128, 128},
         8,
         true});
    add({"png-interlaced", make("interlaced.png", base + " -interlace PNG"), w, h, red, green});
    add({"png-16-bit", make("deep.png", base + " -depth 16", "PNG48:"), w, h, red, green});
    // JPEG: progressive with a 500 KB profile in APP2 segments; an EXIF
    // thumbnail of other colours; CMYK.
    const std::string progressive = make("progressive.jpg", base + " -quality 90 -interlace JPEG");
    if (!progressive.empty()) {
        const std::string path = dir + "/jpeg-progressive-icc.jpg";
        write_file(path, jpeg_with(read_file(progressive), jpeg_icc(noise(500 * 1024, 2))));
        add({"jpeg-progressive-icc-500k", path, w, h, red, green, 24});
    }
    const std::string photo = make("photo.jpg", base + " -quality 90");
    const std::string thumb = make("thumb.jpg", halves(160, 90, blue, yellow) + " -quality 80");
    if (!photo.empty() && !thumb.empty()) {
        const std::string path = dir + "/jpeg-exif-thumbnail.jpg";
        write_file(path, jpeg_with(read_file(photo), jpeg_exif_thumbnail(read_file(thumb))));
        add({"jpeg-exif-thumbnail", path, w, h, red, green, 24});
    }
    add({"jpeg-cmyk", make("cmyk.jpg", base + " -colorspace CMYK -quality 95"), w, h, red, green,
         40});
    // GIF: 300 frames as convert writes an animation (a NETSCAPE2.0 loop),
    // a still one of over 1 MB, frames with their own colour tables.
    {
        // A banner's animation as convert writes it (a NETSCAPE2.0 loop, a
        // graphic control extension before each frame): three frames by
        // convert, the last two repeated to 300 (convert takes minutes to
        // write 300).
        const int aw = 320, ah = 180;
        const std::string three =
            make("anim3.gif", "-delay 4 -loop 0 " + halves(aw, ah, red, green) +
                                  " -size 320x180 xc:" + colour(blue) +
                                  " -size 320x180 xc:" + colour(yellow));
        const std::string gif = three.empty() ? std::string() : read_file(three);
        // The frames' starts: each graphic control extension (0x21 0xF9).
        std::vector<std::size_t> starts;
        for (std::size_t at = gif.find("\x21\xf9", 13); at != std::string::npos;
             at = gif.find("\x21\xf9", at + 2))
            starts.push_back(at);
        if (starts.size() == 3 && gif.back() == ';') {
            const std::string repeated = gif.substr(starts[1], gif.size() - 1 - starts[1]);
            std::string out = gif.substr(0, starts[1]);
            for (int i = 0; i < 299 / 2; ++i)
                out += repeated;
            out += gif.substr(starts[1], starts[2] - starts[1]);
            out += ';';
            const std::string path = dir + "/gif-300-frames.gif";
            write_file(path, out);
            add({"gif-300-frames", path, aw, ah, red, green});
        }
    }
    // Noise, but for a square of each colour about where its half is probed.
    add({"gif-still-1m",
         make("still.gif", "-size 1400x900 xc:gray +noise Random -fill " + colour(red) +
                               " -draw 'rectangle 250,350 450,550' -fill " + colour(green) +
                               " -draw 'rectangle 950,350 1150,550' -colors 256"),
         1400, 900, red, green});
    add({"gif-local-colour-tables",
         make("local.gif", "-delay 10 -loop 0 " + base + " \\( " + halves(w, h, blue, yellow) +
                               " -colors 64 \\) \\( " + halves(w, h, yellow, blue) + " \\)"),
         w, h, red, green});
    add({"bmp-32-bit", make("alpha.bmp", base + " -alpha on -define bmp:format=bmp4", "BMP:"), w, h,
         red, green});
    return out;
}

}  // namespace real_pictures
