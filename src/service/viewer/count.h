// How many records match a scope, and where a deep page of the list begins, without
// scanning the record table.
//
// Scopes that filter only by service names and the time window (the GUI's first page
// and most of its pages) are answered exactly from api_call_count, the per-service,
// per-minute counts that intake and retention keep in their own transactions; only the
// parts of the window's first and last minute are counted in the record table. Every
// other count (paths, index keys) runs with a time budget on the server: past it, the
// total becomes a lower bound and is marked as estimated. The trace walk's count is
// always exact (a trace is small).
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "platform/context.h"
#include "rowmill/oper.h"
#include "service/viewer/scope.h"

namespace vantreld {

// Bounds of the counts that the per-minute table cannot answer.
struct countLimits {
  // Longest an exact count may run on the server before a lower bound is taken instead.
  std::chrono::milliseconds budget{50};
  // The lower bound counts matching records up to this many (the GUI shows "10,000+").
  int64_t cap = 10000;
  // Pages starting this many rows or more into the list are located through the
  // per-minute counts; nearer pages step over their rows in the index quickly enough.
  int64_t deepOffset = 5000;
  // Minutes that one statement of that walk sums (a day): the walk reads about as many
  // minutes as lie above the page, not every minute of the table.
  int64_t walkMinutes = 1440;
};

struct countResult {
  int64_t total = 0;
  bool estimated = false;  // total is a lower bound, not the exact number
};

// The values of a built statement as bound arguments.
rowmill::Args toArgs(const std::vector<sqlArg>& args);

// The number of records matching the scope (as scope::Query(0, 0) counts them), or a
// lower bound when the exact count would take longer than limits.budget. A lower bound
// whose own count runs out of time too is -1: the caller bounds it by the page it finds.
// Raises statement failures other than running out of the budget.
countResult countMatches(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope& s,
                         const countLimits& limits);

// The page statement of the scope (as scope::Query(limit, page)) rewritten, for scopes
// that the per-minute counts answer and pages deep enough to matter, to start at the
// minute where the page begins (from limits.deepOffset rows on): the same ids, without the database stepping over every
// record before them. nullopt when the plain statement is as good.
std::optional<statement> deepPage(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope& s,
                                  int64_t limit, int64_t page, const countLimits& limits);

}  // namespace vantreld
