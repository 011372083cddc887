/* lorvi_assert.h: internal consistency checks. A failed check prints its
 * condition, the module and the line, and ends the process. They guard our own
 * invariants only; nothing a user supplies may reach them. Never compiled out. */
#ifndef LORVI_ASSERT_H
#define LORVI_ASSERT_H

[[noreturn]] void lorvi_assert_fail(const char* condition, const char* module, int line);

#define LORVI_ASSERT(module, condition) \
    ((condition) ? (void)0 : lorvi_assert_fail(#condition, (module), __LINE__))

#endif
