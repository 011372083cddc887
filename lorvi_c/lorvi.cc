/* lorvi.cc: in progress. */
