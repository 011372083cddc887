/* articledb_util_html.cc: in progress. */
