// The admin listener's route table: "/metrics" (the exposition page) and
// "/readyz" (200 "ready", or 503 with the reason, from the readiness probe).
// Any method is answered, as on "/healthz"; neither reads a body. The probe
// outlives the table.
#pragma once

#include "admin/readiness.hpp"
#include "http/server/server.hpp"

namespace tavrin::admin {

http::routeTable adminRoutes(readinessProbe& probe, double startTime);

}  // namespace tavrin::admin
