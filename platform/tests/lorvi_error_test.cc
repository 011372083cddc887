/* lorvi_error_test.cc: error values: codes, messages cut to fit, the names of
 * the codes and the mapping of operating-system errors. */
#include "platform/lorvi_error.h"

#include <cerrno>
#include <string>

#include <gtest/gtest.h>

// Takes error values through filling, clearing and overflow, then maps errno values to codes and
// those codes to names. Each test builds its own local error or table, so the tests do not depend
// on their order.
TEST(ErrorTest, SetReturnsTheCodeAndFormatsTheMessage)
{
    lorvi_error error{};
    EXPECT_EQ(lorvi_error_set(&error, LORVI_ERROR_NOT_FOUND, "no document has the URL '%s'", "u1"),
              LORVI_ERROR_NOT_FOUND);
    EXPECT_EQ(error.code, LORVI_ERROR_NOT_FOUND);
    EXPECT_STREQ(error.message, "no document has the URL 'u1'");
    lorvi_error_clear(&error);
    EXPECT_EQ(error.code, LORVI_OK);
    EXPECT_STREQ(error.message, "");
    /* A null error only hands the code back. */
    EXPECT_EQ(lorvi_error_set(nullptr, LORVI_ERROR_IO, "x"), LORVI_ERROR_IO);
}

TEST(ErrorTest, ALongMessageIsCutAndTerminated)
{
    lorvi_error error{};
    // 2048 letters after the 8 characters of "bad URL " make 2056, far over the 512-byte buffer,
    // so the cut must happen.
    std::string long_url(4 * LORVI_ERROR_MESSAGE_CAPACITY, 'u');
    lorvi_error_set(&error, LORVI_ERROR_ARGUMENT, "bad URL %s", long_url.c_str());
    // std::string stops at the first zero byte, so a size of 511 shows that the text fills the
    // buffer up to a terminator in its last byte.
    EXPECT_EQ(std::string(error.message).size(), size_t(LORVI_ERROR_MESSAGE_CAPACITY - 1));
}

TEST(ErrorTest, NamesAndOperatingSystemCodes)
{
    struct Case {
        int errno_value;
        int expected;
        const char* name;
    } cases[] = {
        {ENOSPC, LORVI_ERROR_NO_SPACE, "LORVI_ERROR_NO_SPACE"},
        {EACCES, LORVI_ERROR_PERMISSION, "LORVI_ERROR_PERMISSION"},
        {EPERM, LORVI_ERROR_PERMISSION, "LORVI_ERROR_PERMISSION"},
        {EROFS, LORVI_ERROR_READ_ONLY, "LORVI_ERROR_READ_ONLY"},
        {ENOMEM, LORVI_ERROR_NO_MEMORY, "LORVI_ERROR_NO_MEMORY"},
        {EIO, LORVI_ERROR_IO, "LORVI_ERROR_IO"},
        {EINVAL, LORVI_ERROR_STORE, "LORVI_ERROR_STORE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The EINVAL row has no mapping and must come back as this fallback. No other row expects
        // LORVI_ERROR_STORE, so a lost mapping would show.
        int code = lorvi_error_from_errno(c.errno_value, LORVI_ERROR_STORE);
        EXPECT_EQ(code, c.expected);
        EXPECT_STREQ(lorvi_status_name(code), c.name);
    }
    EXPECT_STREQ(lorvi_status_name(LORVI_OK), "LORVI_OK");
    EXPECT_STREQ(lorvi_status_name(-5), "LORVI_ERROR_UNKNOWN");
}
