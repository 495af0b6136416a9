// The rows of a query. Results are read completely from the server while the
// statement runs (bounded by its context), so reading rows never waits on the
// network and the connection is back in the pool before the first row is looked at.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "rowmill/record.h"

namespace rowmill {

class Rows {
 public:
  using Row = std::vector<std::optional<std::string>>;

  Rows(std::vector<std::string> columns, std::vector<Row> rows)
      : columns_(std::move(columns)), rows_(std::move(rows)) {}

  const std::vector<std::string>& Columns() const { return columns_; }
  // Moves to the next row; false after the last one or once closed.
  bool Next();
  // The current row's values in column order (after Next() returned true).
  const Row& Values() const { return rows_[pos_ - 1]; }
  // Discards the rows not read yet. Idempotent.
  void Close();
  bool Closed() const { return closed_; }

 private:
  std::vector<std::string> columns_;
  std::vector<Row> rows_;
  size_t pos_ = 0;
  bool closed_ = false;
};

using RowsPtr = std::unique_ptr<Rows>;

// All remaining rows as records (empty for null or no rows); closes the rows. A later
// column with the same name as an earlier one replaces it.
std::vector<Record> FetchRows(RowsPtr rows);
// Calls f for each remaining row until it returns false; closes the rows.
void FetchRow(RowsPtr rows, const std::function<bool(const Record&)>& f);

}  // namespace rowmill
