// The query scope of one access token: the log list's filters, its time window and the
// columns the viewer chose. Requests that present the same token share one scope; every
// operation below takes the scope's own lock, so a request sees the scope either
// before or after another request's change, never half of it. A request that reads
// the scope more than once takes a copy first (the copy constructor).
#pragma once

#include <boost/json/fwd.hpp>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vantreld {

// One value bound to a "?" of a built statement.
using sqlArg = std::variant<std::string, int64_t>;

// A statement text and the values of its placeholders, in placeholder order.
struct statement {
  std::string sql;
  std::vector<sqlArg> args;
};

// The order of the list's page in filter mode.
enum class listOrder {
  kTime,   // newest first
  kSpent,  // slowest first, calls of equal duration newest first
};

class scope {
 public:
  // Filter key -> values, like decoded query parameters.
  using queryMap = std::map<std::string, std::vector<std::string>>;

  // A new scope of the user id: no filters, no time window, no columns.
  explicit scope(uint64_t id = 0);
  // A consistent copy of other, taken under other's lock.
  scope(const scope& other);
  scope& operator=(const scope&) = delete;

  // Appends the lower-cased value to the list of key unless it is there already.
  void add(const std::string& key, std::string_view value);
  // Sets one filter from the GUI (see the filter keys in api_filter.h). A value that is
  // blank after trimming changes nothing. Raises a 400 ziv::Reply for an unknown key
  // or a bound that is not "yyyy-mm-dd hh:nn:ss"; the scope is then unchanged.
  void set(const std::string& key, std::string_view value);
  // Sets several filters as one change, in order, as set() does each: when one pair
  // raises, none is applied, and other requests see the scope before or after all of
  // them (the GUI sets both bounds of its time window this way).
  void SetAll(const std::vector<std::pair<std::string, std::string>>& pairs);
  // Removes one filter or bound; a filter that is not set is no error. Raises a 400
  // ziv::Reply for an unknown key.
  void del(const std::string& key);

  // The filter entries for the GUI: a JSON array of {"key","stat","val"} sorted by key.
  boost::json::value MarshalJSON() const;
  // The raw scope: {"id","since","until","query","cols"}.
  boost::json::value Raw() const;

  // The search statement: with limit < 1 the count (one row, column `cnt`), otherwise
  // the ids (column `id`) of page `page` (1-based) of `limit` rows in `order` (ignored
  // in whole-trace mode, which keeps the trace's order); a page whose row offset 64
  // bits cannot hold gets the largest offset, past every row. Builds text only; user
  // values appear only among the arguments. Raises when the trace filter holds no
  // trace id.
  statement Query(int64_t limit, int64_t page, listOrder order = listOrder::kTime) const;

  // True when the trace filter is set: the list is the walk of one trace.
  bool TraceMode() const;
  // True when the filters hold the key "trace" at all.
  bool HasTrace() const;

  std::vector<std::string> Cols() const;
  void SetCols(std::vector<std::string> cols);

  uint64_t ID() const;
  int64_t Since() const;
  int64_t Until() const;
  queryMap Filters() const;

 private:
  struct change;
  // Checks one pair of set() and returns what it changes; raises as set() does.
  static change check(const std::string& key, std::string_view value);
  void applyLocked(change c);
  bool traceModeLocked() const;

  mutable std::mutex mu_;  // guards every member below
  uint64_t id_ = 0;
  int64_t since_ = 0;
  int64_t until_ = 0;
  queryMap query_;
  std::vector<std::string> cols_;
};

// nanos (since the Unix epoch) as "yyyy-mm-dd hh:nn:ss" in the server's local zone.
std::string formatLocalDateTime(int64_t nanos);

// The rows before page `page` (1-based) of `limit` rows (limit >= 1). A page too far out
// for 64 bits lies past the end of any table, so its offset stops at the largest one.
int64_t rowOffset(int64_t limit, int64_t page);

// The value of a duration filter: a duration text as the configuration reads it
// (parseDuration: "250ms", "1.5s", "1m30s", units ns, us, µs, ms, s, m, h) without a
// sign, in nanoseconds. False for any other text or a value beyond 64 bits.
bool spentBound(std::string_view text, int64_t* nanos);

// The n-th (0-based) "-"-separated field of text, or "" when it has fewer fields.
std::string_view dashField(std::string_view text, size_t n);

}  // namespace vantreld
