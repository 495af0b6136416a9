#include "service/ops/health.h"

#include <algorithm>
#include <string>

#include "platform/router.h"
#include "rowmill/db.h"
#include "service/startup/conf.h"
#include "vow/vow.h"

namespace vantreld {

namespace {

void answer(platform::ResponseWriter& w, int code, const std::string& text) {
  w.Header().Set("Content-Type", "text/plain; charset=utf-8");
  w.Header().Set("Cache-Control", "no-store");
  w.WriteHeader(code);
  w.Write(text);
}

// False after answering 405.
bool readOnly(platform::ResponseWriter& w, const platform::Request& r) {
  if (r.method == "GET" || r.method == "HEAD") return true;
  w.Header().Set("Allow", "GET, HEAD");
  answer(w, 405, "405 Method Not Allowed\n");
  return false;
}

void serveHealth(platform::ResponseWriter& w, platform::Request& r) {
  if (readOnly(w, r)) answer(w, 200, "ok\n");
}

void serveReady(platform::ResponseWriter& w, platform::Request& r) {
  if (!readOnly(w, r)) return;
  std::string problem;
  try {
    const platform::ContextPtr ctx = r.Context()->WithTimeout(kReadyTimeout);
    ServicePool().QueryRowContext(ctx, "SELECT 1");
  } catch (const std::exception& e) {
    problem = e.what();
  }
  if (problem.empty()) return answer(w, 200, "ok\n");
  // The database's own words may name hosts and accounts: only for trusted networks.
  if (!Config().IsTrusted(r)) return answer(w, 503, "not ready: the database does not answer\n");
  std::replace(problem.begin(), problem.end(), '\n', ' ');
  answer(w, 503, "not ready: the database does not answer: " + problem + "\n");
}

}  // namespace

void RegisterHealth(platform::Router& router) {
  router.HandleInline("/healthz", serveHealth);
  // Waits on the database like the requests it stands for: when their workers are all
  // taken, the wait for one makes the probe fail too.
  router.Handle("/readyz", serveReady, platform::Dispatch::kWorker);
}

}  // namespace vantreld
