// Lines written off the calling thread, for the access log: the caller
// copies the line's parts into a queue (no lock, no system call) and one
// writer thread formats and writes what is queued, every few milliseconds,
// in one write(2) per batch. A loop never waits on standard error: when the
// writer falls behind by more than 4 MiB of lines, further lines are
// dropped and counted, and the writer reports how many in a WARN line.
// Without a running writer (tests, before start-up) a line is written at
// once, like log(). logDeferred is thread-safe; start and stop are called
// by the main thread only.
#pragma once

#include <span>
#include <string_view>

#include "logging/log.hpp"

namespace tavrin::logging {

void startDeferredWriter();
// Writes what is queued and ends the writer; lines after it are written at once.
void stopDeferredWriter();

void logDeferred(level lvl, std::string_view message, std::span<const attr> attrs);

}  // namespace tavrin::logging
