/*
 * Steps through rows already in memory and turns them into records. pos_ counts the rows stepped
 * to, so the current one is at pos_ - 1, and Values() needs a successful Next() first.
 */
#include "rowmill/rows.h"

namespace rowmill {

bool Rows::Next() {
  if (closed_ || pos_ >= rows_.size()) return false;
  ++pos_;
  return true;
}

void Rows::Close() {
  closed_ = true;
  rows_.clear();
  // clear() alone would keep the row array's capacity allocated.
  rows_.shrink_to_fit();
}

namespace {

Record recordOf(const Rows& rows) {
  Record rec;
  const auto& cols = rows.Columns();
  const auto& vals = rows.Values();
  // Columns a, b, a with values 1, 2, 3 give a = 3, b = 2.
  for (size_t i = 0; i < cols.size() && i < vals.size(); ++i) rec.insert_or_assign(cols[i], vals[i]);
  return rec;
}

// Closes the rows when the reading function ends, by a failure too.
struct CloseGuard {
  Rows* rows;
  ~CloseGuard() { rows->Close(); }
};

}  // namespace

std::vector<Record> FetchRows(RowsPtr rows) {
  std::vector<Record> out;
  if (!rows) return out;
  CloseGuard guard{rows.get()};
  while (rows->Next()) out.push_back(recordOf(*rows));
  return out;
}

void FetchRow(RowsPtr rows, const std::function<bool(const Record&)>& f) {
  if (!rows) return;
  CloseGuard guard{rows.get()};
  while (rows->Next()) {
    if (!f(recordOf(*rows))) break;
  }
}

}  // namespace rowmill
