/* lorvi_assert.cc: the reporting half of LORVI_ASSERT. */
#include "lorvi_assert.h"

#include <cstdio>
#include <cstdlib>

void lorvi_assert_fail(const char* condition, const char* module, int line)
{
    std::fprintf(stderr, "%s:%d: assertion failed: %s\n", module, line, condition);
    std::fflush(stderr);
    std::abort();
}
