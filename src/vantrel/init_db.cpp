#include "vantrel/init_db.h"

#include "vow/vow.h"

namespace vantrel {

void InitDB(rowmill::DB& db) { vow::Assert(rowmill::InitTables(db, schemaFiles())); }

}  // namespace vantrel
