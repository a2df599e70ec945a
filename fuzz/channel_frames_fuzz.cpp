// libFuzzer target over the local channel's frame reader and what reads a
// frame's text: the bytes are one stream of the channel, fed to one reader
// whole and to another in pieces whose sizes the input chooses; both must
// give the same frames and end in the same state. Every frame's text goes to
// the JSON reader, the message-type scan and the client's line-quality
// reader. Readers may only accept or refuse: a crash, a sanitizer report or
// an exception other than the documented ones is a fault.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "utilities/util/ipc_frame.h"
#include "utilities/util/json.h"
#include "vestorila/core/acc_ping_info.h"

namespace {

void check(bool ok) {
    if (!ok)
        std::abort();
}

struct Run {
    std::vector<std::string> frames;
    util::FrameReader::Status last = util::FrameReader::Status::kIncomplete;
};

// Feeds stream into a reader in pieces of the sizes `sizes` gives in turn
// (1 to 64 bytes; all at once when sizes is empty).
Run read_stream(std::string_view stream, std::string_view sizes) {
    // A small bound, so that a frame that is too long is met on short inputs.
    util::FrameReader reader(4096);
    Run run;
    std::size_t at = 0;
    std::size_t turn = 0;
    while (at < stream.size()) {
        std::size_t piece = stream.size() - at;
        if (!sizes.empty())
            piece = std::min<std::size_t>(
                piece, 1 + static_cast<unsigned char>(sizes[turn++ % sizes.size()]) % 64);
        while (piece > 0) {
            std::size_t used = 0;
            run.last = reader.feed(stream.data() + at, piece, &used);
            check(used <= piece);
            at += used;
            piece -= used;
            if (run.last == util::FrameReader::Status::kComplete) {
                run.frames.push_back(reader.take_text());
                continue;
            }
            if (run.last != util::FrameReader::Status::kIncomplete)
                return run;     // the stream is not usable any more
            check(piece == 0);  // a frame still incomplete takes all it is given
        }
    }
    return run;
}

void read_frame(const std::string& text) {
    check(!text.empty() && text.size() <= 4096);
    const std::string type = util::scan_message_type(text);
    check(type.size() < text.size());
    util::Json msg;
    try {
        msg = util::parse_frame_text(text);
    } catch (const util::Json::exception&) {
        return;
    }
    if (!msg.is_object())
        return;
    core::AccPingInfo info;
    try {
        core::read_acc_ping_info(msg, &info);
    } catch (const std::exception&) {
    }
    try {
        (void)core::read_frame_integer(msg, "ove_trin_msg_type", 0);
    } catch (const util::Json::type_error&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1)
        return 0;
    // The first byte says how many of the following bytes choose the pieces.
    const std::size_t n_sizes = std::min<std::size_t>(data[0] % 16, size - 1);
    const std::string_view sizes(reinterpret_cast<const char*>(data) + 1, n_sizes);
    const std::string_view stream(reinterpret_cast<const char*>(data) + 1 + n_sizes,
                                  size - 1 - n_sizes);

    const Run whole = read_stream(stream, {});
    const Run pieces = read_stream(stream, sizes.empty() ? std::string_view("\x00", 1) : sizes);
    check(whole.frames == pieces.frames);
    check(whole.last == pieces.last);
    for (const std::string& text : whole.frames)
        read_frame(text);
    return 0;
}
