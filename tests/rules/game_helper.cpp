// A stand-in game for the owner-lookup tests, copied to a temporary folder as
// "game.exe" before it runs.
//
//   game_helper tcp4|udp4|tcp6|udp6 PEER_PORT [drop]
//
// Opens one socket bound to the unspecified address with a port of the
// system's choice (tcp6/udp6: ::, dual-stack), connects it to 127.0.0.1
// (as ::ffff:127.0.0.1 for the dual-stack kinds) on PEER_PORT unless that is
// 0, prints its local port and holds the socket until standard input ends.
// With "drop" (when run as root) it then runs as user 65534, so the socket's
// owner in the kernel's table (root) is not the process's user.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
    if (argc != 3 && argc != 4)
        return 2;
    const std::string kind = argv[1];
    const int peer_port = std::atoi(argv[2]);
    const bool v6 = kind == "tcp6" || kind == "udp6";
    const int type = (kind == "tcp4" || kind == "tcp6") ? SOCK_STREAM : SOCK_DGRAM;
    int fd = socket(v6 ? AF_INET6 : AF_INET, type | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return 1;
    sockaddr_storage local{};
    socklen_t len;
    if (v6) {
        int off = 0;
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&local);
        in6->sin6_family = AF_INET6;
        len = sizeof(sockaddr_in6);
    } else {
        auto* in = reinterpret_cast<sockaddr_in*>(&local);
        in->sin_family = AF_INET;
        len = sizeof(sockaddr_in);
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&local), len) != 0)
        return 1;
    if (peer_port != 0) {
        sockaddr_storage peer{};
        if (v6) {
            auto* in6 = reinterpret_cast<sockaddr_in6*>(&peer);
            in6->sin6_family = AF_INET6;
            inet_pton(AF_INET6, "::ffff:127.0.0.1", &in6->sin6_addr);
            in6->sin6_port = htons(static_cast<std::uint16_t>(peer_port));
        } else {
            auto* in = reinterpret_cast<sockaddr_in*>(&peer);
            in->sin_family = AF_INET;
            in->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            in->sin_port = htons(static_cast<std::uint16_t>(peer_port));
        }
        if (connect(fd, reinterpret_cast<sockaddr*>(&peer), len) != 0)
            return 1;
    }
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0)
        return 1;
    const std::uint16_t port = v6 ? reinterpret_cast<sockaddr_in6*>(&local)->sin6_port
                                  : reinterpret_cast<sockaddr_in*>(&local)->sin_port;
    if (argc == 4 && std::strcmp(argv[3], "drop") == 0 &&
        (setgid(65534) != 0 || setuid(65534) != 0))
        return 1;
    std::printf("%u\n", ntohs(port));
    std::fflush(stdout);
    char c;
    while (read(0, &c, 1) > 0) {
    }
    close(fd);
    return 0;
}
