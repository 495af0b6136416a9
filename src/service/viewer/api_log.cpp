/*
 * Builds the detail view of one logged call as an ordered array of labelled entries. logDetail
 * loads the record, merges its properties and index values, and emits the entries in display order
 * with separators between the groups. Times and durations pass as optional column text through
 * columnInt into the formatters, where 0 stands for no value and gives an empty string. A stored
 * reply is parsed and normalised by replyJSON, which reports bad text as a string in place of the
 * value, so the rest of the record is still shown.
 */
#include "service/viewer/api_log.h"

#include <time.h>

#include <boost/json.hpp>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>

#include "rowmill/rowmill.h"
#include "service/viewer/actions.h"
#include "service/viewer/api_logs.h"
#include "utils/ctx.h"
#include "ziv/api/api.h"
#include "ziv/json.h"
#include "ziv/register.h"
#include "ziv/reply.h"

namespace vantreld {

namespace {

// The parsed value with objects sorted by member name and numbers as doubles; false
// when a number has no finite double form.
bool normalise(const boost::json::value& in, boost::json::value& out) {
  switch (in.kind()) {
    case boost::json::kind::int64:
      // Whole numbers beyond 2^53 can lose their last digits here: 9007199254740993 becomes
      // 9007199254740992.
      out = static_cast<double>(in.get_int64());
      return true;
    case boost::json::kind::uint64:
      out = static_cast<double>(in.get_uint64());
      return true;
    case boost::json::kind::double_:
      out = in.get_double();
      // An infinite value is refused because JSON has no notation for it.
      return std::isfinite(in.get_double());
    case boost::json::kind::array: {
      boost::json::array a;
      a.reserve(in.get_array().size());
      for (const auto& e : in.get_array()) {
        boost::json::value v;
        // One bad number at any depth fails the whole value; out is then not to be used.
        if (!normalise(e, v)) return false;
        a.push_back(std::move(v));
      }
      out = std::move(a);
      return true;
    }
    case boost::json::kind::object: {
      // The keys are views into the input object, which outlives this map. Boost.JSON objects keep
      // insertion order, so inserting from the sorted map is what sorts the members.
      std::map<std::string_view, const boost::json::value*> sorted;
      for (const auto& m : in.get_object()) sorted[m.key()] = &m.value();  // the last of a repeated name wins
      boost::json::object o;
      o.reserve(sorted.size());
      for (const auto& [k, v] : sorted) {
        boost::json::value nv;
        if (!normalise(*v, nv)) return false;
        o[k] = std::move(nv);
      }
      out = std::move(o);
      return true;
    }
    default:
      out = in;
      return true;
  }
}

// A column that is absent and one that is null both come back as nullopt, so the formatters treat
// them alike.
std::optional<std::string> columnValue(const rowmill::Record& r, std::string_view name) {
  auto it = r.find(name);
  return it != r.end() ? it->second : std::nullopt;
}

boost::json::object entry(std::string_view key, boost::json::value val) {
  boost::json::object o;
  o["key"] = key;
  o["val"] = std::move(val);
  return o;
}

boost::json::object typedEntry(std::string_view key, std::string_view type, boost::json::value val) {
  boost::json::object o;
  o["key"] = key;
  o["type"] = type;
  o["val"] = std::move(val);
  return o;
}

// Carries no "val"; the reserved key "___" alone marks the break between groups.
boost::json::object separator() {
  boost::json::object o;
  o["key"] = "___";
  return o;
}

}  // namespace

// Does not report bad text through an error: both failures return a string starting with
// "vantreld: ", which takes the place of the parsed reply.
boost::json::value replyJSON(std::string_view text) {
  boost::system::error_code ec;
  boost::json::value parsed = ziv::ReadJSON(text, ec);
  if (ec) return boost::json::value("vantreld: " + ec.message());
  boost::json::value out;
  if (!normalise(parsed, out)) return boost::json::value("vantreld: number out of range");
  return out;
}

boost::json::value logDetail(const platform::ContextPtr& ctx, rowmill::Operator& db, const std::string& id) {
  auto rec = db.QueryRowContext(ctx, "SELECT * FROM api_call_record WHERE id=?", {id});
  // Thrown before the two further queries, so an unknown id costs a single statement.
  if (!rec) throw ziv::Reply(404).WithHelp("not found");

  // Merges both tables by name. Index values are read second and overwrite a property of the same
  // name: property user=a and index user=b leave user=b. The map also puts the names in sorted
  // order.
  std::map<std::string, std::string> kv;
  rowmill::FetchRow(db.QueryContext(ctx, "SELECT * FROM api_call_prop WHERE rec_id=?", {id}),
                    [&](const rowmill::Record& r) {
                      kv[r.Text("prop_key")] = r.Text("prop_val");
                      return true;
                    });
  rowmill::FetchRow(db.QueryContext(ctx, "SELECT * FROM api_call_index WHERE rec_id=?", {id}),
                    [&](const rowmill::Record& r) {
                      kv[r.Text("idx_key")] = r.Text("idx_val");
                      return true;
                    });

  // Refers into rec, which therefore has to live until the array is complete.
  const rowmill::Record& r = *rec;
  boost::json::array out;
  out.push_back(entry("ID", boost::json::value(r.Text("id"))));
  // Entries for the previous span, the arguments and the reply are left out when their text is
  // empty; the other columns of the record get an entry in any case.
  if (std::string prev = r.Text("prev"); !prev.empty())
    out.push_back(entry("前一跨度", boost::json::value(prev)));
  out.push_back(entry("请求时间", boost::json::value(formatTime(columnValue(r, "start_nano")))));
  out.push_back(separator());
  out.push_back(entry("服务名称", boost::json::value(r.Text("svcname"))));
  out.push_back(entry("路由规则", boost::json::value(r.Text("api_route"))));
  out.push_back(entry("请求方法", boost::json::value(r.Text("http_method"))));
  out.push_back(entry("请求路径", boost::json::value(r.Text("api_path"))));
  if (std::string args = r.Text("args"); !args.empty())
    out.push_back(entry("请求参数", boost::json::value(args)));
  if (std::string reply = r.Text("reply"); !reply.empty()) {
    out.push_back(typedEntry("返回结果", "json", replyJSON(reply)));
  }
  out.push_back(separator());
  // The group brings its own closing separator, so a record without properties does not show two
  // separators in a row.
  if (!kv.empty()) {
    boost::json::array props;
    for (const auto& [k, v] : kv) {
      boost::json::object p;
      p["key"] = k;
      p["val"] = v;
      props.push_back(std::move(p));
    }
    out.push_back(typedEntry("附加属性", "prop", std::move(props)));
    out.push_back(separator());
  }
  out.push_back(entry("请求耗时", boost::json::value(formatElapsed(columnValue(r, "spent_nano")))));
  out.push_back(entry("客户端UA", boost::json::value(r.Text("user_agent"))));
  out.push_back(entry("客户地址", boost::json::value(r.Text("cli_addr"))));
  out.push_back(entry("记录时间", boost::json::value(formatTime(columnValue(r, "logged_nano")))));
  out.push_back(entry("服务环境", boost::json::value(r.Text("environ"))));
  return out;
}

// Null, empty, non-numeric and out-of-range text all give 0, which the formatters show as an empty
// string. The whole text has to be a number: for "12x" parsing stops at the x, end differs from
// last, and the result is 0.
int64_t columnInt(const std::optional<std::string>& column) {
  if (!column || column->empty()) return 0;
  const char* first = column->data();
  const char* last = first + column->size();
  if (*first == '+') ++first;  // a leading plus sign is allowed, as for any integer text
  int64_t v = 0;
  auto [end, ec] = std::from_chars(first, last, v, 10);
  if (ec != std::errc() || end != last) return 0;
  return v;
}

// Gives an ISO 8601 style time in the process's local zone. In UTC, 1500000000 splits into 1
// second and 500000000 nanoseconds and yields "1970-01-01T00:00:01.5Z".
std::string formatTime(int64_t nanos) {
  if (nanos == 0) return "";
  int64_t secs = nanos / 1000000000;
  int64_t frac = nanos % 1000000000;
  // Division truncates towards zero, so a time before 1970 leaves a negative remainder. Borrowing
  // a second fixes that: -1 becomes second -1 with 999999999 nanoseconds.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  time_t t = static_cast<time_t>(secs);
  struct tm tm {};
  // Fills a local struct, unlike localtime with its shared buffer, so concurrent requests do not
  // disturb each other. It also sets tm_gmtoff, the offset in force at that moment, used below.
  localtime_r(&t, &tm);
  char buf[96];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                        tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out(buf, static_cast<size_t>(n));
  if (frac != 0) {
    char digits[16];
    // Padding to nine digits keeps the place value: 5000000 becomes "005000000" and, without its
    // trailing zeros, "005". Since frac is not 0, at least one digit remains.
    std::snprintf(digits, sizeof digits, "%09lld", static_cast<long long>(frac));
    std::string f(digits);
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  long off = tm.tm_gmtoff;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    // The sign is split off first, so hours and minutes are computed from a positive number:
    // -12600 gives 3 and 210 % 60 = 30, printed as "-03:30".
    long a = off < 0 ? -off : off;
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, a / 3600, (a / 60) % 60);
    out += buf;
  }
  return out;
}

std::string formatTime(const std::optional<std::string>& column) { return formatTime(columnInt(column)); }

// A duration of 0 is shown as empty, the same as a missing column.
std::string formatElapsed(int64_t nanos) { return nanos == 0 ? std::string() : formatDuration(nanos); }

std::string formatElapsed(const std::optional<std::string>& column) {
  return formatElapsed(columnInt(column));
}

// The 404 thrown by logDetail for an unknown id passes through here uncaught.
ziv::handler::ActionResult handleLogGet(rowmill::Operator& db, ziv::arg::Args& args, platform::Request& r) {
  platform::ContextPtr ctx = utils::CtxWithTimeout(r.Context());
  return ziv::Reply(200).WithData(logDetail(ctx, db, ziv::arg::Get<std::string>(args, "id")));
}

namespace {}  // namespace

std::shared_ptr<ziv::api::API> logAPI(const viewerDeps& deps) {
  return ziv::api::New("/api/log/{id}")
      ->WithHandlers(
          ziv::handler::GET()
              .WithHelp("获取日志详情")
              .WithParams(tokenParam(), ziv::param::New<std::string>("id").WithHelp("日志ID").IsRequired())
              .WithActions(checkAuth(deps.tokens), onPool(deps.pool, handleLogGet)));
}

namespace {

const ziv::Registrar kRegistrar("/api/log/{id}", [] { ziv::Register(logAPI(ServiceViewerDeps())); });

}  // namespace

}  // namespace vantreld
