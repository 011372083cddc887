/* varnu_generator.cc: in progress. */
