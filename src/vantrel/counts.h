// Record counts per service and start minute (table api_call_count), kept in the same
// transaction as every write and removal of api_call_record rows, so that the log
// list can answer "how many" without scanning the record table.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/context.h"
#include "rowmill/db.h"
#include "rowmill/oper.h"
#include "rowmill/trans.h"

namespace vantrel {

inline constexpr int64_t kNanosPerMinute = 60'000'000'000;

// a / b rounded down (toward minus infinity), for b > 0: instants before 1970 fall
// into the unit before, as FloorDivSQL computes it in the database.
int64_t FloorDiv(int64_t a, int64_t b);

// a / b rounded up (toward plus infinity), for b > 0.
int64_t CeilDiv(int64_t a, int64_t b);

// The SQL of FloorDiv(expr, b) over an integer column or expression: DIV truncates
// toward zero, so a negative remainder takes one off.
std::string FloorDivSQL(std::string_view expr, int64_t b);

// The minute of a start time: the start time divided by one minute, rounded down (so
// that times before 1970 fall into negative minutes, as the database computes it).
int64_t StartMinute(int64_t startNano);
// The first nanosecond of a minute, saturated at the ends of int64.
int64_t MinuteStart(int64_t minute);

// n records (negative: removed) of the service that started in the minute.
struct CountChange {
  std::string svc;
  int64_t minute = 0;
  int64_t n = 0;
};

// Applies the changes to api_call_count on the open transaction tx. Changes of one
// exact (service, minute) are summed; the rows are written in one fixed order (minute,
// then service folded to lower case) so that concurrent writers lock them in the same
// order. Raises the statement's error.
void ApplyCounts(rowmill::Operator& tx, const platform::ContextPtr& ctx, std::vector<CountChange> changes);

// Runs work once per database, as the one-time upgrade step named `step`: its row in
// schema_upgrade records when it was done, and is locked while work runs, so that
// several processes starting together run it once. work runs in that transaction and
// returns what it did; nullopt when the step was done before. Raises the first error.
std::optional<int64_t> RunUpgradeStep(rowmill::DB& db, std::string_view step,
                                      const std::function<int64_t(rowmill::Tx&)>& work);

// Fills api_call_count from the records already stored, once per database: a database
// made before the table existed is counted on its first start with this release.
// Several processes starting together count it once (the step's row in schema_upgrade
// is locked while counting). Raises the first error.
void UpgradeCounts(rowmill::DB& db);

// Gives api_call_count's minute index the count column, so that summing the counts of
// the newest minutes (the deep-page walk) reads that index alone; a table made before
// gets it on start-up. Several processes may run it at once. Raises the first error.
void UpgradeCountIndex(rowmill::DB& db);

}  // namespace vantrel
