/*
 * Serves the timeline of one trace as JSON. After the access check, the "trace" argument is cut
 * down to a hexadecimal trace id, and a recursive query walks api_call_record from the records
 * without a parent down through their children. The rows are copied into JSON objects until the
 * cap is reached, and a flag tells whether there were more.
 */
#include "service/viewer/api_spans.h"

#include <boost/json.hpp>

#include "rowmill/rowmill.h"
#include "service/viewer/actions.h"
#include "service/viewer/scope.h"
#include "utils/ctx.h"
#include "ziv/api/api.h"
#include "ziv/register.h"

namespace vantreld {

namespace {

// The final test matters because the loop alone would accept an empty text. The cast is needed
// since std::isxdigit is undefined for negative char values.
bool isHex(const std::string& s) {
  for (char c : s) {
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  }
  return !s.empty();
}

}  // namespace

std::string spanTraceID(const std::string& trace) {
  std::string id = trace;
  // For "00-4bf9-01a2-01" the dashes found are at 2 and 7, so four characters from position 3 are
  // taken: "4bf9". With a single dash, everything after it is taken.
  if (size_t first = trace.find('-'); first != std::string::npos) {
    size_t second = trace.find('-', first + 1);
    id = trace.substr(first + 1, second == std::string::npos ? std::string::npos : second - first - 1);
  }
  return isHex(id) ? id : std::string();
}

boost::json::value listSpans(const platform::ContextPtr& ctx, rowmill::Operator& db, const std::string& traceID) {
  // The same walk as the list's whole-trace mode, with the fields a timeline needs. As
  // there, records sharing a span id reach their children once each, so every id is
  // taken once, at the shallowest depth it was found at.
  static const std::string kSQL =
      "WITH RECURSIVE span_tree (id, prev, start_nano, depth, span_id) AS ("
      "SELECT id, prev, start_nano, 0, SUBSTRING_INDEX(SUBSTRING_INDEX(id, '-', 3), '-', -1)"
      " FROM api_call_record WHERE id LIKE ? AND prev=''"
      " UNION ALL "
      "SELECT child.id, child.prev, child.start_nano, parent.depth+1,"
      " SUBSTRING_INDEX(SUBSTRING_INDEX(child.id, '-', 3), '-', -1)"
      " FROM api_call_record AS child JOIN span_tree AS parent ON child.prev=parent.span_id"
      " WHERE child.id LIKE ?) "
      "SELECT t.id, r.prev, t.span_id, t.depth, r.svcname, r.api_path, r.http_method, r.start_nano, r.spent_nano"
      " FROM (SELECT id, MIN(span_id) AS span_id, MIN(depth) AS depth FROM span_tree GROUP BY id) AS t"
      " JOIN api_call_record AS r ON r.id=t.id"
      " ORDER BY t.depth, r.start_nano LIMIT ?";
  // The dash before "%" makes the id match as a whole field and not as the start of a longer one.
  // The pattern is bound twice, for the roots and for the children, because the join on the
  // parent's span id alone doesn't keep to one trace.
  std::string pattern = "00-" + traceID + "-%";
  boost::json::array spans;
  bool more = false;
  // One row beyond kMaxSpans is requested, so that a full result can be told from a cut one.
  rowmill::FetchRow(db.QueryContext(ctx, kSQL, rowmill::Args{pattern, pattern, kMaxSpans + 1}),
                    [&](const rowmill::Record& r) {
                      // Row 5001 is never added: its arrival only sets the flag and ends the
                      // fetch.
                      if (static_cast<int64_t>(spans.size()) == kMaxSpans) {
                        more = true;
                        return false;
                      }
                      boost::json::object s;
                      s["id"] = r.Text("id");
                      s["prev"] = r.Text("prev");
                      s["span"] = r.Text("span_id");
                      std::string depth = r.Text("depth");
                      // std::stoll throws on an empty text, so an empty depth is taken as 0.
                      s["depth"] = depth.empty() ? 0 : std::stoll(depth);
                      s["svcname"] = r.Text("svcname");
                      s["api_path"] = r.Text("api_path");
                      s["http_method"] = r.Text("http_method");
                      s["start_nano"] = r.Text("start_nano");
                      s["spent_nano"] = r.Text("spent_nano");
                      spans.emplace_back(std::move(s));
                      return true;
                    });
  return boost::json::object{{"spans", std::move(spans)}, {"more", more}};
}

ziv::handler::ActionResult handleSpansGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r) {
  std::string traceID = spanTraceID(ziv::arg::Get<std::string>(args, "trace"));
  // An empty id covers both a missing field and one that isn't hexadecimal, and is refused before
  // any statement runs.
  if (traceID.empty()) return ziv::Reply(400).WithHelp("'trace' must be a record id or a trace id");
  platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
  return ziv::Reply(200).WithData(listSpans(ctx, db, traceID));
}

std::shared_ptr<ziv::api::API> spansAPI(const viewerDeps& deps) {
  return ziv::api::New("/api/spans")
      ->WithHandlers(
          ziv::handler::GET()
              .WithHelp("获取追踪的全部跨度（时间线用）")
              .WithParams(tokenParam(), ziv::param::New<std::string>("trace").WithHelp("追踪ID或日志ID").IsRequired())
              .WithActions(checkAuth(deps.tokens), onPool(deps.pool, handleSpansGet)));
}

namespace {

const ziv::Registrar kSpansRegistrar("/api/spans", [] { ziv::Register(spansAPI(ServiceViewerDeps())); });

}  // namespace

}  // namespace vantreld
