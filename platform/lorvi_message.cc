/* lorvi_message.cc: the message channel: the host's callback, standard error
 * on request, or nothing. */
#include "lorvi_message.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

std::mutex callback_mutex;
lorvi_message_callback host_callback = nullptr;
void* host_context = nullptr;

/* Read at every message, which is rare: a host may set it at any time. */
bool stderr_requested()
{
    const char* value = std::getenv("LORVI_MESSAGES");
    return value != nullptr && std::strcmp(value, "stderr") == 0;
}

} // namespace

void lorvi_set_message_callback(lorvi_message_callback callback, void* context)
{
    std::lock_guard<std::mutex> hold(callback_mutex);
    host_callback = callback;
    host_context = context;
}

bool lorvi_message_wanted(void)
{
    {
        std::lock_guard<std::mutex> hold(callback_mutex);
        if (host_callback != nullptr)
            return true;
    }
    return stderr_requested();
}

void lorvi_message_emit(int code, const char* format, ...)
{
    if (!lorvi_message_wanted())
        return;
    char text[1024];
    va_list arguments;
    va_start(arguments, format);
    if (std::vsnprintf(text, sizeof text, format, arguments) < 0)
        text[0] = '\0';
    va_end(arguments);
    /* Called outside the lock: a callback may itself call the library. */
    lorvi_message_callback callback;
    void* context;
    {
        std::lock_guard<std::mutex> hold(callback_mutex);
        callback = host_callback;
        context = host_context;
    }
    if (callback != nullptr) {
        callback(code, text, context);
        return;
    }
    if (stderr_requested())
        std::fprintf(stderr, "lorvi: %s\n", text);
}
