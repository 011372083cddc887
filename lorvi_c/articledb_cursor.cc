/* articledb_cursor.cc: in progress. */
