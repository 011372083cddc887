/* varnu_lemma_static_test.c: the lemma interface from plain C, linked from the
 * static library alone (no core library, no store): inflected forms share a
 * key, and the word rule gives byte offsets. Exit status 0 when all holds. */
#include <varnu/lemma.h>

#include <stdio.h>
#include <string.h>

static int failures = 0;

static void check(int condition, const char* what) {
    if (!condition) {
        fprintf(stderr, "varnu_lemma_static_test: failed: %s\n", what);
        failures++;
    }
}

/* 1 when word and other have the same key. */
static int same_key(varnu_lemma* lemma, const char* word, const char* other) {
    char* a = NULL;
    char* b = NULL;
    size_t a_length = 0, b_length = 0;
    int same = varnu_lemma_key(lemma, word, strlen(word), &a, &a_length, NULL) == VARNU_LEMMA_OK &&
               varnu_lemma_key(lemma, other, strlen(other), &b, &b_length, NULL) == VARNU_LEMMA_OK &&
               a_length == b_length && memcmp(a, b, a_length) == 0;
    varnu_lemma_free(a);
    varnu_lemma_free(b);
    return same;
}

int main(void) {
    varnu_lemma* lemma = NULL;
    int status = varnu_lemma_open(&lemma);
    check(status == VARNU_LEMMA_OK, "open");
    if (status != VARNU_LEMMA_OK) return 1;
    check(same_key(lemma, "Etxeak", "etxe"), "Etxeak and etxe share a key");
    check(!same_key(lemma, "mendian", "etxe"), "mendian and etxe differ");

    const char text[] = "Etxean, gaude!";
    size_t offset = 0, start = 0, end = 0;
    check(varnu_lemma_next_word(text, strlen(text), &offset, &start, &end) == 1 && start == 0 && end == 6,
          "first word at 0..6");
    check(varnu_lemma_next_word(text, strlen(text), &offset, &start, &end) == 1 && start == 8 && end == 13,
          "second word at 8..13");
    check(varnu_lemma_next_word(text, strlen(text), &offset, &start, &end) == 0, "no third word");
    varnu_lemma_close(lemma);
    return failures == 0 ? 0 : 1;
}
