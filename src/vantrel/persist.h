// What Record::Persist and PersistBatch share: the statement texts, the choice of the
// transaction and which statement errors leave a single row out rather than fail the
// record. Not for use outside vantrel.
#pragma once

#include <exception>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/context.h"
#include "rowmill/oper.h"
#include "vantrel/record.h"

namespace vantrel::detail {

inline constexpr std::string_view kRecordColumns =
    "INSERT INTO api_call_record (id, prev, environ, svcname, svcaddr, api_route, api_path, "
    "http_method, cli_addr, user_agent, args, reply, start_nano, spent_nano, logged_nano) VALUES ";
inline constexpr std::string_view kRecordRow = "(?,?,?,?,?,?,?,?,?,?,?,?,?,?,?)";
inline constexpr size_t kRecordParams = 15;

inline constexpr std::string_view kPropInsert = "INSERT INTO api_call_prop (rec_id, prop_key, prop_val) VALUES ";
inline constexpr std::string_view kIndexInsert = "INSERT INTO api_call_index (rec_id, idx_key, idx_val) VALUES ";
inline constexpr std::string_view kKeyValueRow = "(?,?,?)";

inline constexpr std::string_view kKeySummaryInsert =
    "INSERT INTO column_summary (keyname, idxtype, last_seen_nano) VALUES ";
inline constexpr std::string_view kKeySummaryUpdate =
    " ON DUPLICATE KEY UPDATE idxtype=VALUES(idxtype), last_seen_nano=VALUES(last_seen_nano)";
inline constexpr std::string_view kPathSummaryInsert =
    "INSERT INTO api_path_summary (svcname, api_path, last_seen_nano) VALUES ";
inline constexpr std::string_view kPathSummaryUpdate =
    " ON DUPLICATE KEY UPDATE last_seen_nano=VALUES(last_seen_nano)";

inline constexpr int kPropType = 0;
inline constexpr int kIndexType = 1;

// The bound values of the record's api_call_record row, in column order.
void AppendRecordRow(const Record& r, rowmill::Args& args);

// The entries of an index or property map as they are stored: key and value trimmed of
// white space, entries that become empty left out, in the map's order.
std::vector<std::pair<std::string_view, std::string_view>> StoredEntries(const KV& kv);

// Runs block on a transaction: `op` itself when it is one, otherwise a new transaction
// on the pool `op`, committed when block returns and rolled back when it raises. Raises
// "operator type '%T' not supported" for any other operator.
void OnTransaction(rowmill::Operator& op, const std::function<void(rowmill::Operator& tx)>& block);

// Whether a statement error only refused the row (a duplicate key, a value the column
// cannot hold, ...), as opposed to one that ends the statement's transaction or
// connection (deadlock, lost connection, deadline), which must fail the record.
bool RowRefused(const std::exception_ptr& e);

// Writes the record and its rows on the transaction `tx`, raising the first failure.
void PersistOn(const Record& r, rowmill::Operator& tx, const platform::ContextPtr& ctx);

}  // namespace vantrel::detail
