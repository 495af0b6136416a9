// The viewer's filter values (the keys and values of /api/filter, the time bounds and
// the trace id) applied to a scope and turned into its statements, and the texts of
// /api/log/{id}'s detail (the stored reply, times and durations of columns).
//
// Input: operations, each a byte (what to do) and lines for its key and value.
#include <stdlib.h>
#include <time.h>

#include <algorithm>

#include <boost/json.hpp>

#include "common/fuzz.h"
#include "service/viewer/api_log.h"
#include "service/viewer/scope.h"
#include "vow/text.h"
#include "vow/vow.h"
#include "ziv/reply.h"

namespace {

using vantreld::scope;

// Every "?" of the statement has its value, and no user text is in the statement.
void checkStatement(const vantreld::statement& st) {
  const size_t marks = std::count(st.sql.begin(), st.sql.end(), '?');
  fuzz::Check(marks == st.args.size(), "one value per placeholder", st.sql);
}

void checkQuery(const scope& s, int64_t limit, int64_t page) {
  try {
    checkStatement(s.Query(limit, page));
  } catch (const vow::Failure&) {
    fuzz::Check(s.TraceMode(), "only a trace without an id fails the statement");
  }
}

// A bound the scope took is written back as the same text (the process runs in UTC).
void checkBound(const scope& s, const std::string& key, std::string_view value) {
  const int64_t nanos = key == "since" ? s.Since() : s.Until();
  fuzz::Check(vantreld::formatLocalDateTime(nanos) == value, "bound written back as given", value);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  setenv("TZ", "UTC", 1);
  tzset();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  fuzz::Input in(data, size);
  scope s(7);
  while (!in.Empty()) {
    const uint8_t op = in.Byte();
    const std::string key = in.Until('\n');
    const std::string value = in.Until('\n');
    const fuzz::Exact exact(value);
    try {
      switch (op % 6) {
        case 0: {
          s.set(key, exact.View());
          std::string_view v = vow::TrimSpace(value);
          if ((key == "since" || key == "until") && !v.empty()) checkBound(s, key, v);
          break;
        }
        case 1:
          s.SetAll({{key, value}, {"until", "2261-12-31 23:59:59"}});
          break;
        case 2:
          s.del(key);
          break;
        case 3:
          checkQuery(s, static_cast<int8_t>(key.empty() ? 0 : key[0]), static_cast<int64_t>(op) << 56);
          break;
        case 4: {
          const auto fields = vantreld::dashField(exact.View(), op % 5);
          fuzz::Check(fields.find('-') == std::string_view::npos, "a dash field holds no dash");
          (void)vantreld::replyJSON(exact.View());
          break;
        }
        case 5: {
          const std::optional<std::string> column(value);
          const int64_t n = vantreld::columnInt(column);
          (void)vantreld::formatTime(column);
          (void)vantreld::formatElapsed(column);
          (void)vantreld::formatTime(static_cast<int64_t>(static_cast<uint64_t>(n) * 1000 + op));
          const int64_t limit = std::max<int64_t>(1, n);
          fuzz::Check(vantreld::rowOffset(limit, n) >= 0, "row offset not negative");
          break;
        }
      }
    } catch (const ziv::Reply& r) {
      fuzz::Check(r.Code() == 400, "a refused filter answers 400");
    }
  }
  (void)boost::json::serialize(s.MarshalJSON());
  (void)boost::json::serialize(s.Raw());
  checkQuery(s, 0, 0);
  checkQuery(s, 20, 3);
  return 0;
}
