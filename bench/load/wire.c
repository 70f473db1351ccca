#define _GNU_SOURCE
#include "wire.h"

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

int connectLoopback(int port, int nonBlocking) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (nonBlocking ? SOCK_NONBLOCK : 0), 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)port)};
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, (struct sockaddr*)&addr, sizeof addr) == 0) return fd;
    if (nonBlocking && errno == EINPROGRESS) return fd;
    int saved = errno;
    close(fd);
    errno = saved;
    return -1;
}

long answerLength(const char* buf, size_t len, int* status) {
    const char* end = memmem(buf, len, "\r\n\r\n", 4);
    if (end == NULL) return 0;
    if (end - buf < 12 || strncmp(buf, "HTTP/1.", 7) != 0) return -1;
    *status = atoi(buf + 9);
    long bodyLength = -1;
    // Header lines start after each CRLF up to the blank line.
    for (const char* line = memmem(buf, (size_t)(end - buf), "\r\n", 2); line != NULL && line < end;
         line = memmem(line + 2, (size_t)(end - line), "\r\n", 2)) {
        const char* name = line + 2;
        if (end - name > 15 && strncasecmp(name, "content-length:", 15) == 0)
            bodyLength = strtol(name + 15, NULL, 10);
    }
    if (bodyLength < 0) return -1;
    long total = (long)(end - buf) + 4 + bodyLength;
    return (size_t)total <= len ? total : 0;
}

long long nowNS(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (long long)ts.tv_sec * 1000000000LL + ts.tv_nsec;
}
