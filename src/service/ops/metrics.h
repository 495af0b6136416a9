// What the service tells Prometheus: the families it counts into (requests, intake,
// retention), the ones read when scraped (the database pool, the token cache, the
// process), and the endpoint /metrics that shows them.
#pragma once

#include <chrono>
#include <string_view>

#include "platform/http.h"
#include "platform/metrics.h"

namespace platform {
class Router;
}

namespace vantreld {

// Counters of one intake endpoint ("submit": /api/submit, "otlp": /v1/traces). A batch
// is stored whole, refused (the client's fault: nothing of it can be stored) or failed
// (the database's fault: it may be sent again); retries count the conflicts that had
// a batch written once more.
struct intakeCounters {
  platform::Counter& RecordsStored;
  platform::Counter& RecordsRefused;
  platform::Counter& RecordsFailed;
  platform::Counter& BatchesStored;
  platform::Counter& BatchesRefused;
  platform::Counter& BatchesFailed;
  platform::Counter& Retries;
};
const intakeCounters& IntakeCounters(std::string_view source);

// Counts a request that the server answered (see platform::ServerSettings::observe).
void ObserveRequest(const platform::Request& r, int status, std::chrono::nanoseconds took);

// Routes /metrics (GET and HEAD; from trusted networks only unless `metrics.open`) and
// adds the collectors of the database pool, the token cache and the process.
void RegisterMetrics(platform::Router& router);

}  // namespace vantreld
