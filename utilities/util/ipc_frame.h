// The local channel's frame, shared by the engine and the main program: a
// 32-bit little-endian length, then that many bytes of UTF-8 JSON text. A
// length of 0 is not a frame; a length above kMaxFrameLength ends the channel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "utilities/util/json.h"

namespace util {

// Largest frame text either side accepts (16 MiB).
inline constexpr std::uint32_t kMaxFrameLength = 16u * 1024u * 1024u;

// The 4 length bytes of a frame of `length` text bytes.
void encode_frame_length(std::uint32_t length, unsigned char out[4]);

// Sends all `size` bytes, looping over short sends and EINTR, with
// MSG_NOSIGNAL (a closed peer never raises SIGPIPE). 0 when everything went
// out, -1 otherwise (last error set from errno).
int send_all(int fd, const void* data, std::size_t size);

// Sends one frame: the 4 length bytes, then the text. 0 when both went out
// whole; -1 when a send failed (last error set), or when the text is empty or
// longer than kMaxFrameLength (last error kErrorInvalidParameter, nothing
// sent). The caller serialises senders on one socket.
int send_frame(int fd, std::string_view text);

// The JSON value of a frame's text. Raises util::Json's parse error when the
// text is not one JSON value, and when it holds a NUL byte anywhere (the
// parser would stop at the NUL and ignore whatever follows it).
Json parse_frame_text(std::string_view text);

// The top-level "ove_trin_msg_type" text of a frame that may not parse (cut
// short, a number out of range, bytes after a NUL): a scan that follows only
// strings and brackets, looking at the first such key of the outer object.
// The text between the value's quotes as it stands, escapes not decoded; ""
// when the text holds no such key with a string value.
std::string scan_message_type(std::string_view text);

// Incremental reader of the frames of one stream. It asks for at most the
// bytes the current frame still misses, so it never takes bytes of the next
// frame: frames that arrive in pieces or several in one segment are read one
// by one.
class FrameReader {
public:
    enum class Status {
        kIncomplete,  // more bytes are needed
        kComplete,    // a whole frame is in: take it with take_text()
        kEmptyFrame,  // the length was 0: the stream is not usable any more
        kTooLong,     // the length exceeds the bound: the stream is not usable any more
    };

    explicit FrameReader(std::uint32_t max_length = kMaxFrameLength);

    // Where the next received bytes go, and how many the current frame still
    // misses (always at least 1 while the reader is usable).
    char* space();
    std::size_t space_size() const;

    // Accounts for n (1..space_size()) bytes just written into space().
    Status commit(std::size_t n);

    // Receives once from fd into space() (blocking as the descriptor does,
    // MSG_NOSIGNAL, retried on EINTR). *recv_len gets recv's result; when it
    // is 0 or less, nothing was taken and the status is kIncomplete (the
    // caller decides: end of stream or error, errno/last error set).
    Status receive(int fd, ssize_t* recv_len);

    // Takes bytes from memory, at most up to the end of the current frame.
    // *used gets the number taken; the caller feeds the rest afterwards.
    Status feed(const char* data, std::size_t size, std::size_t* used);

    // After kComplete: the frame's text; the reader starts the next frame.
    std::string take_text();

    // The length of the frame being read (valid once its 4 bytes are in).
    std::uint32_t length() const { return length_; }

    // Drops any partly read frame.
    void reset();

private:
    std::uint32_t max_length_;
    unsigned char header_[4] = {0, 0, 0, 0};
    std::size_t header_have_ = 0;
    std::uint32_t length_ = 0;
    std::string text_;
    std::size_t text_have_ = 0;
    bool failed_ = false;
};

}  // namespace util
