/* A game as the provider sees it. Prints what comes back; 0, or 1 on failure.
 *   ADDRESS PORT TEXT            TCP: connects, sends TEXT, reads as much back
 *   udp ADDRESS PORT TEXT        UDP: sendto, then recvfrom (the reply must
 *                                come from ADDRESS:PORT)
 *   udpc ADDRESS PORT TEXT       UDP on a connected socket: send, recv, and
 *                                getpeername names ADDRESS:PORT
 *   ping ADDRESS dgram|raw       one ICMP echo request; the reply must come
 *                                from ADDRESS with the request's id, sequence
 *                                and data */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

static struct sockaddr_in address(const char* ip, const char* port) {
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(port));
    inet_pton(AF_INET, ip, &a.sin_addr);
    return a;
}

static int readable(int fd) {
    struct pollfd p = {fd, POLLIN, 0};
    return poll(&p, 1, 5000) == 1;
}

static int tcp(const char* ip, const char* port, const char* text) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a = address(ip, port);
    if (connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
        perror("connect");
        return 1;
    }
    size_t want = strlen(text);
    if (send(fd, text, want, 0) != (ssize_t)want)
        return 1;
    char buf[4096];
    size_t got = 0;
    while (got < want && got < sizeof(buf)) {
        ssize_t n = recv(fd, buf + got, sizeof(buf) - got, 0);
        if (n <= 0)
            break;
        got += (size_t)n;
    }
    fwrite(buf, 1, got, stdout);
    close(fd);
    return got == want ? 0 : 1;
}

static int same(const struct sockaddr_in* a, const struct sockaddr_in* b, int ports) {
    return a->sin_addr.s_addr == b->sin_addr.s_addr && (!ports || a->sin_port == b->sin_port);
}

static int udp(const char* ip, const char* port, const char* text, int connected) {
    int fd = socket(AF_INET, SOCK_DGRAM, 0);
    struct sockaddr_in a = address(ip, port), from;
    size_t want = strlen(text);
    if (connected) {
        struct sockaddr_in peer;
        socklen_t len = sizeof(peer);
        if (connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0 ||
            getpeername(fd, (struct sockaddr*)&peer, &len) != 0 || !same(&peer, &a, 1)) {
            fprintf(stderr, "connect or getpeername\n");
            return 1;
        }
        if (send(fd, text, want, 0) != (ssize_t)want)
            return 1;
    } else if (sendto(fd, text, want, 0, (struct sockaddr*)&a, sizeof(a)) != (ssize_t)want) {
        perror("sendto");
        return 1;
    }
    char buf[4096];
    socklen_t len = sizeof(from);
    if (!readable(fd)) {
        fprintf(stderr, "no reply\n");
        return 1;
    }
    ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr*)&from, &len);
    if (n < 0 || !same(&from, &a, 1)) {
        fprintf(stderr, "reply from elsewhere\n");
        return 1;
    }
    fwrite(buf, 1, (size_t)n, stdout);
    close(fd);
    return (size_t)n == want && memcmp(buf, text, want) == 0 ? 0 : 1;
}

static int ping(const char* ip, int raw) {
    int fd = socket(AF_INET, raw ? SOCK_RAW : SOCK_DGRAM, IPPROTO_ICMP);
    if (fd < 0) {
        perror("socket");
        return 1;
    }
    struct sockaddr_in a = address(ip, "0"), from;
    uint8_t req[8 + 16];
    memset(req, 0, sizeof(req));
    req[0] = ICMP_ECHO;
    const uint16_t id = (uint16_t)getpid(), seq = 7;
    memcpy(req + 4, &id, 2);
    memcpy(req + 6, &seq, 2);
    memcpy(req + 8, "vestorila-ping!!", 16);
    uint32_t sum = 0;
    for (size_t i = 0; i < sizeof(req); i += 2)
        sum += (uint32_t)req[i] << 8 | req[i + 1];
    while (sum >> 16)
        sum = (sum & 0xffff) + (sum >> 16);
    uint16_t c = htons((uint16_t)~sum);
    memcpy(req + 2, &c, 2);
    if (sendto(fd, req, sizeof(req), 0, (struct sockaddr*)&a, sizeof(a)) != (ssize_t)sizeof(req)) {
        perror("sendto");
        return 1;
    }
    for (;;) {
        uint8_t buf[4096];
        socklen_t len = sizeof(from);
        if (!readable(fd)) {
            fprintf(stderr, "no echo reply\n");
            return 1;
        }
        ssize_t n = recvfrom(fd, buf, sizeof(buf), 0, (struct sockaddr*)&from, &len);
        if (n < 0)
            return 1;
        const uint8_t* m = buf;
        if (raw) {
            if (n < 20 || (buf[0] >> 4) != 4 || buf[9] != IPPROTO_ICMP)
                continue;
            m += (buf[0] & 15) * 4;
            n -= (buf[0] & 15) * 4;
        }
        if (n != (ssize_t)sizeof(req) || m[0] != ICMP_ECHOREPLY)
            continue; /* a raw socket sees our own request too */
        /* A datagram echo socket's id is the kernel's choice. */
        if ((raw && memcmp(m + 4, &id, 2) != 0) || memcmp(m + 6, &seq, 2) != 0 ||
            memcmp(m + 8, req + 8, 16) != 0 || !same(&from, &a, 0)) {
            fprintf(stderr, "wrong echo reply\n");
            return 1;
        }
        printf("echo reply from %s", ip);
        close(fd);
        return 0;
    }
}

int main(int argc, char** argv) {
    if (argc == 5 && strcmp(argv[1], "udp") == 0)
        return udp(argv[2], argv[3], argv[4], 0);
    if (argc == 5 && strcmp(argv[1], "udpc") == 0)
        return udp(argv[2], argv[3], argv[4], 1);
    if (argc == 4 && strcmp(argv[1], "ping") == 0)
        return ping(argv[2], strcmp(argv[3], "raw") == 0);
    if (argc == 4)
        return tcp(argv[1], argv[2], argv[3]);
    return 2;
}
