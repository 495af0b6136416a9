// Writing a whole batch of call records with multi-row statements.
#pragma once

#include <vector>

#include "platform/context.h"
#include "rowmill/oper.h"
#include "vantrel/record.h"
#include "vow/vow.h"

namespace vantrel {

// Stores `records` with exactly the rows that calling Persist for each of them in order
// would leave in the five tables, and fails where that would fail (a duplicate
// traceparent, a value too long for its column in strict mode, the deadline): the
// record, property and index rows go in with multi-row statements, and each summary
// row is written once with the last value of the batch, in the order of the summary's
// key, so that concurrent batches lock summary rows in the same order.
//
// `op` is the pool (the batch gets a transaction of its own) or an open transaction
// (the caller commits; after a failure it must roll back, since part of the batch may
// have been written). `ctx` bounds every statement; null means no deadline. Returns the
// first failure (after writing a failure report) instead of raising it.
vow::Err PersistBatch(const std::vector<Record>& records, rowmill::Operator& op,
                      const platform::ContextPtr& ctx);

// As PersistBatch, raising the first failure unreported: for a caller that may retry it.
void WriteBatch(const std::vector<Record>& records, rowmill::Operator& op, const platform::ContextPtr& ctx);

}  // namespace vantrel
