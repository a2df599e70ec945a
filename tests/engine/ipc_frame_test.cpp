// The channel's frame codec over real socket pairs.
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <string>
#include <thread>
#include <vector>

#include "platform/win_errors.h"
#include "utilities/util/ipc_frame.h"

using util::FrameReader;

namespace {

// Owns both ends of a connected Unix stream socket pair. The destructor closes each descriptor
// that is still non-negative, so a test that closes one end early sets it to -1 to avoid closing
// it twice.
struct SocketPair {
    int a = -1, b = -1;
    SocketPair() {
        int fds[2];
        // SOCK_CLOEXEC keeps both descriptors out of any child process the code under test might
        // start.
        EXPECT_EQ(0, socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds));
        a = fds[0];
        b = fds[1];
    }
    ~SocketPair() {
        if (a >= 0)
            close(a);
        if (b >= 0)
            close(b);
    }
};

// Builds the exact bytes of one frame: the four-byte header from encode_frame_length, then the
// text. For example, "ab" becomes 02 00 00 00 'a' 'b'.
std::string frame_bytes(const std::string& text) {
    unsigned char h[4];
    util::encode_frame_length(static_cast<std::uint32_t>(text.size()), h);
    return std::string(reinterpret_cast<char*>(h), 4) + text;
}

// Reads frames from fd until `count` frames are in or the stream fails.
std::vector<std::string> read_frames(int fd, std::size_t count, FrameReader::Status* last) {
    // One reader lives for the whole call, so a frame split across several receive calls is put
    // back together.
    FrameReader reader;
    std::vector<std::string> out;
    *last = FrameReader::Status::kIncomplete;
    while (out.size() < count) {
        ssize_t n = 0;
        FrameReader::Status s = reader.receive(fd, &n);
        *last = s;
        // A complete frame is taken and the loop goes on. kIncomplete with n > 0 also goes on. Any
        // other status, or n <= 0 (end of stream or error), stops the loop, and *last keeps that
        // final status.
        if (s == FrameReader::Status::kComplete)
            out.push_back(reader.take_text());
        else if (s != FrameReader::Status::kIncomplete || n <= 0)
            break;
    }
    return out;
}

}  // namespace

// The least significant byte comes first: 0x01020304 encodes as 04 03 02 01.
TEST(IpcFrame, LengthIsLittleEndian) {
    unsigned char h[4];
    util::encode_frame_length(0x01020304u, h);
    EXPECT_EQ(h[0], 0x04);
    EXPECT_EQ(h[1], 0x03);
    EXPECT_EQ(h[2], 0x02);
    EXPECT_EQ(h[3], 0x01);
}

TEST(IpcFrame, SendFrameWritesLengthThenText) {
    SocketPair sp;
    ASSERT_EQ(0, util::send_frame(sp.a, "{\"a\":1}"));
    char buf[64];
    ssize_t n = recv(sp.b, buf, sizeof buf, 0);
    // Eleven bytes are four header bytes (7, little-endian) followed by the seven bytes of
    // {"a":1}.
    ASSERT_EQ(n, 11);
    EXPECT_EQ(std::string(buf, 11), std::string("\x07\x00\x00\x00{\"a\":1}", 11));
}

TEST(IpcFrame, SendRefusesEmptyAndOversizedText) {
    SocketPair sp;
    EXPECT_EQ(-1, util::send_frame(sp.a, ""));
    EXPECT_EQ(plat::kErrorInvalidParameter, plat::get_last_error());
    std::string big(util::kMaxFrameLength + 1, 'x');
    EXPECT_EQ(-1, util::send_frame(sp.a, big));
    // Nothing went out.
    close(sp.a);
    sp.a = -1;
    // With the writing end closed, a recv of 0 shows that neither refused call queued any bytes.
    char c;
    EXPECT_EQ(0, recv(sp.b, &c, 1, 0));
}

TEST(IpcFrame, SendToClosedPeerFailsWithoutSignal) {
    SocketPair sp;
    // The reading end is closed first, so the send meets a peer that can no longer receive.
    close(sp.b);
    sp.b = -1;
    // Without MSG_NOSIGNAL this would raise SIGPIPE and end the test program.
    EXPECT_EQ(-1, util::send_frame(sp.a, "{\"x\":0}"));
}

TEST(IpcFrame, LargeFrameGoesOutWholeThroughSmallBuffers) {
    SocketPair sp;
    int small = 4096;
    // With 4096-byte buffers, a 3 MiB frame needs many partial writes, so this checks that
    // send_frame keeps writing until the whole frame is out.
    setsockopt(sp.a, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
    setsockopt(sp.b, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    std::string text(3 * 1024 * 1024, 'q');
    // A marker every 997 bytes makes a dropped, repeated or shifted chunk show up in the
    // comparison, which uniform text would hide.
    for (std::size_t i = 0; i < text.size(); i += 997)
        text[i] = static_cast<char>('a' + (i % 26));
    FrameReader::Status last;
    std::vector<std::string> got;
    // The reader runs on its own thread because the sender blocks as soon as the small buffers
    // fill.
    std::thread reader([&] { got = read_frames(sp.b, 1, &last); });
    EXPECT_EQ(0, util::send_frame(sp.a, text));
    reader.join();
    ASSERT_EQ(got.size(), 1u);
    // EXPECT_TRUE on == keeps a failure from printing both 3 MiB strings.
    EXPECT_TRUE(got[0] == text);
}

TEST(IpcFrame, ReaderTakesPiecesAndCoalescedFrames) {
    SocketPair sp;
    const std::string f1 = frame_bytes("{\"ove_trin_msg_type\":\"one\"}");
    const std::string f2 = frame_bytes("{\"k\":2}");
    const std::string f3 = frame_bytes("[3]");
    // Length split 1+3, then text split, then two whole frames in one write.
    std::string all = f1 + f2 + f3;
    // Sends bytes [0,1) and [1,4), which splits the header 1+3. Then [4,10) and [10,f1.size())
    // split f1's text. The last send carries f2 and f3 together.
    std::vector<std::size_t> cuts = {1, 4, 10, f1.size()};
    std::thread writer([&] {
        std::size_t pos = 0;
        for (std::size_t cut : cuts) {
            send(sp.a, all.data() + pos, cut - pos, MSG_NOSIGNAL);
            pos = cut;
            // The pause gives the reader time to take each piece on its own, so the splits
            // actually reach it separately.
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        send(sp.a, all.data() + pos, all.size() - pos, MSG_NOSIGNAL);
    });
    FrameReader::Status last;
    auto got = read_frames(sp.b, 3, &last);
    writer.join();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0], "{\"ove_trin_msg_type\":\"one\"}");
    EXPECT_EQ(got[1], "{\"k\":2}");
    EXPECT_EQ(got[2], "[3]");
}

TEST(IpcFrame, ReaderNeverAsksPastTheCurrentFrame) {
    FrameReader r;
    // A fresh reader asks only for the four header bytes.
    EXPECT_EQ(r.space_size(), 4u);
    const std::string two = frame_bytes("ab") + frame_bytes("cde");
    std::size_t used = 0;
    // Of the 13 bytes offered, only the first frame's 4+2 = 6 are consumed. Space stays 0 until
    // take_text frees the reader.
    EXPECT_EQ(r.feed(two.data(), two.size(), &used), FrameReader::Status::kComplete);
    EXPECT_EQ(used, 6u);
    EXPECT_EQ(r.space_size(), 0u);
    EXPECT_EQ(r.take_text(), "ab");
    std::size_t used2 = 0;
    // Feeding resumes at offset 6, and the second frame uses 4+3 = 7 bytes.
    EXPECT_EQ(r.feed(two.data() + used, two.size() - used, &used2), FrameReader::Status::kComplete);
    EXPECT_EQ(used2, 7u);
    EXPECT_EQ(r.take_text(), "cde");
}

TEST(IpcFrame, ZeroAndOversizedLengthsEndTheStream) {
    struct Case {
        std::uint32_t length;
        FrameReader::Status want;
    } cases[] = {
        {0, FrameReader::Status::kEmptyFrame},
        {util::kMaxFrameLength + 1, FrameReader::Status::kTooLong},
        {0xffffffffu, FrameReader::Status::kTooLong},
    };
    for (const Case& c : cases) {
        FrameReader r;
        unsigned char h[4];
        util::encode_frame_length(c.length, h);
        std::string bytes(reinterpret_cast<char*>(h), 4);
        bytes += "{\"x\":1}";
        std::size_t used = 0;
        // Each bad length stops the reader right after the header: zero gives kEmptyFrame,
        // anything above kMaxFrameLength gives kTooLong. The text is never read, space stays 0 and
        // take_text is empty.
        EXPECT_EQ(r.feed(bytes.data(), bytes.size(), &used), c.want) << c.length;
        EXPECT_EQ(used, 4u);
        EXPECT_EQ(r.space_size(), 0u);
        EXPECT_EQ(r.take_text(), "");
    }
    // At the bound exactly the frame is taken.
    FrameReader r;
    unsigned char h[4];
    util::encode_frame_length(util::kMaxFrameLength, h);
    std::size_t used = 0;
    // At exactly kMaxFrameLength the header is accepted, and the reader asks for the full body.
    EXPECT_EQ(r.feed(reinterpret_cast<char*>(h), 4, &used), FrameReader::Status::kIncomplete);
    EXPECT_EQ(r.space_size(), util::kMaxFrameLength);
}

TEST(IpcFrame, ReceiveReportsEndOfStream) {
    SocketPair sp;
    std::string part = frame_bytes("{\"a\":1}").substr(0, 6);
    send(sp.a, part.data(), part.size(), MSG_NOSIGNAL);
    close(sp.a);
    sp.a = -1;
    FrameReader r;
    ssize_t n = 0;
    // Six of the eleven frame bytes were sent. The first receive reads only the 4 header bytes it
    // asked for, the next reads the 2 body bytes left, and the third returns 0 at end of stream
    // while still reporting kIncomplete. Callers must therefore check n, as read_frames does.
    EXPECT_EQ(r.receive(sp.b, &n), FrameReader::Status::kIncomplete);
    EXPECT_EQ(n, 4);
    EXPECT_EQ(r.receive(sp.b, &n), FrameReader::Status::kIncomplete);
    EXPECT_EQ(n, 2);
    EXPECT_EQ(r.receive(sp.b, &n), FrameReader::Status::kIncomplete);
    EXPECT_EQ(n, 0);
}

TEST(IpcFrameText, NulAnywhereMakesTheTextInvalid) {
    using namespace std::string_literals;
    // The parser alone would stop at the NUL and accept the first message.
    const std::string cases[] = {
        R"({"ove_trin_msg_type":"stop_acc"})"s + '\0' + "garbage",
        R"({"ove_trin_msg_type":"stop_acc"})"s + '\0',
        '\0' + R"({"ove_trin_msg_type":"stop_acc"})"s,
        R"({"ove_trin_msg_type":"stop)"s + '\0' + R"(_acc"})",
    };
    // A NUL at the start, the middle, the end, or inside a string all make parse_frame_text throw
    // parse_error.
    for (const std::string& text : cases)
        EXPECT_THROW(util::parse_frame_text(text), util::Json::parse_error) << text.size();
    EXPECT_EQ(util::parse_frame_text(R"({"ove_trin_msg_type":"stop_acc"})")["ove_trin_msg_type"],
              "stop_acc");
    // Not JSON, or a number out of range: raises as the parser does.
    EXPECT_THROW(util::parse_frame_text(R"({"a":1e400})"), util::Json::exception);
    EXPECT_THROW(util::parse_frame_text("{"), util::Json::parse_error);
}

TEST(IpcFrameText, ScanFindsTheTypeOfTextsThatDoNotParse) {
    using namespace std::string_literals;
    const std::pair<std::string, std::string> cases[] = {
        {R"({"game_info":{"hot":1e400},"ove_trin_msg_type":"start_acc"})", "start_acc"},
        {R"({"ove_trin_msg_type":"start_acc","game_info":{"hot":1e400}})", "start_acc"},
        {R"({ "select_mode" : 1e400 , "ove_trin_msg_type" : "start_acc" })", "start_acc"},
        {R"({"ove_trin_msg_type":"start_acc","game_info":{"name":"cut sh)", "start_acc"},
        {R"({"ove_trin_msg_type":"start_acc"})"s + '\0' + "tail", "start_acc"},
        // Only the outer object's key counts, never one inside a record or a string.
        {R"({"game_info":{"ove_trin_msg_type":"start_acc"},"x":1e400})", ""},
        {R"({"a":"\"ove_trin_msg_type\":\"start_acc\"","x":1e400})", ""},
        {R"({"a":["ove_trin_msg_type","start_acc"],"x":1e400})", ""},
        {R"(["ove_trin_msg_type","start_acc"])", ""},
        // A value rather than a key, or a type that is not text.
        {R"({"a":"ove_trin_msg_type","b":"start_acc"})", ""},
        {R"({"ove_trin_msg_type":7,"b":"start_acc"})", ""},
        {R"({"ove_trin_msg_type":{"x":"start_acc"}})", ""},
        {R"({"ove_trin_msg_type":"stop_acc","x":1e400})", "stop_acc"},
        {"", ""},
        {"not json", ""},
    };
    // scan_message_type returns the string value of the outer object's "ove_trin_msg_type" key
    // even when the text does not parse (an out-of-range number, truncation, a trailing NUL).
    // Nested keys, values, arrays, non-string types, empty text and non-JSON text all give "".
    for (const auto& [text, type] : cases)
        EXPECT_EQ(util::scan_message_type(text), type) << text;
}
