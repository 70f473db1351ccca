// Times a server's start-up: from just before exec to the first 200 answer
// of GET /healthz on 127.0.0.1:PORT, polled every 100 us. Runs the command
// RUNS times (stopping it with SIGTERM after each) and prints every run and
// the median in milliseconds. The command inherits standard error.
//
//   startup_time PORT RUNS COMMAND [ARG...]
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "wire.h"

static const char request[] = "GET /healthz HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";

// One probe: 1 when the server answered 200, 0 otherwise.
static int probe(int port) {
    int fd = connectLoopback(port, 0);
    if (fd < 0) return 0;
    char buf[1024];
    size_t got = 0;
    int status = 0, ok = 0;
    if (send(fd, request, sizeof request - 1, MSG_NOSIGNAL) == (ssize_t)(sizeof request - 1)) {
        struct pollfd p = {.fd = fd, .events = POLLIN};
        while (got < sizeof buf && poll(&p, 1, 1000) == 1) {
            ssize_t r = recv(fd, buf + got, sizeof buf - got, 0);
            if (r <= 0) break;
            got += (size_t)r;
            long length = answerLength(buf, got, &status);
            if (length != 0) {
                ok = length > 0 && status == 200;
                break;
            }
        }
    }
    close(fd);
    return ok;
}

static int compareDouble(const void* a, const void* b) {
    double x = *(const double*)a, y = *(const double*)b;
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 4) {
        fprintf(stderr, "usage: startup_time PORT RUNS COMMAND [ARG...]\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int runs = atoi(argv[2]);
    double* ms = calloc((size_t)runs, sizeof *ms);
    printf("runs_ms=");
    for (int i = 0; i < runs; ++i) {
        const long long start = nowNS();
        pid_t child = fork();
        if (child == 0) {
            execvp(argv[3], argv + 3);
            _exit(127);
        }
        const long long giveUp = start + 10LL * 1000000000LL;
        int up = 0, status = 0;
        while (!up && nowNS() < giveUp) {
            if (waitpid(child, &status, WNOHANG) == child) {
                fprintf(stderr, "startup_time: the server exited before answering\n");
                return 1;
            }
            up = probe(port);
            if (!up) {
                struct timespec pause = {0, 100000};
                nanosleep(&pause, NULL);
            }
        }
        ms[i] = (double)(nowNS() - start) / 1e6;
        kill(child, SIGTERM);
        waitpid(child, &status, 0);
        if (!up) {
            fprintf(stderr, "startup_time: no answer within 10 s\n");
            return 1;
        }
        printf("%s%.2f", i ? "," : "", ms[i]);
    }
    qsort(ms, (size_t)runs, sizeof *ms, compareDouble);
    const double median = runs % 2 ? ms[runs / 2] : (ms[runs / 2 - 1] + ms[runs / 2]) / 2;
    printf(" median_ms=%.2f min_ms=%.2f max_ms=%.2f\n", median, ms[0], ms[runs - 1]);
    return 0;
}
