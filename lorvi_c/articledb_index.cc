/* articledb_index.cc: in progress. */
