// /api/submit: other services post batches of call records here.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/context.h"
#include "ziv/reply.h"

namespace ziv::api {
class API;
}

namespace platform {
class Request;
}
namespace rowmill {
class DB;
class Tx;
}

namespace vantreld {

struct intakeCounters;

// One deadline for all statements of a batch, independent of the client.
inline constexpr std::chrono::seconds kSubmitTimeout{9};

// Tries of a batch that conflicts with another transaction (on a Galera cluster: loses
// certification to another node's write of the same summary row), the first included.
inline constexpr int kSubmitTries = 6;

// The message of the answer to a client that intake_from leaves out; %s names it.
inline constexpr std::string_view kOutsideIntakeFrom = "records are not accepted from %s: it is outside intake_from";

// The client address (as kOutsideIntakeFrom names it) when intake_from leaves r's
// client out; nullopt when it may post.
std::optional<std::string> refusedClient(const platform::Request& r);

// Runs `write` in one transaction whose statements share a deadline of kSubmitTimeout
// from r's arrival, which a client going away does not cancel. A transaction rolled back
// for a conflict with another one is run again, whole, up to kSubmitTries times within
// that deadline, each new try logged naming a batch of `count` `what` ("records") and
// counted in counted.Retries. Raises the failure of the last try (the transaction is
// then rolled back).
void storeBatch(rowmill::DB& db, const platform::Request& r, const intakeCounters& counted, std::string_view what,
                size_t count, const std::function<void(rowmill::Tx& tx, const platform::ContextPtr& ctx)>& write);

// Stores the batch of call records in the body of `r` on `db`, all or nothing, in one
// transaction whose statements share a deadline of kSubmitTimeout that a client going
// away does not cancel. A batch whose transaction was rolled back for a conflict with
// another one is written again, whole, up to kSubmitTries times within that deadline.
// Returns the reply once the transaction has committed: code 200 with no data; code 400
// with the JSON reader's message for a body that is not an array of records, or "no
// log record provided" for an empty one. Raises a store or commit failure (the batch is
// then rolled back), the last one when the tries are used up. Thread-safe.
ziv::Reply handleSubmit(rowmill::DB& db, const platform::Request& r);

// The endpoint: POST with the JSON body left to its one action handleSubmit, no
// parameters and no access check, writing to the pool that `pool` returns at request
// time. The service registers it at initialisation with the process-wide pool.
std::shared_ptr<ziv::api::API> SubmitAPI(std::function<rowmill::DB&()> pool);

}  // namespace vantreld
