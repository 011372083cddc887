/* lemmatizer_internal.h: the lemmatizer's operations below lemmatizer_lemmas,
 * for the module itself and its tests. */
#ifndef LORVI_LEMMATIZER_INTERNAL_H
#define LORVI_LEMMATIZER_INTERNAL_H

#include "lemmatizer.h"
#include "fst_engine.h"

#include <glib.h>

/* Appends to analyses (a GPtrArray with g_free as its free function) the text
 * of every analysis of the zero-terminated word, in the engine's order, and
 * returns their number. handle must not be null. Holds the lemmatizer lock. */
int lemmatizer_analyse(Lemmatizer* handle, GPtrArray* analyses, const char* word);

/* The engine's result callback: appends the text of the analysis being
 * delivered to the list of the running lemmatizer_analyse. */
void lemmatizer_collect(const FstPath* path);

#endif
