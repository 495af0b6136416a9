/*
 * Builds one page of the log list and serves it at /api/logs. handleLogsGet copies the viewer's
 * scope and hands it to listLogs, which counts the matches, fetches the ids of the page, and then
 * reads the records and their key/value pairs by those ids. The id list ties the steps together:
 * it limits the later statements and gives the rows their final order. The headers from getHeader
 * decide both which extra fields are selected and which keys are looked up. Durations go through
 * formatDuration, which rounds first and then writes the text.
 */
#include "service/viewer/api_logs.h"

#include <boost/json.hpp>
#include <limits>
#include <set>
#include <unordered_map>
#include <utility>

#include "rowmill/rowmill.h"
#include "service/viewer/actions.h"
#include "service/viewer/count.h"
#include "service/viewer/scope.h"
#include "utils/ctx.h"
#include "ziv/text.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {

namespace {

// Writes v / 10^prec as digits with its fraction, trailing zeros (and a bare point)
// left out; returns the integer part through *rest.
std::string fracText(uint64_t v, int prec, uint64_t* rest) {
  // Digits are taken from the low end and put in front of the text, and nothing is kept until the
  // first non-zero one. With v = 1230000 and prec = 6 the four zeros are dropped, 3 and 2 give
  // "23", and the result is ".23" with 1 left in *rest.
  std::string frac;
  bool printed = false;
  for (int i = 0; i < prec; ++i) {
    unsigned digit = static_cast<unsigned>(v % 10);
    printed = printed || digit != 0;
    if (printed) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  *rest = v;
  return printed ? "." + frac : std::string();
}

std::string durationText(int64_t d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  // The smallest int64_t has no positive counterpart, so one is added before the sign change and
  // added back in unsigned arithmetic: d = -5 gives 4 + 1 = 5.
  uint64_t u = neg ? static_cast<uint64_t>(-(d + 1)) + 1 : static_cast<uint64_t>(d);
  std::string out;
  constexpr uint64_t kSecond = 1000000000;
  if (u < kSecond) {
    if (u < 1000) {
      out = std::to_string(u) + "ns";
    } else if (u < 1000000) {
      uint64_t whole = 0;
      std::string frac = fracText(u, 3, &whole);
      out = std::to_string(whole) + frac + "\u00b5s";
    } else {
      uint64_t whole = 0;
      std::string frac = fracText(u, 6, &whole);
      out = std::to_string(whole) + frac + "ms";
    }
  } else {
    uint64_t secs = 0;
    std::string frac = fracText(u, 9, &secs);
    // The text grows leftwards from the seconds, and a larger unit appears only once it is
    // reached. 150 seconds give "30s", then "2m30s"; 3600 seconds give "0s", "0m0s" and "1h0m0s",
    // so zero units after a larger one stay.
    out = std::to_string(secs % 60) + frac + "s";
    uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

// d rounded to the nearest multiple of m (m > 0, d >= 0), halves up; saturates at the
// largest duration instead of overflowing.
int64_t roundTo(int64_t d, int64_t m) {
  // For d = 1234567 and m = 10000, r is 4567; its double, 9134, is below m, so the result is
  // 1230000. formatDuration passes an m of at most one second, so doubling r cannot overflow.
  int64_t r = d % m;
  if (r + r < m) return d - r;
  if (d > std::numeric_limits<int64_t>::max() - (m - r)) return std::numeric_limits<int64_t>::max();
  return d + (m - r);
}

// The record fields that may appear in the list's select list; anything else a header
// might name never reaches the statement text.
const std::set<std::string, std::less<>> kRecordFields = {
    "id",       "prev",       "environ", "svcname", "svcaddr",    "api_route",  "api_path",   "http_method",
    "cli_addr", "user_agent", "args",    "reply",   "start_nano", "spent_nano", "logged_nano"};

// Key/value pairs of one record, by record id.
using recordValues = std::unordered_map<std::string, std::map<std::string, std::string>>;

// Reads the chosen keys' values of the page's records from api_call_prop or
// api_call_index into values.
void fetchValues(const platform::ContextPtr& ctx, rowmill::Operator& db, std::string_view table,
                 std::string_view keyCol, std::string_view valCol, const std::vector<std::string>& keys,
                 const std::vector<std::string>& ids, recordValues& values) {
  // An empty list would leave an IN without values, and there is nothing to look up anyway; values
  // stays as it was.
  if (keys.empty() || ids.empty()) return;
  std::string sql = "SELECT rec_id, " + std::string(keyCol) + ", " + std::string(valCol) + " FROM " +
                    std::string(table) + " WHERE " + std::string(keyCol) + " IN " +
                    rowmill::Placeholders(keys.size()) + " AND rec_id IN " + rowmill::Placeholders(ids.size());
  rowmill::Args args;
  args.reserve(keys.size() + ids.size());
  // The arguments must follow the placeholders in the text: keys first, then ids.
  for (const auto& k : keys) args.emplace_back(k);
  for (const auto& id : ids) args.emplace_back(id);
  rowmill::FetchRow(db.QueryContext(ctx, sql, args), [&](const rowmill::Record& r) {
    // Pairs are stored under the bare key, without their table, so a later pair with the same
    // record and key replaces an earlier one, also across two calls that fill the same map.
    values[r.Text("rec_id")][r.Text(keyCol)] = r.Text(valCol);
    return true;
  });
}

std::vector<std::string> keysOf(const std::vector<header>& heads, std::string_view src) {
  std::vector<std::string> keys;
  std::set<std::string> seen;
  for (const auto& h : heads) {
    // insert reports true only for a key not met before, so a column chosen twice is asked for
    // once and the keys keep the order of the headers.
    if (h.src == src && seen.insert(h.ID).second) keys.push_back(h.ID);
  }
  return keys;
}

// One fetched record as a row object (members sorted by name).
boost::json::object shapeRow(const rowmill::Record& rec, const std::vector<std::string>& selected,
                             const recordValues& values) {
  std::map<std::string, std::string> row;
  std::string id = rec.Text("id");
  for (const auto& col : selected) {
    if (col == "id") {
      row["id"] = id;
      // The trace id is not a column of the statement but a part of the record id, as is the span
      // id further down.
      row["trace_id"] = std::string(dashField(id, 1));
    } else if (col == "spent_nano") {
      row["spent_nano"] = formatDuration(rec.Int("spent_nano"));
    } else if (col == "start_nano") {
      row["time"] = formatLocalDateTime(rec.Int("start_nano"));
    } else {
      row[col] = rec.Text(col);
    }
  }
  // getHeader adds the span and prev columns together, so a selected prev is the sign that the row
  // needs its span too.
  if (row.count("prev")) row["span"] = std::string(dashField(id, 2));
  // A record with none of the chosen keys has no entry here, and its row simply lacks those
  // members.
  if (auto it = values.find(id); it != values.end()) {
    for (const auto& [k, v] : it->second) row[k] = v;
  }
  // failed_id comes from a left join and holds a value only when the record has a failure row;
  // otherwise the member is absent, not "0".
  if (auto f = rec.find("failed_id"); f != rec.end() && f->second) row["failed"] = "1";
  boost::json::object out;
  out.reserve(row.size());
  for (auto& [k, v] : row) out[k] = v;
  return out;
}

}  // namespace

boost::json::value headerJSON(const header& h) {
  boost::json::object o;
  o["id"] = h.ID;
  o["name"] = h.Name;
  if (!h.Width.empty()) o["width"] = h.Width;
  if (!h.Fixed.empty()) o["fixed"] = h.Fixed;
  return o;
}

colCatalogue getCols(const platform::ContextPtr& ctx, rowmill::Operator& db) {
  // These ids are also listed in kRecordFields. A field added here has to be added there too, or
  // listLogs leaves it out of its statement.
  colCatalogue cols = {
      {"args", "有效参数"}, {"reply", "返回结果"},      {"spent_nano", "耗时"},
      {"user_agent", "UA"}, {"cli_addr", "客户端地址"},
  };
  rowmill::FetchRow(
      db.QueryContext(ctx,
                      "SELECT keyname,idxtype FROM column_summary ORDER BY last_seen_nano DESC LIMIT 30"),
      [&](const rowmill::Record& r) {
        std::string key = r.Text("keyname");
        // The prefix is what getHeader splits off again to find the table to read, so both places
        // must use the same two words. An idxtype other than 1 counts as a property.
        cols[(r.Int("idxtype") == 1 ? "index." : "prop.") + key] = key;
        return true;
      });
  return cols;
}

std::vector<header> getHeader(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope* s) {
  // No statement runs on this path, so a reply without matches does not read the catalogue.
  if (s == nullptr) {
    return {{"time", "请求时间", "", "", ""},
            {"svcname", "服务名称", "", "", ""},
            {"api_path", "API", "", "", ""},
            {"trace_id", "追踪ID", "", "", ""}};
  }
  colCatalogue cols = getCols(ctx, db);
  std::vector<header> heads = {{"time", "请求时间", "210", "left", ""},
                               {"svcname", "服务名称", "120", "left", ""},
                               {"api_path", "API", "", "left", ""}};
  for (const auto& col : s->Cols()) {
    header h;
    // A column that is not in the catalogue, such as a key no longer among the latest 30, keeps an
    // empty name but stays in the list.
    if (auto it = cols.find(col); it != cols.end()) h.Name = it->second;
    // Only the first dot splits: "prop.user.id" gives src "prop" and ID "user.id". A column
    // without a dot is a record field and keeps an empty src.
    if (size_t dot = col.find('.'); dot != std::string::npos) {
      h.src = col.substr(0, dot);
      h.ID = col.substr(dot + 1);
    } else {
      h.ID = col;
    }
    if (h.ID == "cli_addr")
      h.Width = "180";
    else if (h.ID == "spent_nano" || h.ID == "user_agent")
      h.Width = "100";
    heads.push_back(std::move(h));
  }
  heads.push_back({"trace_id", "追踪ID", "100", "", ""});
  if (s->HasTrace()) {
    heads.push_back({"span", "跨度ID", "100", "", ""});
    heads.push_back({"prev", "前一跨度", "100", "", ""});
  }
  return heads;
}

boost::json::value listLogs(const platform::ContextPtr& ctx, rowmill::Operator& db, const scope& s,
                            int64_t limit, int64_t page, const countLimits& limits, listOrder order) {
  boost::json::object out;
  countResult count = countMatches(ctx, db, s, limits);
  boost::json::array list;
  boost::json::array head;
  // Moves list and head into the reply, so it can serve only once per call; both uses below return
  // its result at once.
  const auto empty = [&] {
    out["total"] = 0;
    for (const auto& h : getHeader(ctx, db, nullptr)) head.push_back(headerJSON(h));
    out["list"] = std::move(list);
    out["head"] = std::move(head);
    return out;
  };
  // Only an exact 0 ends the work here. An estimated 0 does not prove that nothing matches, so the
  // page itself is read first.
  if (count.total == 0 && !count.estimated) return empty();

  // The per-minute counts locate deep pages of the newest-first order only.
  std::optional<statement> deep =
      order == listOrder::kTime ? deepPage(ctx, db, s, limit, page, limits) : std::nullopt;
  statement pageSt = deep ? std::move(*deep) : s.Query(limit, page, order);
  std::vector<std::string> ids;
  rowmill::FetchRow(db.QueryContext(ctx, pageSt.sql, toArgs(pageSt.args)), [&](const rowmill::Record& r) {
    ids.push_back(r.Text("id"));
    return true;
  });
  if (count.estimated) {
    // A lower bound is at least the rows up to the end of this page.
    const int64_t offset = rowOffset(limit, page);
    // With an offset of 40 and 7 ids found, at least 47 records match, and a smaller total is
    // raised to that.
    if (!ids.empty()) count.total = std::max(count.total, offset + static_cast<int64_t>(ids.size()));
    // No bound was found and the first page is empty: nothing matches after all.
    if (count.total < 0 && page <= 1) return empty();
    // A negative total means that no bound is known. An empty later page then reports 0, still
    // marked as estimated.
    count.total = std::max<int64_t>(count.total, 0);
  }
  out["total"] = count.total;
  if (count.estimated) out["estimated"] = true;

  std::vector<header> heads = getHeader(ctx, db, &s);
  // Read whatever columns the viewer chose: id links a row to its place in the page, start_nano
  // becomes "time", and svcname and api_path have fixed headers.
  std::vector<std::string> selected = {"id", "start_nano", "svcname", "api_path", "http_method"};
  for (const auto& h : heads) {
    // These headers get their values elsewhere: those with a src from the key/value tables, the
    // other three from start_nano and id in shapeRow.
    if (!h.src.empty() || h.ID == "time" || h.ID == "trace_id" || h.ID == "span") continue;
    if (!kRecordFields.count(h.ID)) continue;
    // Keeps fields that are already in the starting set, such as svcname and api_path, from being
    // selected twice.
    if (std::find(selected.begin(), selected.end(), h.ID) == selected.end()) selected.push_back(h.ID);
  }

  if (!ids.empty()) {
    recordValues values;
    // Both fetches must be done before the records are read, because shapeRow takes the pairs from
    // values while the rows arrive.
    fetchValues(ctx, db, "api_call_prop", "prop_key", "prop_val", keysOf(heads, "prop"), ids, values);
    fetchValues(ctx, db, "api_call_index", "idx_key", "idx_val", keysOf(heads, "index"), ids, values);

    std::string sql = "SELECT ";
    for (size_t i = 0; i < selected.size(); ++i) sql += (i == 0 ? "r." : ",r.") + selected[i];
    // The left join keeps records that have no failure row; an inner join would drop each
    // successful call from the page.
    sql += ",f.rec_id AS failed_id FROM api_call_record AS r LEFT JOIN api_call_failed AS f ON f.rec_id=r.id"
           " WHERE r.id IN " + rowmill::Placeholders(ids.size());
    rowmill::Args args(ids.begin(), ids.end());
    std::unordered_map<std::string, boost::json::object> rows;
    rowmill::FetchRow(db.QueryContext(ctx, sql, args), [&](const rowmill::Record& r) {
      std::string id = r.Text("id");
      rows.emplace(std::move(id), shapeRow(r, selected, values));
      return true;
    });
    // The fetch by id has no order of its own: give the rows the page's order.
    for (const auto& id : ids) {
      // An id whose record the second fetch did not return is passed over, so the list may be
      // shorter than ids.
      if (auto it = rows.find(id); it != rows.end()) list.push_back(std::move(it->second));
    }
  }
  for (const auto& h : heads) head.push_back(headerJSON(h));
  out["list"] = std::move(list);
  out["head"] = std::move(head);
  return out;
}

std::string formatDuration(int64_t nanos) {
  // b ends as the largest power of ten not above nanos, capped at one hundred seconds, and m lies
  // two places lower, which leaves three digits. 1234567 gives b = 1000000, m = 10000 and so
  // 1230000, "1.23ms". From one hundred seconds on m is one second. Below 100 ns, and for zero and
  // negative values, m is 0 and rounding is skipped.
  int64_t b = 100000000000;  // one hundred seconds
  while (b > nanos && b > 0) b /= 10;
  int64_t m = b / 100;
  if (m > 0) nanos = roundTo(nanos, m);
  return durationText(nanos);
}

ziv::handler::ActionResult handleLogsGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r,
                                         const countLimits& limits) {
  platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
  // One consistent view of the scope for the whole request, though other requests
  // with the same token may change it meanwhile.
  scope snapshot(*scopeOf(args));
  // "spent" is matched in any letter case; every other text, the empty one included, means time
  // order.
  const listOrder order =
      ziv::ToLower(ziv::arg::Get<std::string>(args, "sort")) == "spent" ? listOrder::kSpent : listOrder::kTime;
  return ziv::Reply(200).WithData(listLogs(ctx, db, snapshot, ziv::arg::Get<ziv::arg::Int>(args, "limit"),
                                           ziv::arg::Get<ziv::arg::Int>(args, "page"), limits, order));
}

std::shared_ptr<ziv::api::API> logsAPI(const viewerDeps& deps) {
  // checkAuth has to stand before the pooled action, since handleLogsGet dereferences
  // scopeOf(args) and needs the scope to be there. The checkers give listLogs a page of at least 1
  // and a limit from 1 to 100. The count limits are copied into the lambda, so it keeps no
  // reference to deps after logsAPI returns.
  return ziv::api::New("/api/logs")
      ->WithHandlers(
          ziv::handler::GET()
              .WithParams(
                  tokenParam(),
                  ziv::param::New<ziv::arg::Int>("page")
                      .WithDefault(1)
                      .WithCheckers(ziv::param::ValueGreaterThan<ziv::arg::Int>(0).WithHelp("最小为1的整数"))
                      .WithHelp("返回的页码"),
                  ziv::param::New<ziv::arg::Int>("limit")
                      .WithDefault(20)
                      .WithCheckers(
                          ziv::param::ValueBetween<ziv::arg::Int>(1, 100).WithHelp("1~100之间的整数"))
                      .WithHelp("每页返回条数"),
                  ziv::param::New<std::string>("sort")
                      .WithDefault(std::string("time"))
                      .WithCheckers(ziv::param::TextIsOneOf({"", "time", "spent"}))
                      .WithHelp("排序：time 按时间从新到旧（默认），spent 按耗时从长到短；整条追踪时不起作用"))
              .WithActions(checkAuth(deps.tokens),
                           onPool(deps.pool, [limits = deps.counts](rowmill::Operator& db, ziv::arg::Args& args,
                                                                    platform::Request& r) {
                             return handleLogsGet(db, args, r, limits);
                           })));
}

namespace {

// Inside the lambda, ServiceViewerDeps is asked for when the registrar runs it, not while the
// registrar's arguments are built.
const ziv::Registrar kRegistrar("/api/logs", [] { ziv::Register(logsAPI(ServiceViewerDeps())); });

}  // namespace

}  // namespace vantreld
