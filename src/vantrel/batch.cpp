#include "vantrel/batch.h"

#include <algorithm>
#include <string>
#include <string_view>
#include <unordered_map>

#include <boost/json/array.hpp>
#include <boost/json/serialize.hpp>

#include "rowmill/record.h"
#include "vantrel/counts.h"
#include "vantrel/parse.h"
#include "vantrel/persist.h"
#include "vantrel/rollup.h"

namespace vantrel {

namespace {

// Bounds of one multi-row statement: the protocol allows 65535 placeholders, and the
// whole statement must stay well inside the server's max_allowed_packet (16 MiB by
// default on MariaDB, 4 MiB on older MySQL servers).
constexpr size_t kMaxParams = 65535;
constexpr size_t kMaxRows = 5000;
constexpr size_t kMaxBytes = 2 << 20;

// Column widths of api_call_index/api_call_prop keys and values and of the path
// summary, in characters.
constexpr size_t kSvcNameWidth = 128;
constexpr size_t kAPIPathWidth = 255;

// Collects rows for one table and sends them as multi-row statements.
class MultiRow {
 public:
  MultiRow(rowmill::Operator& tx, const platform::ContextPtr& ctx, std::string_view head,
           std::string_view row, size_t params, std::string_view tail = {})
      : tx_(tx), ctx_(ctx), head_(head), row_(row), tail_(tail), params_(params),
        maxRows_(std::min(kMaxRows, kMaxParams / params)) {}

  // Where the next row's values go; call Added() after appending exactly `params` values.
  rowmill::Args& Args() { return args_; }
  void Added(size_t bytes) {
    ++rows_;
    bytes_ += bytes;
    if (rows_ >= maxRows_ || bytes_ >= kMaxBytes) Flush();
  }
  // Rows collected but not sent yet.
  size_t Pending() const { return rows_; }
  void Flush() {
    if (rows_ == 0) return;
    std::string sql;
    sql.reserve(head_.size() + rows_ * (row_.size() + 1) + tail_.size());
    sql += head_;
    for (size_t i = 0; i < rows_; ++i) {
      if (i > 0) sql += ',';
      sql += row_;
    }
    sql += tail_;
    vow::Assert(args_.size() == rows_ * params_, "vantrel: multi-row statement out of step");
    tx_.ExecContext(ctx_, sql, args_);
    args_.clear();
    rows_ = 0;
    bytes_ = 0;
  }

 private:
  rowmill::Operator& tx_;
  const platform::ContextPtr& ctx_;
  std::string_view head_, row_, tail_;
  size_t params_, maxRows_;
  size_t rows_ = 0, bytes_ = 0;
  rowmill::Args args_;
};

bool fits(std::string_view text, size_t width) {
  return ValidUTF8(text) && (text.size() <= width || CharCount(text) <= width);
}

// Whether every row of the record that Persist would write fits its column as it is.
// Only then are a multi-row INSERT IGNORE and grouping by collation in a query exactly
// what the per-row statements do; anything else (which ParseRecords never produces)
// goes through Persist's own statements.
bool fitsColumns(const Record& r) {
  if (!ValidUTF8(r.Traceparent) || !fits(r.ServiceName, kSvcNameWidth) ||
      !fits(r.APIPath, kAPIPathWidth)) {
    return false;
  }
  for (const KV* kv : {&r.Props, &r.Indexes}) {
    for (const auto& [k, v] : detail::StoredEntries(*kv)) {
      if (!fits(k, kKeyLimit) || !fits(v, kValueLimit)) return false;
    }
  }
  return true;
}

// One distinct spelling of a summary key within the batch: where it was used first and
// last, and the values of its last use.
struct Use {
  std::string_view a, b;  // keyname, or svcname and api_path
  size_t first = 0, last = 0;
  int idxtype = 0;
  int64_t nano = 0;
};

// Collects summary uses in the order Persist would write them, one entry per exact
// spelling.
class Uses {
 public:
  void Add(std::string_view a, std::string_view b, int idxtype, int64_t nano) {
    const size_t pos = next_++;
    std::string key = std::to_string(a.size());  // length first: no separator can be forged
    key.push_back(':');
    key.append(a).append(b);
    auto [it, fresh] = index_.try_emplace(std::move(key), list_.size());
    if (fresh) list_.push_back(Use{a, b, pos, pos, idxtype, nano});
    Use& u = list_[it->second];
    u.last = pos;
    u.idxtype = idxtype;
    u.nano = nano;
  }
  const std::vector<Use>& List() const { return list_; }

 private:
  size_t next_ = 0;
  std::unordered_map<std::string, size_t> index_;
  std::vector<Use> list_;
};

std::string columnCollation(const std::vector<rowmill::Record>& rows, std::string_view table,
                            std::string_view column) {
  for (const rowmill::Record& r : rows) {
    auto t = r.find("TABLE_NAME"), c = r.find("COLUMN_NAME"), n = r.find("COLLATION_NAME");
    if (t == r.end() || c == r.end() || n == r.end() || !t->second || !c->second) continue;
    if (*t->second != table || *c->second != column) continue;
    const std::string name = n->second.value_or("");
    const bool plain = !name.empty() && std::all_of(name.begin(), name.end(), [](char ch) {
      return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
    });
    vow::Assert(plain, "vantrel: unexpected collation '%s' of %s.%s", name, table, column);
    return name;
  }
  vow::Assert(false, "vantrel: column %s.%s not found", table, column);
  return {};
}

// The summaries' key columns compare under their own collations; the rows are grouped
// and ordered by the database itself so that the result is exactly what the unique
// keys make of the per-row upserts.
struct Collations {
  std::string keyname, svcname, apiPath;
};

Collations summaryCollations(rowmill::Operator& tx, const platform::ContextPtr& ctx) {
  auto rows = rowmill::FetchRows(tx.QueryContext(
      ctx,
      "SELECT TABLE_NAME, COLUMN_NAME, COLLATION_NAME FROM information_schema.COLUMNS "
      "WHERE TABLE_SCHEMA = DATABASE() AND TABLE_NAME IN ('column_summary', 'api_path_summary')"));
  return {columnCollation(rows, "column_summary", "keyname"),
          columnCollation(rows, "api_path_summary", "svcname"),
          columnCollation(rows, "api_path_summary", "api_path")};
}

// The rank of each use (by position in `uses`) in the collation order of the summary's
// key; uses that the key treats as equal share a rank. Ranks count from 0.
std::vector<size_t> ranks(rowmill::Operator& tx, const platform::ContextPtr& ctx,
                          const std::vector<Use>& uses, const Collations& coll, bool paths) {
  std::vector<size_t> out(uses.size(), 0);
  if (uses.size() < 2) return out;
  boost::json::array list;
  list.reserve(uses.size());
  for (const Use& u : uses) {
    if (paths) list.push_back(boost::json::array{boost::json::string(u.a), boost::json::string(u.b)});
    else list.push_back(boost::json::string(u.a));
  }
  std::string sql;
  if (paths) {
    sql = "SELECT i, DENSE_RANK() OVER (ORDER BY CONVERT(s USING utf8mb4) COLLATE " + coll.svcname +
          ", CONVERT(p USING utf8mb4) COLLATE " + coll.apiPath +
          ") AS r FROM JSON_TABLE(?, '$[*]' COLUMNS (i FOR ORDINALITY, s VARCHAR(128) PATH '$[0]', "
          "p VARCHAR(255) PATH '$[1]')) AS t";
  } else {
    sql = "SELECT i, DENSE_RANK() OVER (ORDER BY CONVERT(k USING utf8mb4) COLLATE " + coll.keyname +
          ") AS r FROM JSON_TABLE(?, '$[*]' COLUMNS (i FOR ORDINALITY, k VARCHAR(64) PATH '$')) AS t";
  }
  size_t seen = 0;
  rowmill::FetchRow(tx.QueryContext(ctx, sql, {boost::json::serialize(list)}),
                    [&](const rowmill::Record& r) {
                      const int64_t i = r.Int("i"), rank = r.Int("r");
                      vow::Assert(i >= 1 && static_cast<size_t>(i) <= uses.size() && rank >= 1,
                                  "vantrel: bad summary rank row");
                      out[i - 1] = static_cast<size_t>(rank - 1);
                      ++seen;
                      return true;
                    });
  vow::Assert(seen == uses.size(), "vantrel: summary ranks incomplete");
  return out;
}

// One row per group of equal keys, in key order: the spelling of the group's first use
// (the one that would have created the row) with the values of its last use.
struct SummaryRow {
  const Use* spelling;
  const Use* values;
};

std::vector<SummaryRow> summaryRows(const std::vector<Use>& uses, const std::vector<size_t>& rank) {
  std::vector<SummaryRow> rows;
  for (size_t i = 0; i < uses.size(); ++i) {
    const size_t g = rank[i];
    if (g >= rows.size()) rows.resize(g + 1, SummaryRow{nullptr, nullptr});
    SummaryRow& row = rows[g];
    const Use& u = uses[i];
    if (row.spelling == nullptr || u.first < row.spelling->first) row.spelling = &u;
    if (row.values == nullptr || u.last > row.values->last) row.values = &u;
  }
  for (const SummaryRow& row : rows) vow::Assert(row.spelling != nullptr, "vantrel: summary rank gap");
  return rows;
}

void writeBatch(const std::vector<Record>& records, rowmill::Operator& tx,
                const platform::ContextPtr& ctx) {
  MultiRow recordRows(tx, ctx, detail::kRecordColumns, detail::kRecordRow, detail::kRecordParams);
  size_t sent = 0;  // records whose rows went out in earlier statements
  const auto sendRecords = [&](size_t upTo, const std::function<void()>& send) {
    try {
      send();
    } catch (...) {
      // A refused record row fails the batch. Replaying the statement's records one by
      // one raises the error exactly as the per-record insert words it (the multi-row
      // text names the row within the statement); the caller rolls back either way.
      if (!detail::RowRefused(std::current_exception())) throw;
      const std::string single = std::string(detail::kRecordColumns) + std::string(detail::kRecordRow);
      for (size_t i = sent; i < upTo; ++i) {
        rowmill::Args row;
        detail::AppendRecordRow(records[i], row);
        tx.ExecContext(ctx, single, row);
      }
      throw;
    }
    sent = upTo - recordRows.Pending();
  };
  for (size_t i = 0; i < records.size(); ++i) {
    const Record& r = records[i];
    detail::AppendRecordRow(r, recordRows.Args());
    sendRecords(i + 1, [&] {
      recordRows.Added(r.Traceparent.size() + r.PrevSpan.size() + r.Environ.size() +
                       r.ServiceName.size() + r.ServiceAddr.size() + r.HttpRoute.size() +
                       r.APIPath.size() + r.HttpMethod.size() + r.CliAddr.size() +
                       r.UserAgent.size() + r.Args.size() + r.Reply.size() + 3 * 8);
    });
  }
  sendRecords(records.size(), [&] { recordRows.Flush(); });

  // A row that the key refuses (equal to an earlier key of the same record under the
  // collation) is skipped by IGNORE as the per-row insert would have failed; every other
  // refusal is ruled out by fitsColumns.
  const std::string ignoreProp = "INSERT IGNORE" + std::string(detail::kPropInsert.substr(6));
  const std::string ignoreIndex = "INSERT IGNORE" + std::string(detail::kIndexInsert.substr(6));
  MultiRow props(tx, ctx, ignoreProp, detail::kKeyValueRow, 3);
  MultiRow indexes(tx, ctx, ignoreIndex, detail::kKeyValueRow, 3);
  Uses keys, paths;
  for (const Record& r : records) {
    const auto add = [&](const KV& kv, MultiRow& rows, int idxtype) {
      for (const auto& [k, v] : detail::StoredEntries(kv)) {
        rowmill::Args& a = rows.Args();
        a.emplace_back(r.Traceparent);
        a.emplace_back(k);
        a.emplace_back(v);
        rows.Added(r.Traceparent.size() + k.size() + v.size());
        keys.Add(k, {}, idxtype, r.LoggedNano);
      }
    };
    add(r.Props, props, detail::kPropType);
    add(r.Indexes, indexes, detail::kIndexType);
    paths.Add(r.ServiceName, r.APIPath, 0, r.LoggedNano);
  }
  props.Flush();
  indexes.Flush();

  if (records.empty()) return;
  const Collations coll = summaryCollations(tx, ctx);
  const auto keyRows = summaryRows(keys.List(), ranks(tx, ctx, keys.List(), coll, false));
  const auto pathRows = summaryRows(paths.List(), ranks(tx, ctx, paths.List(), coll, true));

  MultiRow keySummary(tx, ctx, detail::kKeySummaryInsert, "(?,?,?)", 3, detail::kKeySummaryUpdate);
  for (const SummaryRow& row : keyRows) {
    rowmill::Args& a = keySummary.Args();
    a.emplace_back(row.spelling->a);
    a.emplace_back(row.values->idxtype);
    a.emplace_back(row.values->nano);
    keySummary.Added(row.spelling->a.size() + 16);
  }
  keySummary.Flush();
  MultiRow pathSummary(tx, ctx, detail::kPathSummaryInsert, "(?,?,?)", 3, detail::kPathSummaryUpdate);
  for (const SummaryRow& row : pathRows) {
    rowmill::Args& a = pathSummary.Args();
    a.emplace_back(row.spelling->a);
    a.emplace_back(row.spelling->b);
    a.emplace_back(row.values->nano);
    pathSummary.Added(row.spelling->a.size() + row.spelling->b.size() + 8);
  }
  pathSummary.Flush();

  std::vector<CountChange> counts;
  counts.reserve(records.size());
  for (const Record& r : records) counts.push_back({r.ServiceName, StartMinute(r.StartNano), 1});
  ApplyCounts(tx, ctx, std::move(counts));
  WriteCallFacts(tx, ctx, records);
}

}  // namespace

void WriteBatch(const std::vector<Record>& records, rowmill::Operator& op, const platform::ContextPtr& ctx) {
  detail::OnTransaction(op, [&](rowmill::Operator& tx) {
    if (!std::all_of(records.begin(), records.end(), fitsColumns)) {
      for (const Record& r : records) detail::PersistOn(r, tx, ctx);
      return;
    }
    writeBatch(records, tx, ctx);
  });
}

vow::Err PersistBatch(const std::vector<Record>& records, rowmill::Operator& op,
                      const platform::ContextPtr& ctx) {
  return vow::Catch([&] { WriteBatch(records, op, ctx); });
}

}  // namespace vantrel
