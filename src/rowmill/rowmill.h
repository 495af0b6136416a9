// The database access layer: connection settings and pool, statements, rows,
// transactions and table set-up. Include this one header.
#pragma once

#include "rowmill/db.h"
#include "rowmill/dsn.h"
#include "rowmill/errors.h"
#include "rowmill/oper.h"
#include "rowmill/record.h"
#include "rowmill/rows.h"
#include "rowmill/schema.h"
#include "rowmill/trans.h"
#include "rowmill/value.h"
