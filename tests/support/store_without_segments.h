/* store_without_segments.h: turns a new store into one as the library made
 * before posting segments, whose postings are in "formdb", for the tests of
 * that layout. */
#pragma once

#include "store/articledb.h"

/* Deletes the posting state record of a store that holds no document yet:
 * it then files and reads its postings in "formdb". 0 or a Berkeley DB code. */
inline int store_without_segments(ArticleStore* store)
{
    unsigned char state_key[4] = {0, 0, 0, 0};
    DBT key;
    articledb_dbt_bytes(&key, state_key, sizeof state_key);
    return store->postingseg->del(store->postingseg, nullptr, &key, DB_AUTO_COMMIT);
}
