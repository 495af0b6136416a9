// What intake derives from each call record besides its own rows: whether the call
// failed (table api_call_failed) and the roll-up of calls, failures and durations per
// service and route, by minute (table api_route_minute) and by hour (table
// api_route_hour, the same sums over whole hours, so that a long window reads sixty
// times fewer rows). All are written in the transaction that writes the records, so
// that they always describe exactly the records stored.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <tuple>

#include "platform/context.h"
#include "rowmill/db.h"
#include "rowmill/oper.h"
#include "vantrel/record.h"

namespace vantrel {

// The failure rule: a call failed when its reply is a JSON object whose top-level
// "code" is a number other than 200, or when its reply is not empty and not JSON. An
// empty reply, a code given as text, any other JSON value and a code nested deeper
// are no failure.
bool ReplyFailed(std::string_view reply);

// Duration buckets of the roll-up: bucket 0 holds durations below 100µs, buckets 1 to
// 60 ten per decade from 100µs to 100s (the edges are 10^(k/10) rounded to six digits,
// times the decade), bucket 61 durations from 100s on.
inline constexpr int kDurationBuckets = 62;

// The bucket a duration (nanoseconds) falls in; negative durations fall in bucket 0.
int DurationBucket(int64_t spentNano);
// The first duration of bucket b (the smallest int64 for bucket 0).
int64_t BucketLower(int b);
// The first duration past bucket b (the largest int64 for the last bucket).
int64_t BucketUpper(int b);

using Buckets = std::array<int64_t, kDurationBuckets>;

// The roll-up of some calls: how many, how many failed, their durations by bucket and
// the largest duration.
struct CallStats {
  int64_t calls = 0;
  int64_t failed = 0;
  int64_t maxSpent = 0;  // meaningful only when calls > 0
  Buckets buckets{};

  void Add(int64_t spentNano, bool failed);
  void Merge(const CallStats& other);
  // The duration at perMille/1000 (1 to 1000) by nearest rank: the upper edge of the
  // bucket holding call number ceil(calls * perMille / 1000), never above maxSpent. 0
  // without calls.
  int64_t Percentile(int perMille) const;
};

// Roll-up rows by (period, service, route), in the order in which they are written;
// the period is a minute, or an hour once they are summed by hour.
using RollUpRows = std::map<std::tuple<int64_t, std::string, std::string>, CallStats>;

// The hour a minute lies in (minutes since 1970 divided by 60, rounded down).
int64_t HourOfMinute(int64_t minute);

// Adds the record to the roll-up rows, with the verdict of the failure rule.
void AddToRollUp(RollUpRows& rows, const Record& r, bool failed);

// Writes the facts of the records just inserted on the open transaction tx: a row of
// api_call_failed for each failed call, and their counts added to the roll-up.
// Raises the statement's error.
void WriteCallFacts(rowmill::Operator& tx, const platform::ContextPtr& ctx, std::span<const Record> records);

// Adds the roll-up rows to api_route_minute and, summed by hour, to api_route_hour on
// tx (rows that exist grow by them). Raises the statement's error.
void ApplyRollUp(rowmill::Operator& tx, const platform::ContextPtr& ctx, const RollUpRows& rows);

// Derives the tables of call facts from what is already stored, once per database
// each:
// - api_call_failed, api_route_minute and api_route_hour from every record, for a
//   database made before the first two existed (the tables are emptied and rebuilt in
//   one transaction, so running the step again gives the same rows);
// - api_route_hour from api_route_minute, for a database made before the hourly
//   table existed.
// Several processes starting together derive once (each step's row in schema_upgrade
// is locked meanwhile). Raises the first error.
void UpgradeCallFacts(rowmill::DB& db);

// The name of bucket b's column in the roll-up tables, "b00" to "b61".
const std::string& BucketColumn(int b);

// The column list of the roll-up tables' buckets, "b00,b01,...,b61", for statements
// that read or sum them.
const std::string& BucketColumns();

}  // namespace vantrel
