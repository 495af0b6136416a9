// Failures of the database layer.
#pragma once

#include <string>

#include "vow/vow.h"

namespace rowmill {

// An error reported by the server or the client library. The text is the client's
// message; Number() is the MySQL error number (1062 for a duplicate key, 2006 and
// above for client-side errors such as a lost connection).
class Error : public vow::Failure {
 public:
  Error(unsigned number, std::string sqlstate, const std::string& message)
      : vow::Failure(message), number_(number), sqlstate_(std::move(sqlstate)) {}
  unsigned Number() const { return number_; }
  const std::string& SQLState() const { return sqlstate_; }

 private:
  unsigned number_;
  std::string sqlstate_;
};

// Raised when a statement or a wait for a connection outlives its context: the text
// is the context's reason ("context deadline exceeded" or "context canceled").
class ContextError : public vow::Failure {
 public:
  using vow::Failure::Failure;
};

}  // namespace rowmill
