// Loopback HTTP/1.1 plumbing shared by the load tools: opening a connection
// and finding the end of one answer. Answers must carry Content-Length (both
// servers under test send it); anything else counts as malformed.
#ifndef TAVRIN_BENCH_LOAD_WIRE_H
#define TAVRIN_BENCH_LOAD_WIRE_H

#include <stddef.h>

// A TCP socket connecting to 127.0.0.1:port; non-blocking ones may still be
// connecting when this returns. -1 with errno set on failure.
int connectLoopback(int port, int nonBlocking);

// Length of the complete answer at the start of buf: 0 while more bytes are
// needed, -1 when it is not an HTTP/1.x answer with Content-Length. Sets
// *status to the status code once the header is complete.
long answerLength(const char* buf, size_t len, int* status);

// Monotonic clock in nanoseconds.
long long nowNS(void);

#endif
