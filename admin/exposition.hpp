// The /metrics page: the counters of metrics/counters.hpp summed over the
// loops, the process's own figures (CPU time, resident memory, open
// descriptors, start time) and the build, in the Prometheus text exposition
// format (written by prometheus-cpp's serializer, which keeps the escaping
// and number forms right). Runs on any thread; reads /proc for the process
// figures.
#pragma once

#include <string>

namespace tavrin::admin {

// The Content-Type of the page.
inline constexpr const char* expositionType = "text/plain; version=0.0.4; charset=utf-8";

// The start time of this process in seconds since the epoch (from /proc),
// 0 when unknown. Read it once at start-up.
double processStartTime();

std::string renderMetrics(double startTime);

}  // namespace tavrin::admin
