#include "vantrel/persist.h"

#include <typeinfo>

#include <boost/core/demangle.hpp>

#include "rowmill/db.h"
#include "rowmill/errors.h"
#include "rowmill/trans.h"
#include "vantrel/counts.h"
#include "vantrel/parse.h"
#include "vantrel/rollup.h"
#include "vow/text.h"
#include "vow/vow.h"

namespace vantrel {

namespace detail {

namespace {

// MySQL error numbers after which the transaction or the connection is no longer the
// one the record was being written into.
constexpr unsigned kLockWaitTimeout = 1205;
constexpr unsigned kLockTableFull = 1206;  // InnoDB has rolled back the whole transaction
constexpr unsigned kDeadlock = 1213;
constexpr unsigned kQueryInterrupted = 1317;
constexpr unsigned kServerShutdown = 1053;
constexpr unsigned kConnectionKilled = 1927;
constexpr unsigned kStatementTimeout = 1969;
constexpr unsigned kFirstClientError = 2000;

}  // namespace

void AppendRecordRow(const Record& r, rowmill::Args& args) {
  args.emplace_back(r.Traceparent);
  args.emplace_back(r.PrevSpan);
  args.emplace_back(r.Environ);
  args.emplace_back(r.ServiceName);
  args.emplace_back(r.ServiceAddr);
  args.emplace_back(r.HttpRoute);
  args.emplace_back(r.APIPath);
  args.emplace_back(r.HttpMethod);
  args.emplace_back(r.CliAddr);
  args.emplace_back(r.UserAgent);
  args.emplace_back(r.Args);
  args.emplace_back(r.Reply);
  args.emplace_back(r.StartNano);
  args.emplace_back(r.SpentNano);
  args.emplace_back(r.LoggedNano);
}

std::vector<std::pair<std::string_view, std::string_view>> StoredEntries(const KV& kv) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  out.reserve(kv.size());
  for (const auto& [k, v] : kv) {
    const std::string_view key = vow::TrimSpace(k), value = vow::TrimSpace(v);
    if (key.empty() || value.empty()) continue;
    out.emplace_back(key, value);
  }
  return out;
}

void OnTransaction(rowmill::Operator& op, const std::function<void(rowmill::Operator& tx)>& block) {
  if (auto* tx = dynamic_cast<rowmill::Tx*>(&op)) {
    block(*tx);
    return;
  }
  if (auto* db = dynamic_cast<rowmill::DB*>(&op)) {
    rowmill::Transact(*db, [&](rowmill::Tx& tx) { block(tx); });
    return;
  }
  vow::Assert(false, "operator type '%s' not supported", boost::core::demangle(typeid(op).name()));
}

bool RowRefused(const std::exception_ptr& e) {
  try {
    std::rethrow_exception(e);
  } catch (const rowmill::Error& err) {
    switch (err.Number()) {
      case kLockWaitTimeout:
      case kLockTableFull:
      case kDeadlock:
      case kQueryInterrupted:
      case kServerShutdown:
      case kConnectionKilled:
      case kStatementTimeout:
        return false;
      default:
        return err.Number() < kFirstClientError;
    }
  } catch (...) {
    return false;  // the deadline, or anything that is not the server's verdict on the row
  }
}

void PersistOn(const Record& r, rowmill::Operator& tx, const platform::ContextPtr& ctx) {
  rowmill::Args row;
  row.reserve(kRecordParams);
  AppendRecordRow(r, row);
  tx.ExecContext(ctx, std::string(kRecordColumns) + std::string(kRecordRow), row);

  rowmill::Stmt summary =
      tx.PrepareContext(ctx, std::string(kKeySummaryInsert) + "(?,?,?)" + std::string(kKeySummaryUpdate));
  // A refused row (for example a second key equal to the first under the column
  // collation) is left out and the record is still stored.
  const auto tolerate = [](const std::function<void()>& statement) {
    try {
      statement();
    } catch (...) {
      if (!RowRefused(std::current_exception())) throw;
    }
  };
  const auto writeEntries = [&](const KV& kv, std::string_view insert, int idxtype) {
    if (kv.empty()) return;
    rowmill::Stmt stmt = tx.PrepareContext(ctx, std::string(insert) + std::string(kKeyValueRow));
    for (const auto& entry : StoredEntries(kv)) {
      // Plain names rather than a structured binding, which lambdas capture only from C++20
      // compilers newer than clang 14.
      const std::string_view key = entry.first, value = entry.second;
      tolerate([&] { stmt.ExecContext(ctx, {r.Traceparent, key, value}); });
      tolerate([&] { summary.ExecContext(ctx, {key, idxtype, r.LoggedNano}); });
    }
  };
  // Properties before indexes: a key used as both ends up marked as index.
  writeEntries(r.Props, kPropInsert, kPropType);
  writeEntries(r.Indexes, kIndexInsert, kIndexType);

  tx.ExecContext(ctx, std::string(kPathSummaryInsert) + "(?,?,?)" + std::string(kPathSummaryUpdate),
                 {r.ServiceName, r.APIPath, r.LoggedNano});
  ApplyCounts(tx, ctx, {{r.ServiceName, StartMinute(r.StartNano), 1}});
  WriteCallFacts(tx, ctx, std::span<const Record>(&r, 1));
}

}  // namespace detail

vow::Err Record::Persist(rowmill::Operator& op, const platform::ContextPtr& ctx) const {
  return vow::Catch([&] {
    detail::OnTransaction(op, [&](rowmill::Operator& tx) { detail::PersistOn(*this, tx, ctx); });
  });
}

}  // namespace vantrel
