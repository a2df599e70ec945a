// A stand-in engine for the controller's tests, written from the channel's
// wire format alone (it includes none of the system's headers). Started with
// the channel's port argument, it connects to 127.0.0.1, announces itself and
// answers. Behaviour by the environment:
//   FAKE_ENGINE_LOG    file to which every received frame's text is appended,
//                      one line each
//   FAKE_ENGINE_MODE   "normal" (default): answers start_acc with acc_result 0
//                      and one acc_ping_info, stop_acc with stop_acc_result;
//                      "exit_early": exits with status 3 without connecting;
//                      "pieces": sends ove_trin_ok one byte at a time, then an
//                      acc_result and an acc_ping_info in one write.
//   FAKE_ENGINE_WAIT_FOR a file: the engine connects only once it exists
//                      (at most 30 s later), so that another process can dial
//                      the channel first.
//   FAKE_ENGINE_END_WHEN a file: once the channel has closed, the engine
//                      ends only when it exists (at most 120 s later), as
//                      an engine whose clean-up takes long does.
// Exits 0 when the channel closes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

std::string frame(const std::string& text) {
    const std::uint32_t n = static_cast<std::uint32_t>(text.size());
    std::string out;
    for (int i = 0; i < 4; ++i)
        out.push_back(static_cast<char>((n >> (8 * i)) & 0xff));
    return out + text;
}

bool send_bytes(int fd, const std::string& bytes) {
    std::size_t off = 0;
    while (off < bytes.size()) {
        ssize_t n = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

bool recv_exact(int fd, char* out, std::size_t size) {
    std::size_t off = 0;
    while (off < size) {
        ssize_t n = recv(fd, out + off, size - off, 0);
        if (n <= 0)
            return false;
        off += static_cast<std::size_t>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2)
        return 0;
    const char* mode_env = std::getenv("FAKE_ENGINE_MODE");
    const std::string mode = mode_env ? mode_env : "normal";
    if (mode == "exit_early")
        return 3;

    // The argument is the port's two network-order bytes read as a
    // little-endian number.
    if (const char* wait_for = std::getenv("FAKE_ENGINE_WAIT_FOR")) {
        for (int i = 0; i < 3000 && access(wait_for, F_OK) != 0; ++i)
            usleep(10000);
    }
    const unsigned value = static_cast<unsigned>(std::strtoul(argv[1], nullptr, 10));
    const unsigned char bytes[2] = {static_cast<unsigned char>(value & 0xff),
                                    static_cast<unsigned char>(value >> 8)};
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::memcpy(&to.sin_port, bytes, 2);
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0)
        return 2;

    const std::string ok = frame(R"({"ove_trin_msg_type":"ove_trin_ok"})");
    if (mode == "pieces") {
        for (char c : ok) {
            if (!send_bytes(fd, std::string(1, c)))
                return 1;
            usleep(2000);
        }
        send_bytes(fd, frame(R"({"acc_result":0,"ove_trin_msg_type":"acc_result"})") +
                           frame(R"({"global_acc_line":7,"ove_trin_msg_type":"acc_ping_info"})"));
    } else {
        send_bytes(fd, ok);
    }

    FILE* log = nullptr;
    if (const char* path = std::getenv("FAKE_ENGINE_LOG"))
        log = std::fopen(path, "a");
    for (;;) {
        unsigned char head[4];
        if (!recv_exact(fd, reinterpret_cast<char*>(head), 4))
            break;
        const std::uint32_t n = head[0] | (head[1] << 8) | (head[2] << 16) |
                                (static_cast<std::uint32_t>(head[3]) << 24);
        std::string text(n, '\0');
        if (n == 0 || !recv_exact(fd, text.data(), n))
            break;
        if (log) {
            std::fprintf(log, "%s\n", text.c_str());
            std::fflush(log);
        }
        if (text.find(R"("ove_trin_msg_type":"start_acc")") != std::string::npos) {
            send_bytes(fd, frame(R"({"acc_result":0,"ove_trin_msg_type":"acc_result"})"));
            send_bytes(fd, frame(R"({"entry_delay":12,"gay_way_delay":-1,"global_acc_line":3,)"
                                 R"("global_delay":40,"global_load":0,"global_lost_persent":5,)"
                                 R"("global_vec_delay":[41,40],"mode":16,"node_name":"n1",)"
                                 R"("ove_trin_msg_type":"acc_ping_info"})"));
        } else if (text.find(R"("ove_trin_msg_type":"stop_acc")") != std::string::npos) {
            send_bytes(fd, frame(R"({"ove_trin_msg_type":"stop_acc_result"})"));
        }
    }
    if (log)
        std::fclose(log);
    close(fd);
    if (const char* end_when = std::getenv("FAKE_ENGINE_END_WHEN")) {
        for (int i = 0; i < 12000 && access(end_when, F_OK) != 0; ++i)
            usleep(10000);
    }
    return 0;
}
