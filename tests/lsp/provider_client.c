/* A game as the provider sees it: connects to ADDRESS PORT, sends TEXT,
 * prints what comes back (as many bytes as it sent). 0, or 1 on failure. */
#include <arpa/inet.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

int main(int argc, char** argv) {
    if (argc != 4)
        return 2;
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in a;
    memset(&a, 0, sizeof(a));
    a.sin_family = AF_INET;
    a.sin_port = htons((unsigned short)atoi(argv[2]));
    inet_pton(AF_INET, argv[1], &a.sin_addr);
    if (connect(fd, (struct sockaddr*)&a, sizeof(a)) != 0) {
        perror("connect");
        return 1;
    }
    size_t want = strlen(argv[3]);
    if (send(fd, argv[3], want, 0) != (ssize_t)want)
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
