/* libintl.h: the message-catalogue interface that GLib's build requires, for
 * the Windows cross build of GLib (scripts/build-windows). The library has no
 * translations: every function returns the untranslated text it was given. */
#ifndef LORVI_WINDOWS_LIBINTL_H
#define LORVI_WINDOWS_LIBINTL_H

#include <locale.h>

/* The category of message catalogues, which the C library of Windows lacks. */
#ifndef LC_MESSAGES
#define LC_MESSAGES 1729
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The result is the format string given, so format checks see through the call. */
#define LORVI_INTL_FORMAT(n) __attribute__((__format_arg__(n)))

char* gettext(const char* msgid) LORVI_INTL_FORMAT(1);
char* dgettext(const char* domain, const char* msgid) LORVI_INTL_FORMAT(2);
char* dcgettext(const char* domain, const char* msgid, int category) LORVI_INTL_FORMAT(2);
char* ngettext(const char* msgid, const char* msgid_plural, unsigned long n)
    LORVI_INTL_FORMAT(1) LORVI_INTL_FORMAT(2);
char* dngettext(const char* domain, const char* msgid, const char* msgid_plural, unsigned long n)
    LORVI_INTL_FORMAT(2) LORVI_INTL_FORMAT(3);
char* dcngettext(const char* domain, const char* msgid, const char* msgid_plural, unsigned long n,
                 int category) LORVI_INTL_FORMAT(2) LORVI_INTL_FORMAT(3);
/* The current domain stays "messages"; both setters return what they were given. */
char* textdomain(const char* domain);
char* bindtextdomain(const char* domain, const char* directory);
char* bind_textdomain_codeset(const char* domain, const char* codeset);

#ifdef __cplusplus
}
#endif

#endif
