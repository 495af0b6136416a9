// Probes for proxies and orchestrators: /healthz says the process serves, /readyz that
// its database answers too.
#pragma once

#include <chrono>

namespace platform {
class Router;
}

namespace vantreld {

// How long /readyz waits for the database.
inline constexpr std::chrono::seconds kReadyTimeout{2};

// Routes /healthz (answered on the socket thread: 200 "ok") and /readyz (200 "ok" when
// the database answers a statement within kReadyTimeout, else 503, with the reason
// for trusted networks).
// Both take GET and HEAD, need no token and say nothing about the data.
void RegisterHealth(platform::Router& router);

}  // namespace vantreld
