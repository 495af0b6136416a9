#include "service/intake/api_submit.h"

#include <optional>

#include "platform/http.h"
#include "rowmill/trans.h"
#include "service/ops/metrics.h"
#include "service/startup/conf.h"
#include "vantrel/batch.h"
#include "vantrel/parse.h"
#include "ziv/api/api.h"
#include "ziv/handler/handler.h"
#include "ziv/ipnet.h"
#include "ziv/register.h"

namespace vantreld {

std::optional<std::string> refusedClient(const platform::Request& r) {
  if (Config().MaySubmit(r)) return std::nullopt;
  const std::optional<ziv::IP> client = Config().ClientIP(r);
  return client ? client->String() : r.remoteAddr;
}

void storeBatch(rowmill::DB& db, const platform::Request& r, const intakeCounters& counted, std::string_view what,
                size_t count, const std::function<void(rowmill::Tx& tx, const platform::ContextPtr& ctx)>& write) {
  // The deadline, counted from the request's arrival, also bounds the wait for a pooled
  // connection, so that no wait of a batch is unbounded.
  const platform::ContextPtr ctx = r.Context()->WithoutCancel()->WithRequestTimeout(kSubmitTimeout);
  // A conflict rolled the whole batch back, so writing it again cannot store a record
  // twice; every other failure may have been the commit's and is not retried.
  const rowmill::RetryNotice retried = [&](const std::exception_ptr& failure, int tryNumber) {
    counted.Retries.Add();
    vow::Log("intake: batch of %d %s retried after a conflict (try %d of %d): %s", count, what, tryNumber,
             kSubmitTries, vow::Err(failure).Error());
  };
  rowmill::TransactRetrying(db, ctx, rowmill::Isolation::kDefault, rowmill::RetryPolicy{.Tries = kSubmitTries},
                            retried, [&](rowmill::Tx& tx) { write(tx, ctx); });
}

ziv::Reply handleSubmit(rowmill::DB& db, const platform::Request& r) {
  const intakeCounters& counted = IntakeCounters("submit");
  if (const std::optional<std::string> client = refusedClient(r)) {
    counted.BatchesRefused.Add();
    return ziv::Reply(403).WithHelp(std::string(kOutsideIntakeFrom), *client);
  }
  auto parsed = vantrel::ParseRecords(r.body);
  // A body that can never be stored is the client's fault: a 500 would tell the
  // submitting service to retry it forever.
  if (parsed.err || parsed.records.empty()) {
    counted.BatchesRefused.Add();
    counted.RecordsRefused.Add(static_cast<double>(parsed.records.size()));
  }
  if (parsed.err) return ziv::Reply(400).WithHelp("%s", parsed.err.Error());
  if (parsed.records.empty()) return ziv::Reply(400).WithHelp("no log record provided");

  const auto records = static_cast<double>(parsed.records.size());
  try {
    storeBatch(db, r, counted, "records", parsed.records.size(),
               [&](rowmill::Tx& tx, const platform::ContextPtr& ctx) { vantrel::WriteBatch(parsed.records, tx, ctx); });
  } catch (...) {
    counted.BatchesFailed.Add();
    counted.RecordsFailed.Add(records);
    throw;
  }
  counted.BatchesStored.Add();
  counted.RecordsStored.Add(records);
  return ziv::Reply(200);
}

std::shared_ptr<ziv::api::API> SubmitAPI(std::function<rowmill::DB&()> pool) {
  return ziv::api::New("/api/submit")
      ->WithRawJSONBody()
      ->WithHandlers(ziv::handler::POST()
                         .WithHelp("提交 API 调用记录：请求体为调用记录的 JSON 数组，整批存储或整批失败")
                         .WithActions([pool = std::move(pool)](ziv::arg::Args&, platform::ResponseWriter&,
                                                               platform::Request& r) -> ziv::handler::ActionResult {
                           return handleSubmit(pool(), r);
                         }));
}

namespace {

const ziv::Registrar kSubmitRegistrar("/api/submit", [] { ziv::Register(SubmitAPI(&ServicePool)); });

}  // namespace

}  // namespace vantreld
