// A test peer that floods a loopback TCP port with connections: eight
// dialers each keep up to 64 connections waiting for the server to end them
// and dial again as fast as they can, until standard input closes or 60 s
// have passed. It prints "flooding" once 64 connections were made, and at
// the end "made kept": connections made, and those the server did not end
// within 2 s.
// Usage: channel_flood PORT (host byte order).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <thread>
#include <vector>

int main(int argc, char** argv) {
    if (argc != 2)
        return 2;
    const auto port = static_cast<std::uint16_t>(std::strtoul(argv[1], nullptr, 10));
    std::atomic<long> made{0}, kept{0};
    std::atomic<bool> done{false};
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    std::vector<std::thread> dialers;
    for (int i = 0; i < 8; ++i) {
        dialers.emplace_back([&] {
            struct Open {
                int fd;
                std::chrono::steady_clock::time_point since;
            };
            std::vector<Open> open;
            auto settle = [&] {
                std::vector<pollfd> p;
                for (const auto& o : open)
                    p.push_back(pollfd{o.fd, POLLIN, 0});
                poll(p.data(), p.size(), 0);
                const auto now = std::chrono::steady_clock::now();
                std::vector<Open> still;
                for (std::size_t k = 0; k < open.size(); ++k) {
                    char c;
                    const bool ended =
                        p[k].revents != 0 && recv(open[k].fd, &c, 1, MSG_DONTWAIT) <= 0;
                    if (!ended && now - open[k].since < std::chrono::seconds(2)) {
                        still.push_back(open[k]);
                        continue;
                    }
                    if (!ended)
                        ++kept;
                    close(open[k].fd);
                }
                open.swap(still);
            };
            while (!done.load() && std::chrono::steady_clock::now() < end) {
                // Up to 64 connections of each dialer wait at once.
                if (open.size() >= 64) {
                    settle();
                    continue;
                }
                const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                sockaddr_in to{};
                to.sin_family = AF_INET;
                to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
                to.sin_port = htons(port);
                if (fd < 0)
                    continue;
                if (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof(to)) != 0) {
                    close(fd);
                    continue;
                }
                if (++made == 64) {
                    std::printf("flooding\n");
                    std::fflush(stdout);
                }
                open.push_back({fd, std::chrono::steady_clock::now()});
                if (made.load() % 16 == 0)
                    settle();
            }
            // The last ones: each gets its 2 s.
            while (!open.empty()) {
                settle();
                if (!open.empty())
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
    }
    pollfd in{0, POLLIN, 0};
    poll(&in, 1, 60000);
    done.store(true);
    for (auto& t : dialers)
        t.join();
    std::printf("%ld %ld\n", made.load(), kept.load());
    return 0;
}
