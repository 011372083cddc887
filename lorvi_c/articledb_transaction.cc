/* articledb_transaction.cc: in progress. */
