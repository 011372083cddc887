/* store_records.h: every record of one database of a store, read in key
 * order without a transaction, for tests that compare what a store holds
 * with what its documents should file. */
#pragma once

#include <cstdlib>
#include <string_view>

#include "store/articledb.h"

/* Calls visit(key, value) with views of each record of db, valid for the
 * call only. Nothing is visited when no cursor can be opened. */
template <typename Visit>
void for_each_record(DB* db, Visit visit)
{
    DBC* cursor = nullptr;
    if (db->cursor(db, nullptr, &cursor, 0) != 0)
        return;
    DBT k = DBT(), v = DBT();
    k.flags = DB_DBT_REALLOC;
    v.flags = DB_DBT_REALLOC;
    while (cursor->get(cursor, &k, &v, DB_NEXT) == 0)
        visit(std::string_view(static_cast<const char*>(k.data), k.size),
              std::string_view(static_cast<const char*>(v.data), v.size));
    std::free(k.data);
    std::free(v.data);
    cursor->close(cursor);
}
