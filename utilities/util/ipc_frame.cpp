#include "utilities/util/ipc_frame.h"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/win_errors.h"

namespace util {

void encode_frame_length(std::uint32_t length, unsigned char out[4]) {
    out[0] = static_cast<unsigned char>(length & 0xff);
    out[1] = static_cast<unsigned char>((length >> 8) & 0xff);
    out[2] = static_cast<unsigned char>((length >> 16) & 0xff);
    out[3] = static_cast<unsigned char>((length >> 24) & 0xff);
}

int send_all(int fd, const void* data, std::size_t size) {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
        ssize_t n = ::send(fd, p, size, MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            plat::set_last_error_from_errno();
            return -1;
        }
        if (n == 0) {
            plat::set_last_error(plat::kWsaEConnReset);
            return -1;
        }
        p += n;
        size -= static_cast<std::size_t>(n);
    }
    return 0;
}

int send_frame(int fd, std::string_view text) {
    if (text.empty() || text.size() > kMaxFrameLength) {
        plat::set_last_error(plat::kErrorInvalidParameter);
        return -1;
    }
    unsigned char header[4];
    encode_frame_length(static_cast<std::uint32_t>(text.size()), header);
    if (send_all(fd, header, sizeof header) != 0)
        return -1;
    return send_all(fd, text.data(), text.size());
}

FrameReader::FrameReader(std::uint32_t max_length) : max_length_(max_length) {}

void FrameReader::reset() {
    header_have_ = 0;
    length_ = 0;
    text_.clear();
    text_.shrink_to_fit();
    text_have_ = 0;
    failed_ = false;
}

char* FrameReader::space() {
    if (header_have_ < sizeof header_)
        return reinterpret_cast<char*>(header_) + header_have_;
    return text_.data() + text_have_;
}

std::size_t FrameReader::space_size() const {
    if (failed_)
        return 0;
    if (header_have_ < sizeof header_)
        return sizeof header_ - header_have_;
    return length_ - text_have_;
}

FrameReader::Status FrameReader::commit(std::size_t n) {
    if (failed_)
        return length_ == 0 ? Status::kEmptyFrame : Status::kTooLong;
    if (header_have_ < sizeof header_) {
        header_have_ += std::min(n, sizeof header_ - header_have_);
        if (header_have_ < sizeof header_)
            return Status::kIncomplete;
        length_ = static_cast<std::uint32_t>(header_[0]) |
                  (static_cast<std::uint32_t>(header_[1]) << 8) |
                  (static_cast<std::uint32_t>(header_[2]) << 16) |
                  (static_cast<std::uint32_t>(header_[3]) << 24);
        if (length_ == 0) {
            failed_ = true;
            return Status::kEmptyFrame;
        }
        if (length_ > max_length_) {
            failed_ = true;
            return Status::kTooLong;
        }
        text_.assign(length_, '\0');
        text_have_ = 0;
        return Status::kIncomplete;
    }
    text_have_ += std::min<std::size_t>(n, length_ - text_have_);
    return text_have_ == length_ ? Status::kComplete : Status::kIncomplete;
}

FrameReader::Status FrameReader::receive(int fd, ssize_t* recv_len) {
    const std::size_t want = space_size();
    if (want == 0) {
        *recv_len = 0;
        if (failed_)
            return length_ == 0 ? Status::kEmptyFrame : Status::kTooLong;
        return Status::kComplete;
    }
    ssize_t n;
    do {
        n = ::recv(fd, space(), want, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    *recv_len = n;
    if (n <= 0) {
        if (n < 0)
            plat::set_last_error_from_errno();
        else
            plat::set_last_error(plat::kErrorSuccess);
        return Status::kIncomplete;
    }
    return commit(static_cast<std::size_t>(n));
}

FrameReader::Status FrameReader::feed(const char* data, std::size_t size, std::size_t* used) {
    std::size_t taken = 0;
    Status status = Status::kIncomplete;
    while (taken < size) {
        const std::size_t want = space_size();
        if (want == 0)
            break;
        const std::size_t n = std::min(want, size - taken);
        std::memcpy(space(), data + taken, n);
        taken += n;
        status = commit(n);
        if (status != Status::kIncomplete)
            break;
    }
    if (used)
        *used = taken;
    if (taken == 0 && space_size() == 0 && !failed_)
        return Status::kComplete;
    if (failed_)
        return length_ == 0 ? Status::kEmptyFrame : Status::kTooLong;
    return status;
}

std::string FrameReader::take_text() {
    std::string out;
    if (header_have_ == sizeof header_ && !failed_ && text_have_ == length_ && length_ > 0)
        out.swap(text_);
    header_have_ = 0;
    length_ = 0;
    text_.clear();
    text_have_ = 0;
    return out;
}

Json parse_frame_text(std::string_view text) {
    const std::size_t nul = text.find('\0');
    if (nul != std::string_view::npos)
        throw Json::parse_error::create(101, nul + 1,
                                        "NUL byte at offset " + std::to_string(nul) +
                                            " of a frame of " + std::to_string(text.size()) +
                                            " bytes",
                                        nullptr);
    return Json::parse(text.begin(), text.end());
}

std::string scan_message_type(std::string_view text) {
    static constexpr std::string_view kKey = "ove_trin_msg_type";
    int depth = 0;
    bool expect_key = false;  // at depth 1, the next string is a key
    bool want_value = false;  // the last key at depth 1 was the type key
    std::size_t i = 0;
    while (i < text.size()) {
        const char c = text[i];
        if (c == '"') {
            // A string: find its closing quote, stepping over escapes.
            std::size_t j = i + 1;
            while (j < text.size() && text[j] != '"')
                j += text[j] == '\\' ? 2 : 1;
            if (j >= text.size())
                return "";
            const std::string_view content = text.substr(i + 1, j - i - 1);
            if (depth == 1) {
                if (want_value)
                    return std::string(content);
                if (expect_key && content == kKey) {
                    // Only a key when a ':' follows.
                    std::size_t k = j + 1;
                    while (k < text.size() && (text[k] == ' ' || text[k] == '\t' ||
                                               text[k] == '\r' || text[k] == '\n'))
                        ++k;
                    if (k < text.size() && text[k] == ':')
                        want_value = true;
                }
                expect_key = false;
            }
            i = j + 1;
            continue;
        }
        if (c == '{' || c == '[') {
            if (depth == 1 && want_value)
                return "";  // the type is not a string
            ++depth;
            if (depth == 1 && c != '{')
                return "";  // not an object
            expect_key = depth == 1;
        } else if (c == '}' || c == ']') {
            if (--depth <= 0)
                return "";
        } else if (depth == 1) {
            if (c == ',') {
                expect_key = true;
                want_value = false;
            } else if (want_value && c != ':' && c != ' ' && c != '\t' && c != '\r' && c != '\n')
                return "";  // a number, true, false or null
        }
        ++i;
    }
    return "";
}

}  // namespace util
