// Starts COUNT POST /query requests to 127.0.0.1:PORT at once, one connection
// each, and waits for every answer. An answer is correct when its status is
// 200 and its body holds "result". While it runs it samples /proc/PID/status
// of each of the server's processes every 10 ms and sums their thread counts
// and resident memory, and it counts the requests in flight (sent, not yet
// answered). Prints one line of key=value results.
//
//   burst PORT COUNT DEADLINE_MS PID...
#define _GNU_SOURCE
#include <errno.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "wire.h"

// An answer must fit in bufferSize - 1 bytes, since the last byte is kept for the NUL that strstr
// needs.
enum { bufferSize = 2048, batch = 512 };

// State 0 waits for the socket to become writable and state 1 for it to become readable. By state
// 2 the descriptor is closed, or was never opened.
typedef struct {
    int fd;
    size_t got;
    int state;  // 0 connecting, 1 reading, 2 done
    char buf[bufferSize];
} conn;

typedef struct {
    long threads, rssKB, hwmKB;
} procSample;

// Content-Length must match the JSON body, which is 39 bytes; change both together.
static const char request[] =
    "POST /query HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
    "Content-Length: 39\r\n\r\n{\"tool\":\"get_health_summary\",\"args\":{}}";

// The sum over all processes; a process that has gone adds nothing.
static procSample sampleProcs(char** paths, int n) {
    procSample s = {0, 0, 0};
    char line[256];
    for (int i = 0; i < n; ++i) {
        FILE* f = fopen(paths[i], "r");
        if (f == NULL) continue;
        while (fgets(line, sizeof line, f) != NULL) {
            // atol skips the blanks after the label and stops at the unit, so the sizes stay in kB
            // as the kernel prints them.
            if (strncmp(line, "Threads:", 8) == 0) s.threads += atol(line + 8);
            if (strncmp(line, "VmRSS:", 6) == 0) s.rssKB += atol(line + 6);
            // Each process reaches its high-water mark at its own moment, so this sum can exceed
            // what all of them held at any one time.
            if (strncmp(line, "VmHWM:", 6) == 0) s.hwmKB += atol(line + 6);
        }
        fclose(f);
    }
    return s;
}

static int compareLong(const void* a, const void* b) {
    long x = *(const long*)a, y = *(const long*)b;
    // Comparing instead of subtracting avoids overflow and the loss of high bits when a long is
    // narrowed to int.
    return (x > y) - (x < y);
}

int main(int argc, char** argv) {
    if (argc < 5) {
        fprintf(stderr, "usage: burst PORT COUNT DEADLINE_MS PID...\n");
        return 2;
    }
    const int port = atoi(argv[1]);
    const int count = atoi(argv[2]);
    const long deadlineMS = atol(argv[3]);
    const int procs = argc - 4;
    char** statusPaths = calloc((size_t)procs, sizeof *statusPaths);
    for (int i = 0; i < procs; ++i) {
        statusPaths[i] = malloc(64);
        snprintf(statusPaths[i], 64, "/proc/%s/status", argv[4 + i]);
    }

    conn* conns = calloc((size_t)count, sizeof *conns);
    long* latencyMS = calloc((size_t)count, sizeof *latencyMS);
    const procSample before = sampleProcs(statusPaths, procs);
    // The extremes start from the sample taken before any connection, so they hold real figures
    // even if the loop never samples.
    long threadsMax = before.threads, threadsMin = before.threads, rssPeak = before.rssKB;
    int ok = 0, okInTime = 0, badStatus = 0, noResult = 0, ioErrors = 0, done = 0;
    int inFlight = 0, inFlightMax = 0;
    char firstError[128] = "";

    int ep = epoll_create1(EPOLL_CLOEXEC);
    const long long start = nowNS();
    for (int i = 0; i < count; ++i) {
        conn* c = &conns[i];
        c->fd = connectLoopback(port, 1);
        if (c->fd < 0) {
            if (firstError[0] == '\0')
                snprintf(firstError, sizeof firstError, "connect:%s", strerror(errno));
            // A connection that could not start counts as done at once; otherwise the loop below
            // would wait for it until giveUp.
            c->state = 2;
            ++ioErrors;
            ++done;
            continue;
        }
        // A pending connect reports its end, good or bad, as an event on the socket; SO_ERROR then
        // tells which it was.
        struct epoll_event ev = {.events = EPOLLOUT, .data.ptr = c};
        epoll_ctl(ep, EPOLL_CTL_ADD, c->fd, &ev);
    }
    const long long connectedAll = nowNS();

    // Waiting goes on to five times the deadline, so late answers still count in ok though not in
    // okInTime. A deadline of 200 ms gives up after 1 s.
    const long long giveUp = start + 5 * deadlineMS * 1000000LL;
    long long nextSample = start;
    long lastMS = 0;
    struct epoll_event events[batch];
    while (done < count && nowNS() < giveUp) {
        // The 10 ms limit keeps the sampling below running while no socket has anything to report.
        int n = epoll_wait(ep, events, batch, 10);
        for (int i = 0; i < n; ++i) {
            conn* c = events[i].data.ptr;
            const char* fault = NULL;
            if (c->state == 0) {
                int err = 0;
                socklen_t len = sizeof err;
                getsockopt(c->fd, SOL_SOCKET, SO_ERROR, &err, &len);
                // The length leaves out the string's final NUL. A partial send is treated as a
                // fault, so no remainder has to be tracked.
                if (err == 0 && send(c->fd, request, sizeof request - 1, MSG_NOSIGNAL) ==
                                    (ssize_t)(sizeof request - 1)) {
                    c->state = 1;
                    if (++inFlight > inFlightMax) inFlightMax = inFlight;
                    struct epoll_event ev = {.events = EPOLLIN, .data.ptr = c};
                    epoll_ctl(ep, EPOLL_CTL_MOD, c->fd, &ev);
                    continue;
                }
                fault = err != 0 ? strerror(err) : "send failed";
            } else {
                // The room asked for never reaches zero, because a full buffer ends the connection
                // below. A recv of zero bytes would look like a closed peer.
                ssize_t r = recv(c->fd, c->buf + c->got, bufferSize - 1 - c->got, 0);
                if (r < 0 && errno == EAGAIN) continue;
                if (r <= 0) {
                    fault = r == 0 ? "closed before answer" : strerror(errno);
                } else {
                    c->got += (size_t)r;
                    c->buf[c->got] = '\0';
                    int status = 0;
                    long length = answerLength(c->buf, c->got, &status);
                    // Zero means the answer is not whole yet, so reading goes on while there is
                    // room. With 2047 bytes held and still no whole answer, it falls through to
                    // "malformed answer".
                    if (length == 0 && c->got < bufferSize - 1) continue;
                    if (length <= 0) {
                        fault = "malformed answer";
                    } else if (status != 200) {
                        ++badStatus;
                    } else if (strstr(c->buf, "\"result\"") == NULL) {
                        ++noResult;
                    } else {
                        // Time runs from the common start, not from this request's send, so it
                        // includes connecting and any wait behind the other connections.
                        const long ms = (long)((nowNS() - start) / 1000000LL);
                        // Only correct answers are stored, packed at the front, so the sort later
                        // covers just the first ok entries.
                        latencyMS[ok++] = ms;
                        if (ms <= deadlineMS) ++okInTime;
                        if (ms > lastMS) lastMS = ms;
                    }
                    if (length > 0 && status != 200 && firstError[0] == '\0')
                        snprintf(firstError, sizeof firstError, "status:%d", status);
                }
            }
            if (fault != NULL) {
                ++ioErrors;
                if (firstError[0] == '\0') snprintf(firstError, sizeof firstError, "%s", fault);
            }
            // Each finished connection passes here, whether it succeeded or failed; the continue
            // statements above are for those still under way.
            epoll_ctl(ep, EPOLL_CTL_DEL, c->fd, NULL);
            close(c->fd);
            // Must come before the state is overwritten: a connection that failed in state 0 was
            // never added to inFlight.
            if (c->state == 1) --inFlight;
            c->state = 2;
            ++done;
        }
        if (nowNS() >= nextSample) {
            procSample s = sampleProcs(statusPaths, procs);
            if (s.threads > threadsMax) threadsMax = s.threads;
            // A sum of zero means no process could be read, for example after the server has gone,
            // and must not become the minimum.
            if (s.threads > 0 && s.threads < threadsMin) threadsMin = s.threads;
            if (s.rssKB > rssPeak) rssPeak = s.rssKB;
            // Counted from the end of this sample, so slow reads of /proc do not cause a run of
            // catch-up samples.
            nextSample = nowNS() + 10000000LL;
        }
    }
    const procSample after = sampleProcs(statusPaths, procs);
    qsort(latencyMS, (size_t)ok, sizeof *latencyMS, compareLong);
    // Spaces become underscores so the output line still splits into key=value pairs at blanks:
    // "send failed" prints as send_failed.
    for (char* p = firstError; *p != '\0'; ++p)
        if (*p == ' ') *p = '_';
    // The median is the entry at ok / 2, the upper of the two middle ones when ok is even: with 4
    // answers it is the third. Connections still open at giveUp show up as unfinished.
    printf(
        "sent=%d ok=%d ok_in_time=%d bad_status=%d no_result=%d io_errors=%d unfinished=%d "
        "connect_ms=%lld in_flight_max=%d p50_ms=%ld last_ms=%ld threads_before=%ld "
        "threads_min=%ld threads_max=%ld rss_before_kb=%ld rss_peak_kb=%ld hwm_kb=%ld "
        "first_error=%s\n",
        count, ok, okInTime, badStatus, noResult, ioErrors, count - done,
        (connectedAll - start) / 1000000LL, inFlightMax, ok > 0 ? latencyMS[ok / 2] : 0L, lastMS,
        before.threads, threadsMin, threadsMax, before.rssKB, rssPeak, after.hwmKB,
        firstError[0] != '\0' ? firstError : "none");
    return 0;
}
