#include "service/ops/health.h"

#include <algorithm>
#include <string>

#include "platform/router.h"
#include "rowmill/db.h"
#include "service/ops/plain.h"
#include "service/startup/conf.h"
#include "vow/vow.h"

namespace vantreld {

namespace {

void serveHealth(platform::ResponseWriter& w, platform::Request& r) {
  if (ReadOnly(w, r)) PlainAnswer(w, 200, "ok\n");
}

void serveReady(platform::ResponseWriter& w, platform::Request& r) {
  if (!ReadOnly(w, r)) return;
  std::string problem;
  try {
    const platform::ContextPtr ctx = r.Context()->WithTimeout(kReadyTimeout);
    ServicePool().QueryRowContext(ctx, "SELECT 1");
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem.empty()) return PlainAnswer(w, 200, "ok\n");
  // The database's own words may name hosts and accounts: only for trusted networks.
  if (!Config().IsTrusted(r)) return PlainAnswer(w, 503, "not ready: the database does not answer\n");
  std::replace(problem.begin(), problem.end(), '\n', ' ');
  PlainAnswer(w, 503, "not ready: the database does not answer: " + problem + "\n");
}

}  // namespace

void RegisterHealth(platform::Router& router) {
  router.HandleInline("/healthz", serveHealth);
  // Waits on the database like the requests it stands for: when their workers are all
  // taken, the wait for one makes the probe fail too.
  router.Handle("/readyz", serveReady, platform::Dispatch::kWorker);
}

}  // namespace vantreld
