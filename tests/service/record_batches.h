// Batches of call records for the tests that post to /api/submit and then count, row by
// row, what the database holds: record number k has the traceparent of trace k and span
// k, so an id read back names its record and its batch.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>

namespace servicetest {

inline std::string Traceparent(long long trace, long long span) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "00-%032llx-%016llx-01", trace, span);
  return buf;
}

// The record number that a stored id (a traceparent) names.
inline long long RecordNumber(const std::string& id) { return std::stoll(id.substr(3, 32), nullptr, 16); }

// Records first..first+n-1, started now, over `services` service names and paths and
// `users` values of the index key "user": batches with the same spread write the same
// summary rows.
inline std::string RecordBatch(long long first, int n, int services, int paths, int users) {
  const long long now =
      std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  std::string out = "[";
  for (int i = 0; i < n; ++i) {
    const long long id = first + i;
    if (i > 0) out += ",";
    out += R"({"traceparent": ")" + Traceparent(id, id) + R"(", "svcname": "svc)" + std::to_string(id % services) +
           R"(", "api_path": "/p/)" + std::to_string(id % paths) + R"(", "start_nano": )" + std::to_string(now) +
           R"(, "indexes": {"user": "u)" + std::to_string(id % users) + R"("}, "props": {"tenant": "t"}})";
  }
  return out + "]";
}

}  // namespace servicetest
