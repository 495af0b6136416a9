// The call record: what other services submit for every API call they served, and
// what the database keeps of it (one api_call_record row plus its index and property
// rows and the two summaries).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "rowmill/oper.h"
#include "vow/vow.h"

namespace vantrel {

// Index or property pairs. Ordered, so that writing a record is deterministic: when two
// keys collide under the column collation the first in this order is the one stored.
using KV = std::map<std::string, std::string>;

// Fields in their wire order; the JSON key of each is given beside it.
struct Record {
  std::string Traceparent;  // traceparent: the record's identity
  std::string PrevSpan;     // prev_span
  std::string Environ;      // environ
  std::string ServiceName;  // svcname
  std::string ServiceAddr;  // svcaddr
  std::string HttpMethod;   // http_method
  std::string HttpRoute;    // http_route
  std::string APIPath;      // api_path
  std::string CliAddr;      // cli_addr
  std::string UserAgent;    // user_agent
  KV Indexes;               // indexes
  KV Props;                 // props
  std::string Args;         // args (JSON text)
  std::string Reply;        // reply (JSON text)
  int64_t StartNano = 0;    // start_nano
  int64_t SpentNano = 0;    // spent_nano
  int64_t LoggedNano = 0;   // logged_nano

  bool operator==(const Record&) const = default;

  // Stores this record with its property, index and summary rows. `op` is the pool
  // (the record gets a transaction of its own, committed on success) or an open
  // transaction (the caller commits or rolls back). `ctx` bounds every statement; null
  // means no deadline. Returns the first failure instead of raising it (after writing
  // a failure report to standard error). A property or index row that the database
  // refuses (for example a key equal to another one under the column collation) is
  // left out and the record is still stored.
  vow::Err Persist(rowmill::Operator& op, const platform::ContextPtr& ctx) const;
};

}  // namespace vantrel
