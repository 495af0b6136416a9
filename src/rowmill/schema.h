// Table set-up from SQL files built into the program.
#pragma once

#include <span>
#include <string_view>
#include <utility>

#include "rowmill/db.h"
#include "vow/vow.h"

namespace rowmill {

// A read-only file tree: {path relative to its root, content}, as the build embeds it.
using Files = std::span<const std::pair<std::string_view, std::string_view>>;

// Runs every file of the tree as one statement, inside one transaction, in the order
// of a walk that lists each directory by ascending name. Writes "rowmill: init table
// '<file name>'" before each file. Returns the first error (also reported with its
// trace on standard error); the files after it are skipped and the transaction rolled
// back. The server commits table-creating statements by itself, so tables made before
// a failure remain.
vow::Err InitTables(DB& db, Files files);

}  // namespace rowmill
