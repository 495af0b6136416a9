// Creation of the service's five tables.
#pragma once

#include <optional>
#include <string_view>

#include "rowmill/db.h"
#include "rowmill/schema.h"

namespace vantrel {

// The schema files built into the program: "schema/1_record.sql" .. "schema/5_column.sql".
rowmill::Files schemaFiles();

// Checks the server's version (CheckServerVersion of VERSION()), then creates the
// tables that are absent, in file name order, in one transaction; writes "rowmill: init
// table '<file>'" for each file. Raises the first error. Existing tables are left as
// they are.
void InitDB(rowmill::DB& db);

// Raises a failure naming the server's version text and the minimum versions when the
// server is older than MariaDB 10.6 or MySQL 8.0 (or its version cannot be read): the
// batch writer needs JSON_TABLE and window functions.
void CheckServerVersion(std::string_view version);

namespace detail {

// The part of a server's version text that decides what it offers.
struct ServerVersion {
  enum class Kind { kMySQL, kMariaDB };
  Kind kind = Kind::kMySQL;
  int major = 0;
  int minor = 0;
};

// Reads a version text as VERSION() gives it ("10.11.6-MariaDB-0+deb12u1", "8.0.36",
// "5.7.44-log"); nullopt when it does not start with "<major>.<minor>".
std::optional<ServerVersion> ParseServerVersion(std::string_view text);

}  // namespace detail

}  // namespace vantrel
