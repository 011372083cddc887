/* articledb_util_words.cc: in progress. */
