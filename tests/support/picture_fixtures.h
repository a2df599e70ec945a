// Whole, valid pictures of any size in few bytes, as a hostile server sends
// them: a PNG of zero rows (deflated, so 12000 x 12000 is some 140 KB), a
// 24-bit BMP, a GIF whose one frame is the whole screen, and a JPEG through
// gdk-pixbuf's own writer. Nothing of the picture is allocated to make it.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <zlib.h>

#include <cstdint>
#include <string>

namespace pictures {

inline void put_be32(std::string& out, std::uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((v >> shift) & 0xFF);
}

inline void put_le(std::string& out, std::uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        out += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline void png_chunk(std::string& out, const char* type, const std::string& data) {
    put_be32(out, static_cast<std::uint32_t>(data.size()));
    const std::string body = std::string(type, 4) + data;
    out += body;
    put_be32(out, static_cast<std::uint32_t>(
                      crc32(0, reinterpret_cast<const Bytef*>(body.data()), body.size())));
}

// A grey PNG of width x height, every pixel black.
inline std::string png(std::uint32_t width, std::uint32_t height) {
    std::string out("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_be32(ihdr, width);
    put_be32(ihdr, height);
    ihdr +=
        std::string("\x08\x00\x00\x00\x00", 5);  // 8 bits, grey, deflate, no filter, no interlace
    png_chunk(out, "IHDR", ihdr);
    // Rows of a filter byte and width zero bytes, deflated a row at a time.
    z_stream z{};
    deflateInit(&z, 9);
    const std::string row(width + 1, '\0');
    std::string idat;
    char buf[65536];
    for (std::uint32_t y = 0; y <= height; ++y) {
        const bool last = y == height;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(row.data()));
        z.avail_in = last ? 0 : static_cast<uInt>(row.size());
        do {
            z.next_out = reinterpret_cast<Bytef*>(buf);
            z.avail_out = sizeof buf;
            deflate(&z, last ? Z_FINISH : Z_NO_FLUSH);
            idat.append(buf, sizeof buf - z.avail_out);
        } while (z.avail_out == 0);
    }
    deflateEnd(&z);
    png_chunk(out, "IDAT", idat);
    png_chunk(out, "IEND", "");
    return out;
}

// A 24-bit BMP of width x height, every pixel black.
inline std::string bmp(std::uint32_t width, std::uint32_t height) {
    const std::uint32_t row = (width * 3 + 3) / 4 * 4;
    const std::uint32_t pixels = row * height;
    std::string out = "BM";
    put_le(out, 54 + pixels, 4);
    put_le(out, 0, 4);
    put_le(out, 54, 4);
    put_le(out, 40, 4);
    put_le(out, width, 4);
    put_le(out, height, 4);
    put_le(out, 1, 2);
    put_le(out, 24, 2);
    put_le(out, 0, 4);
    put_le(out, pixels, 4);
    put_le(out, 2835, 4);
    put_le(out, 2835, 4);
    put_le(out, 0, 4);
    put_le(out, 0, 4);
    out.append(pixels, '\0');
    return out;
}

// A GIF of width x height: a two-colour table and one frame over the whole
// screen whose data ends at once (the decoder leaves its pixels clear).
inline std::string gif(std::uint32_t width, std::uint32_t height) {
    std::string out = "GIF89a";
    put_le(out, width, 2);
    put_le(out, height, 2);
    out += std::string("\x80\x00\x00", 3);              // a table of 2 colours
    out += std::string("\x00\x00\x00\xff\xff\xff", 6);  // black, white
    out += ',';                                         // image descriptor
    put_le(out, 0, 2);
    put_le(out, 0, 2);
    put_le(out, width, 2);
    put_le(out, height, 2);
    out += '\0';
    out += std::string("\x02\x01\x2c\x00", 4);  // code size 2: clear, end
    out += ';';
    return out;
}

// A GIF89a of width x height with frames frames, each a graphic-control
// block (10 ms) and an image of only a clear and an end code: 22 bytes a
// frame. Animations like it cost gdk-pixbuf a time that grows with the
// square of the frame count.
inline std::string gif_frames(std::uint32_t width, std::uint32_t height, std::uint32_t frames) {
    std::string out = "GIF89a";
    put_le(out, width, 2);
    put_le(out, height, 2);
    out += std::string("\x80\x00\x00", 3);              // a table of 2 colours
    out += std::string("\x00\x00\x00\xff\xff\xff", 6);  // black, white
    out.reserve(out.size() + std::size_t{22} * frames + 1);
    for (std::uint32_t i = 0; i < frames; ++i) {
        out += std::string("\x21\xf9\x04\x00\x01\x00\x00\x00", 8);  // graphic control
        out += ',';
        put_le(out, 0, 2);
        put_le(out, 0, 2);
        put_le(out, width, 2);
        put_le(out, height, 2);
        out += '\0';
        out += std::string("\x02\x01\x2c\x00", 4);  // code size 2: clear, end
    }
    out += ';';
    return out;
}

// A JPEG of width x height (both at most 65500), written by gdk-pixbuf.
inline std::string jpeg(int width, int height) {
    GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, width, height);
    if (pb == nullptr)
        return std::string();
    gdk_pixbuf_fill(pb, 0x336699ff);
    gchar* data = nullptr;
    gsize size = 0;
    std::string out;
    if (gdk_pixbuf_save_to_buffer(pb, &data, &size, "jpeg", nullptr, "quality", "50", nullptr))
        out.assign(data, size);
    g_free(data);
    g_object_unref(pb);
    return out;
}

// Shapes that cost gdk-pixbuf far more time than their bytes suggest.

// Bits into JPEG entropy-coded data: most significant first, a 0xFF byte
// followed by a stuffed zero, the last byte filled with ones.
class JpegBits {
public:
    void put(std::uint32_t bits, int count) {
        for (int i = count - 1; i >= 0; --i) {
            byte_ = static_cast<std::uint8_t>((byte_ << 1) | ((bits >> i) & 1));
            if (++filled_ == 8)
                flush_byte();
        }
    }
    std::string finish() {
        while (filled_ != 0)
            put(1, 1);
        return std::move(out_);
    }

private:
    void flush_byte() {
        out_ += static_cast<char>(byte_);
        if (byte_ == 0xFF)
            out_ += '\0';
        byte_ = 0;
        filled_ = 0;
    }
    std::string out_;
    std::uint8_t byte_ = 0;
    int filled_ = 0;
};

inline void put_be16(std::string& out, std::uint32_t v) {
    out += static_cast<char>((v >> 8) & 0xFF);
    out += static_cast<char>(v & 0xFF);
}

// A valid progressive grey JPEG of width x height whose AC scan (every
// block empty, one end-of-band run) is repeated scans times: some 18 bytes
// a scan at 2048 x 2048. gdk-pixbuf's loader paints the whole picture after
// every scan, so its time grows with scans x pixels (a 4 MB file of 259,000
// scans costs more than half an hour), while each scan costs the bytes
// almost nothing.
inline std::string jpeg_scans(std::uint32_t width, std::uint32_t height, std::uint32_t scans) {
    std::string out("\xff\xd8", 2);
    out += std::string("\xff\xdb\x00\x43\x00", 5);  // quantisation table 0: all ones
    out.append(64, '\x01');
    out += std::string("\xff\xc2\x00\x0b\x08", 5);  // progressive frame, 8 bits
    put_be16(out, height);
    put_be16(out, width);
    out += std::string("\x01\x01\x11\x00", 4);  // one component, 1 x 1, table 0
    // DC table 0: one code, '0', for category 0 (no change).
    out += std::string("\xff\xc4\x00\x14\x00\x01", 6);
    out.append(15, '\0');
    out += '\0';
    // AC table 0: the fifteen end-of-band runs EOB0..EOB14, 4 bits each.
    out += std::string("\xff\xc4\x00\x22\x10\x00\x00\x00\x0f", 9);
    out.append(12, '\0');
    for (int r = 0; r <= 14; ++r)
        out += static_cast<char>(r << 4);
    const std::uint32_t blocks = ((width + 7) / 8) * ((height + 7) / 8);
    // The DC scan: every block's DC unchanged, one bit each.
    out += std::string("\xff\xda\x00\x08\x01\x01\x00\x00\x00\x00", 10);
    JpegBits dc;
    for (std::uint32_t i = 0; i < blocks; ++i)
        dc.put(0, 1);
    out += dc.finish();
    // One AC scan of bands 1..63: every block empty, in runs of at most
    // 32767 blocks.
    JpegBits ac;
    for (std::uint32_t left = blocks; left > 0;) {
        const std::uint32_t run = left < 32767 ? left : 32767;
        int r = 0;
        while ((2u << r) <= run)
            ++r;
        ac.put(static_cast<std::uint32_t>(r), 4);
        if (r > 0)
            ac.put(run - (1u << r), r);
        left -= run;
    }
    const std::string scan =
        std::string("\xff\xda\x00\x08\x01\x01\x00\x01\x3f\x00", 10) + ac.finish();
    out.reserve(out.size() + scan.size() * scans + 2);
    for (std::uint32_t i = 0; i < scans; ++i)
        out += scan;
    out += std::string("\xff\xd9", 2);
    return out;
}

// A valid baseline JPEG of width x height in a quarter of a byte a block:
// every block empty (its DC unchanged, then the end of the block), each a
// code of one bit. Grey, or of components (1 to 4) of 1 x 1 sampling, all in
// one scan or, with scan_per_component, one scan each (sequential scans, as
// `cjpeg -scans` writes them with a script of one component a scan).
// 16384 x 16384 grey is some 1 MB.
inline std::string jpeg_baseline(std::uint32_t width, std::uint32_t height,
                                 std::uint32_t components = 1, bool scan_per_component = false) {
    std::string out("\xff\xd8", 2);
    out += std::string("\xff\xdb\x00\x43\x00", 5);  // quantisation table 0: all ones
    out.append(64, '\x01');
    out += std::string("\xff\xc0", 2);  // baseline frame, 8 bits
    put_be16(out, 8 + 3 * components);
    out += '\x08';
    put_be16(out, height);
    put_be16(out, width);
    out += static_cast<char>(components);
    for (std::uint32_t c = 1; c <= components; ++c)
        out += std::string{static_cast<char>(c), '\x11', '\x00'};  // 1 x 1, table 0
    // DC table 0 and AC table 0: one code, '0', for category 0 and for the
    // end of the block.
    for (const char table : {'\x00', '\x10'}) {
        out += std::string("\xff\xc4\x00\x14", 4);
        out += table;
        out += '\x01';
        out.append(15, '\0');
        out += '\0';
    }
    const std::uint64_t blocks = std::uint64_t{(width + 7) / 8} * ((height + 7) / 8);
    // A scan of the components first .. first + count - 1 (DC and AC table
    // 0), every block empty.
    auto scan = [&](std::uint32_t first, std::uint32_t count) {
        out += std::string("\xff\xda", 2);
        put_be16(out, 6 + 2 * count);
        out += static_cast<char>(count);
        for (std::uint32_t c = first; c < first + count; ++c)
            out += std::string{static_cast<char>(c), '\x00'};
        out += std::string("\x00\x3f\x00", 3);
        out.append(static_cast<std::size_t>((blocks * count * 2 + 7) / 8), '\0');
    };
    if (scan_per_component)
        for (std::uint32_t c = 1; c <= components; ++c)
            scan(c, 1);
    else
        scan(1, components);
    out += std::string("\xff\xd9", 2);
    return out;
}

// An EXIF segment (APP1) whose first directory gives the orientation, in
// the byte order a camera writes (big-endian "MM" or little-endian "II").
// count is the entry's count of values (one for a camera's).
inline std::string jpeg_exif_orientation(int orientation, bool big_endian = true,
                                         std::uint32_t count = 1) {
    auto put = [big_endian](std::string& out, std::uint32_t v, int bytes) {
        for (int i = 0; i < bytes; ++i) {
            const int shift = big_endian ? 8 * (bytes - 1 - i) : 8 * i;
            out += static_cast<char>((v >> shift) & 0xFF);
        }
    };
    std::string tiff = big_endian ? std::string("MM\0*", 4) : std::string("II*\0", 4);
    put(tiff, 8, 4);  // the first directory
    put(tiff, 2, 2);  // two entries: the maker, then the orientation
    put(tiff, 0x010F, 2);
    put(tiff, 2, 2);  // ASCII
    put(tiff, 4, 4);
    tiff += std::string("cam", 4);
    put(tiff, 0x0112, 2);
    put(tiff, 3, 2);  // SHORT
    put(tiff, count, 4);
    put(tiff, static_cast<std::uint32_t>(orientation), 2);
    put(tiff, 0, 2);
    put(tiff, 0, 4);  // no next directory
    const std::string payload = std::string("Exif\0\0", 6) + tiff;
    std::string out("\xff\xe1", 2);
    put_be16(out, static_cast<std::uint32_t>(payload.size() + 2));
    return out + payload;
}

// A 16 x 16 GIF of one frame followed by junk zero bytes, then the trailer.
// gdk-pixbuf skips such bytes one at a time and, fed them in one piece,
// moves the rest of its buffer for each (1 MiB: seconds; 4 MiB: minutes).
inline std::string gif_padded(std::uint32_t junk) {
    std::string out = gif(16, 16);
    out.pop_back();  // the trailer
    out.append(junk, '\0');
    out += ';';
    return out;
}

// A 16 x 16 GIF of one frame after a comment of sub_blocks sub-blocks of
// one byte each: valid, and as slow for gdk-pixbuf fed in one piece as the
// junk above.
inline std::string gif_sub_blocks(std::uint32_t sub_blocks) {
    const std::string frame = gif(16, 16);
    std::string out = frame.substr(0, 19);  // header, screen, colour table
    out += std::string("\x21\xfe", 2);
    out.reserve(out.size() + 2 * std::size_t{sub_blocks} + frame.size());
    for (std::uint32_t i = 0; i < sub_blocks; ++i)
        out += std::string("\x01x", 2);
    out += '\0';
    out += frame.substr(19);
    return out;
}

// A 16 x 16 PNG whose header is followed by chunks ancillary chunks of
// the type given: empty when inflated is 0, else a name and inflated zero
// bytes deflated, as zTXt and iCCP hold them (7,900,000 bytes deflate to
// some 7.7 KB).
inline std::string png_ancillary(const char* type, std::uint32_t chunks, std::uint32_t inflated) {
    std::string data;
    if (inflated > 0) {
        data.assign("Comment\0\0", 9);  // name, its end, deflate
        z_stream z{};
        deflateInit(&z, 9);
        static const char zeros[65536] = {};
        char buf[65536];
        for (std::uint32_t left = inflated;;) {
            const std::uint32_t in = left < sizeof zeros ? left : sizeof zeros;
            left -= in;
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(zeros));
            z.avail_in = in;
            const int flush = left == 0 ? Z_FINISH : Z_NO_FLUSH;
            do {
                z.next_out = reinterpret_cast<Bytef*>(buf);
                z.avail_out = sizeof buf;
                deflate(&z, flush);
                data.append(buf, sizeof buf - z.avail_out);
            } while (z.avail_out == 0);
            if (left == 0)
                break;
        }
        deflateEnd(&z);
    }
    std::string chunk;
    png_chunk(chunk, type, data);
    const std::string plain = png(16, 16);
    const std::size_t after_header = 8 + 12 + 13;
    std::string out = plain.substr(0, after_header);
    out.reserve(plain.size() + chunk.size() * chunks);
    for (std::uint32_t i = 0; i < chunks; ++i)
        out += chunk;
    out += plain.substr(after_header);
    return out;
}

// A 16 x 16 PNG of chunks zTXt comments of inflated bytes each before its
// data: valid, within the byte and pixel bounds, and gdk-pixbuf's PNG loader
// inflates and keeps every comment before it reaches the image data (and
// announces the size only there): 500 of 7.9 MB, a 3.85 MB file, cost it
// some 3.9 GB and a minute of processor time.
inline std::string png_ztxt(std::uint32_t chunks, std::uint32_t inflated) {
    return png_ancillary("zTXt", chunks, inflated);
}

}  // namespace pictures
