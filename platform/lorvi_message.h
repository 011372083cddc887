/* lorvi_message.h: the one channel through which the library says anything
 * that is not a result: notes about recovery, the database engine's own
 * diagnostics. Silent unless the host installs a callback, or the environment
 * variable LORVI_MESSAGES is "stderr". */
#ifndef LORVI_MESSAGE_H
#define LORVI_MESSAGE_H

#include "varnu/operations.h"

/* Passes one message (printf-style, English, without a trailing newline) to
 * the host's callback, or to standard error when LORVI_MESSAGES=stderr and no
 * callback is set; otherwise drops it. code is a lorvi_status saying what the
 * message is about (LORVI_OK for a plain note). Safe from any thread. */
void lorvi_message_emit(int code, const char* format, ...) __attribute__((format(printf, 2, 3)));

/* Whether a message would reach anybody: spares building one for nobody. */
bool lorvi_message_wanted(void);

#endif
