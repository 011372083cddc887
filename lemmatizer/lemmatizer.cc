/* lemmatizer.cc: in progress. */
