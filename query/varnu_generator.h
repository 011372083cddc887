/* varnu_generator.h: lazy streams of values in ascending order, and their
 * intersection, union and difference. Values are untyped pointers; order comes from the
 * comparison handed to each combinator. Other modules define their own kinds
 * by laying out a record that starts with a varnu_generator and calling
 * varnu_generator_init on it. */
#ifndef VARNU_GENERATOR_H
#define VARNU_GENERATOR_H

#include <glib.h>

typedef struct varnu_generator varnu_generator;

/* Produces the next value. 1: *out points to it (valid until the next call on
 * this generator or its release); 0: exhausted, *out untouched; any other
 * value: the source failed, and consumers treat it as the end. */
typedef int (*varnu_generator_next_fn)(varnu_generator* gener, void** out);

/* Releases the generator and everything it owns. 0, or the status of
 * releasing the underlying source. */
typedef int (*varnu_generator_free_fn)(varnu_generator* gener);

/* Negative when *x orders before *y, 0 when equal, positive after. */
typedef int (*varnu_generator_compare_fn)(const void* x, const void* y);

/* The head of every generator record; a kind appends its own state after it. */
struct varnu_generator {
    varnu_generator_next_fn nextf;
    varnu_generator_free_fn freef;
};

/* Reads the next value of gener through its nextf. */
int varnu_generator_next(varnu_generator* gener, void** out);

/* Releases gener through its freef; gener is gone afterwards. */
int varnu_generator_free(varnu_generator* gener);

/* Stores the two operations into a zero-filled record. Returns 0. */
int varnu_generator_init(varnu_generator* gener, varnu_generator_next_fn nextf,
                         varnu_generator_free_fn freef);

/* The values present in both inputs. Takes ownership of left and right;
 * reads nothing yet. */
varnu_generator* varnu_generator_intersection(varnu_generator* left, varnu_generator* right,
                                              varnu_generator_compare_fn compare);

/* The values of left that right does not hold. Takes ownership of left and
 * right; reads nothing yet. A failure of right ends the difference with
 * right's result (no value can then be known to lie outside right); a
 * failure of left ends it with left's. */
varnu_generator* varnu_generator_difference(varnu_generator* left, varnu_generator* right,
                                            varnu_generator_compare_fn compare);

/* The ascending merge of both inputs without repeats. Takes ownership of left
 * and right and reads the first value of each at once. */
varnu_generator* varnu_generator_union(varnu_generator* left, varnu_generator* right,
                                       varnu_generator_compare_fn compare);

/* The union of every generator on the list, as a right-leaning chain; never
 * null: an empty list gives an empty generator, a list of one its only
 * element. Takes ownership of the generators; the list's links stay the caller's. */
varnu_generator* varnu_generator_union_list(GList* generators, varnu_generator_compare_fn compare);

/* The same values as varnu_generator_union_list, merged through a binary heap
 * instead of a chain, so a value costs O(log n) comparisons rather than
 * passing through up to n - 1 unions. Reads the first value of every
 * generator at once; afterwards each call reads only the inputs that stood on
 * the value it delivered last. A value present in several inputs comes once.
 * Never null: an empty list gives an empty generator, a list of one its only
 * element. Takes ownership of the generators (released in list order); the
 * list's links stay the caller's. Returns 1 or 0: an input that fails ends
 * as if exhausted. */
varnu_generator* varnu_generator_merge_list(GList* generators, varnu_generator_compare_fn compare);

/* A generator that never produces a value. */
varnu_generator* varnu_generator_empty(void);

#endif
