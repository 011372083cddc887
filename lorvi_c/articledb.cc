/* articledb.cc: in progress. */
