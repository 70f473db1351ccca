// Holds COUNT idle keep-alive connections to 127.0.0.1:PORT, each after one
// answered GET /healthz, so a server's memory per idle connection can be read
// from outside. Prints "ready held=N failed=N" once every connection is either
// held or failed, then waits for SIGTERM or SIGINT, prints how many the server
// still kept open ("open=N") and exits.
//
//   idle_conns PORT COUNT
#define _GNU_SOURCE
#include <errno.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire.h"

// Connections set up at a time: this tool measures memory, not accept speed,
// so it stays well under the listen backlog.
enum { inFlightLimit = 256, bufferSize = 1024 };

typedef struct {
    int fd;
    size_t got;
    int state;  // 0 connecting, 1 reading, 2 held, 3 failed
    char buf[bufferSize];
} conn;

static const char request[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

static void failConn(int ep, conn* c, int* failed) {
    epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
    close(c->fd);
    c->state = 3;
    ++*failed;
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fprintf(stderr, "usage: idle_conns PORT COUNT\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int count = atoi(argv[2]);
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGTERM);
    sigaddset(&stopSignals, SIGINT);
    sigprocmask(SIG_BLOCK, &stopSignals, NULL);

    conn* conns = calloc((size_t)count, sizeof *conns);
    int ep = epoll_create1(EPOLL_CLOEXEC);
    int started = 0, held = 0, failed = 0;
    const long long giveUp = nowNS() + 60LL * 1000000000LL;
    struct epoll_event events[256];
    while (held + failed < count && nowNS() < giveUp) {
        while (started < count && started - held - failed < inFlightLimit) {
            conn* c = &conns[started++];
            c->fd = connectLoopback(port, 1);
            if (c->fd < 0) {
                if (failed == 0) fprintf(stderr, "idle_conns: connect: %s\n", strerror(errno));
                c->state = 3;
                ++failed;
                continue;
            }
            struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
            epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
        }
        int n = epoll_wait(ep, events, 256, 100);
        for (int i = 0; i < n; ++i) {
            conn* c = events[i].data.ptr;
            if (c->state == 0) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
                if (err != 0 || send(c->fd, request, sizeof request - 1, MSG_NOSIGNAL) !=
                                    (ssize_t)(sizeof request - 1)) {
                    failConn(ep, c, &failed);
                    continue;
                }
                c->state = 1;
                struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
                epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
                continue;
            }
            ssize_t r = recv(c->fd, c->buf + c->got, bufferSize - c->got, 0);
            if (r <= 0) {
                if (r < 0 && errno == EAGAIN) continue;
                failConn(ep, c, &failed);
                continue;
            }
            c->got += (size_t)r;
            int status = 0;
            long length = answerLength(c->buf, c->got, &status);
            if (length < 0 || (length > 0 && status != 200) ||
                (length == 0 && c->got == bufferSize)) {
                failConn(ep, c, &failed);
            } else if (length > 0) {
                epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
                c->state = 2;
                ++held;
            }
        }
    }
    printf("ready held=%d failed=%d\n", held, failed);
    fflush(stdout);

    int signal = 0;
    sigwait(&stopSignals, &signal);
    int open = 0;
    char probe;
    for (int i = 0; i < count; ++i) {
        if (conns[i].state != 2) continue;
        if (recv(conns[i].fd, &probe, 1, MSG_PEEK | MSG_DONTWAIT) < 0 && errno == EAGAIN) ++open;
        close(conns[i].fd);
    }
    printf("open=%d\n", open);
    return 0;
}
