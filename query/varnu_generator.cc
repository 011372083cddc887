/* varnu_generator.cc: the generator protocol (next/free through a record's
 * first two fields), the empty generator, and the two combinators the query
 * builds its trees from: a two-way intersection and a two-way union, plus a
 * union over a list, as a right-leaning chain of two-way unions or as a
 * merge through a binary heap, and a difference for exclusions. */
#include "varnu_generator.h"

#include "platform/lorvi_assert.h"

#include <utility>

namespace {

/* A union side that reported anything but 1 has ended for good. */
constexpr int kProduced = 1;

struct IntersectionGenerator {
    varnu_generator base;
    varnu_generator* left;
    varnu_generator* right;
    varnu_generator_compare_fn compare;
};

struct UnionGenerator {
    varnu_generator base;
    varnu_generator* left;
    varnu_generator* right;
    varnu_generator_compare_fn compare;
    void* left_value;
    void* right_value;
    int left_pending;
    int right_pending;
    int left_status;
    int right_status;
};

/* The heap holds the indexes of the inputs that have a value not yet
 * delivered, ordered by that value; stale lists the inputs to read again
 * before the next delivery. */
struct MergeGenerator {
    varnu_generator base;
    varnu_generator_compare_fn compare;
    guint count;
    varnu_generator** inputs;
    void** values;
    guint* heap;
    guint heap_size;
    guint* stale;
    guint stale_count;
};

struct EmptyGenerator {
    varnu_generator base;
};

/* right_value is the last value read from right, valid until right is read
 * again; right_state says whether one is held. */
struct DifferenceGenerator {
    varnu_generator base;
    varnu_generator* left;
    varnu_generator* right;
    varnu_generator_compare_fn compare;
    void* right_value;
    enum { UNREAD, HOLDING, ENDED } right_state;
};

int difference_next(varnu_generator* gener, void** out)
{
    auto* self = reinterpret_cast<DifferenceGenerator*>(gener);
    for (;;) {
        void* x = nullptr;
        const int status = varnu_generator_next(self->left, &x);
        if (status != kProduced)
            return status;
        while (self->right_state == DifferenceGenerator::UNREAD ||
               (self->right_state == DifferenceGenerator::HOLDING && self->compare(self->right_value, x) < 0)) {
            const int right_status = varnu_generator_next(self->right, &self->right_value);
            if (right_status == 0) {
                self->right_state = DifferenceGenerator::ENDED;
            } else if (right_status == kProduced) {
                self->right_state = DifferenceGenerator::HOLDING;
            } else {
                /* Without the excluded values, no value can be known to be
                 * outside them: end here rather than let one through. */
                return right_status;
            }
        }
        if (self->right_state == DifferenceGenerator::HOLDING && self->compare(self->right_value, x) == 0)
            continue;
        *out = x;
        return kProduced;
    }
}

int difference_free(varnu_generator* gener)
{
    auto* self = reinterpret_cast<DifferenceGenerator*>(gener);
    varnu_generator_free(self->left);
    varnu_generator_free(self->right);
    g_free(self);
    return 0;
}

int intersection_next(varnu_generator* gener, void** out)
{
    auto* self = reinterpret_cast<IntersectionGenerator*>(gener);
    void* x = nullptr;
    void* y = nullptr;
    /* The previous call left both inputs on the value it delivered, so both
     * move on now. Both are read even when the first has ended. */
    int left_status = varnu_generator_next(self->left, &x);
    int right_status = varnu_generator_next(self->right, &y);
    if (left_status != kProduced || right_status != kProduced)
        return 0;
    int c = self->compare(x, y);
    while (c != 0) {
        int status = c < 0 ? varnu_generator_next(self->left, &x)
                           : varnu_generator_next(self->right, &y);
        if (status != kProduced)
            return 0;
        c = self->compare(x, y);
    }
    *out = x;
    return 1;
}

int intersection_free(varnu_generator* gener)
{
    auto* self = reinterpret_cast<IntersectionGenerator*>(gener);
    varnu_generator_free(self->left);
    varnu_generator_free(self->right);
    g_free(self);
    return 0;
}

/* Once one side has ended the union hands out the other side's held value and
 * then forwards that input's results, failures included. */
int union_forward(varnu_generator* input, void* held, int* pending, int* status, void** out)
{
    if (*pending) {
        *pending = FALSE;
        *out = held;
        return 1;
    }
    *status = varnu_generator_next(input, out);
    return *status;
}

int union_next(varnu_generator* gener, void** out)
{
    auto* self = reinterpret_cast<UnionGenerator*>(gener);
    bool left_live = self->left_status == kProduced;
    bool right_live = self->right_status == kProduced;
    if (!left_live && !right_live)
        return 0;
    if (!right_live)
        return union_forward(self->left, self->left_value, &self->left_pending, &self->left_status, out);
    if (!left_live)
        return union_forward(self->right, self->right_value, &self->right_pending, &self->right_status, out);

    /* Refill the sides whose held value went out last time, left first. */
    if (!self->left_pending) {
        self->left_status = varnu_generator_next(self->left, &self->left_value);
        self->left_pending = self->left_status == kProduced;
    }
    if (!self->right_pending) {
        self->right_status = varnu_generator_next(self->right, &self->right_value);
        self->right_pending = self->right_status == kProduced;
    }
    left_live = self->left_status == kProduced;
    right_live = self->right_status == kProduced;
    if (left_live && right_live) {
        int c = self->compare(self->left_value, self->right_value);
        if (c <= 0) {
            *out = self->left_value;
            self->left_pending = FALSE;
            if (c == 0)
                self->right_pending = FALSE; /* a shared value goes out once */
        } else {
            *out = self->right_value;
            self->right_pending = FALSE;
        }
        return 1;
    }
    if (left_live) {
        *out = self->left_value;
        self->left_pending = FALSE;
        return 1;
    }
    if (right_live) {
        *out = self->right_value;
        self->right_pending = FALSE;
        return 1;
    }
    return 0;
}

int union_free(varnu_generator* gener)
{
    auto* self = reinterpret_cast<UnionGenerator*>(gener);
    varnu_generator_free(self->left);
    varnu_generator_free(self->right);
    g_free(self);
    return 0;
}

bool merge_before(const MergeGenerator* self, guint a, guint b)
{
    return self->compare(self->values[a], self->values[b]) < 0;
}

void merge_sift_down(MergeGenerator* self, guint at)
{
    guint* heap = self->heap;
    for (;;) {
        guint smallest = at;
        guint left = 2 * at + 1;
        guint right = left + 1;
        if (left < self->heap_size && merge_before(self, heap[left], heap[smallest]))
            smallest = left;
        if (right < self->heap_size && merge_before(self, heap[right], heap[smallest]))
            smallest = right;
        if (smallest == at)
            return;
        std::swap(heap[at], heap[smallest]);
        at = smallest;
    }
}

void merge_push(MergeGenerator* self, guint input)
{
    guint at = self->heap_size++;
    self->heap[at] = input;
    while (at > 0) {
        guint parent = (at - 1) / 2;
        if (!merge_before(self, self->heap[at], self->heap[parent]))
            return;
        std::swap(self->heap[at], self->heap[parent]);
        at = parent;
    }
}

guint merge_pop(MergeGenerator* self)
{
    guint top = self->heap[0];
    self->heap[0] = self->heap[--self->heap_size];
    merge_sift_down(self, 0);
    return top;
}

/* Reads the input again and puts it back into the heap unless it ended. */
void merge_refill(MergeGenerator* self, guint input)
{
    if (varnu_generator_next(self->inputs[input], &self->values[input]) == kProduced)
        merge_push(self, input);
}

int merge_next(varnu_generator* gener, void** out)
{
    auto* self = reinterpret_cast<MergeGenerator*>(gener);
    /* The inputs that delivered last time are read only now, so that the
     * value handed out stayed valid until this call. */
    for (guint i = 0; i < self->stale_count; ++i)
        merge_refill(self, self->stale[i]);
    self->stale_count = 0;
    if (self->heap_size == 0)
        return 0;
    guint first = merge_pop(self);
    void* value = self->values[first];
    self->stale[self->stale_count++] = first;
    while (self->heap_size > 0 && self->compare(self->values[self->heap[0]], value) == 0)
        self->stale[self->stale_count++] = merge_pop(self); /* the same value goes out once */
    *out = value;
    return 1;
}

int merge_free(varnu_generator* gener)
{
    auto* self = reinterpret_cast<MergeGenerator*>(gener);
    for (guint i = 0; i < self->count; ++i)
        varnu_generator_free(self->inputs[i]);
    g_free(self->inputs);
    g_free(self->values);
    g_free(self->heap);
    g_free(self->stale);
    g_free(self);
    return 0;
}

int empty_next(varnu_generator*, void**)
{
    return 0;
}

int empty_free(varnu_generator* gener)
{
    g_free(reinterpret_cast<EmptyGenerator*>(gener));
    return 0;
}

} // namespace

int varnu_generator_next(varnu_generator* gener, void** out)
{
    LORVI_ASSERT("varnu_generator", gener != NULL);
    LORVI_ASSERT("varnu_generator", gener->nextf != NULL);
    return gener->nextf(gener, out);
}

int varnu_generator_free(varnu_generator* gener)
{
    LORVI_ASSERT("varnu_generator", gener != NULL);
    LORVI_ASSERT("varnu_generator", gener->freef != NULL);
    return gener->freef(gener);
}

int varnu_generator_init(varnu_generator* gener, varnu_generator_next_fn nextf,
                         varnu_generator_free_fn freef)
{
    LORVI_ASSERT("varnu_generator", gener);
    gener->nextf = nextf;
    gener->freef = freef;
    return 0;
}

varnu_generator* varnu_generator_intersection(varnu_generator* left, varnu_generator* right,
                                              varnu_generator_compare_fn compare)
{
    auto* self = g_new0(IntersectionGenerator, 1);
    varnu_generator_init(&self->base, intersection_next, intersection_free);
    self->left = left;
    self->right = right;
    self->compare = compare;
    return &self->base;
}

varnu_generator* varnu_generator_difference(varnu_generator* left, varnu_generator* right,
                                            varnu_generator_compare_fn compare)
{
    auto* self = g_new0(DifferenceGenerator, 1);
    varnu_generator_init(&self->base, difference_next, difference_free);
    self->left = left;
    self->right = right;
    self->compare = compare;
    self->right_state = DifferenceGenerator::UNREAD;
    return &self->base;
}

varnu_generator* varnu_generator_union(varnu_generator* left, varnu_generator* right,
                                       varnu_generator_compare_fn compare)
{
    auto* self = g_new0(UnionGenerator, 1);
    varnu_generator_init(&self->base, union_next, union_free);
    self->left = left;
    self->right = right;
    self->compare = compare;
    self->left_status = varnu_generator_next(left, &self->left_value);
    self->right_status = varnu_generator_next(right, &self->right_value);
    /* A pending flag only counts while its side's status is 1. */
    self->left_pending = TRUE;
    self->right_pending = TRUE;
    return &self->base;
}

varnu_generator* varnu_generator_union_list(GList* generators, varnu_generator_compare_fn compare)
{
    if (generators == nullptr)
        return varnu_generator_empty();
    /* Built from the tail towards the head, without recursion: the innermost
     * union (the last two generators) is made, and reads its inputs, first,
     * and the head of the list ends up as the outermost left input. */
    GList* link = g_list_last(generators);
    auto* chain = static_cast<varnu_generator*>(link->data);
    for (link = link->prev; link != nullptr; link = link->prev)
        chain = varnu_generator_union(static_cast<varnu_generator*>(link->data), chain, compare);
    return chain;
}

varnu_generator* varnu_generator_merge_list(GList* generators, varnu_generator_compare_fn compare)
{
    if (generators == nullptr)
        return varnu_generator_empty();
    if (generators->next == nullptr)
        return static_cast<varnu_generator*>(generators->data);
    auto* self = g_new0(MergeGenerator, 1);
    varnu_generator_init(&self->base, merge_next, merge_free);
    self->compare = compare;
    self->count = g_list_length(generators);
    self->inputs = g_new(varnu_generator*, self->count);
    self->values = g_new0(void*, self->count);
    self->heap = g_new(guint, self->count);
    self->stale = g_new(guint, self->count);
    guint i = 0;
    for (GList* link = generators; link != nullptr; link = link->next)
        self->inputs[i++] = static_cast<varnu_generator*>(link->data);
    for (i = 0; i < self->count; ++i)
        merge_refill(self, i);
    return &self->base;
}

varnu_generator* varnu_generator_empty(void)
{
    auto* self = g_new0(EmptyGenerator, 1);
    varnu_generator_init(&self->base, empty_next, empty_free);
    return &self->base;
}
