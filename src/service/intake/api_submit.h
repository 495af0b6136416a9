// /api/submit: other services post batches of call records here.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "ziv/reply.h"

namespace ziv::api {
class API;
}

namespace platform {
class Request;
}
namespace rowmill {
class DB;
}

namespace vantreld {

// One deadline for all statements of a batch, independent of the client.
inline constexpr std::chrono::seconds kSubmitTimeout{9};

// Tries of a batch that conflicts with another transaction (on a Galera cluster: loses
// certification to another node's write of the same summary row), the first included.
inline constexpr int kSubmitTries = 6;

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
