// Creation of the service's five tables.
#pragma once

#include "rowmill/db.h"
#include "rowmill/schema.h"

namespace vantrel {

// The schema files built into the program: "schema/1_record.sql" .. "schema/5_column.sql".
rowmill::Files schemaFiles();

// Creates the tables that are absent, in file name order, in one transaction; writes
// "rowmill: init table '<file>'" for each file. Raises the first error. Existing
// tables are left as they are.
void InitDB(rowmill::DB& db);

}  // namespace vantrel
