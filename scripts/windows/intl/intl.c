/* intl.c: untranslated message catalogues for the Windows cross build of GLib
 * (see libintl.h). Built as a static library, so nothing more ships. */
#include "libintl.h"

/* The cast only drops const to fit the signature: the result is the caller's own pointer, not a
   copy, so it must not be modified or freed as a new string. */
char* gettext(const char* msgid) { return (char*)msgid; }

char* dgettext(const char* domain, const char* msgid) {
    (void)domain;
    return (char*)msgid;
}

char* dcgettext(const char* domain, const char* msgid, int category) {
    (void)domain;
    (void)category;
    return (char*)msgid;
}

char* ngettext(const char* msgid, const char* msgid_plural, unsigned long n) {
    /* Only 1 selects the singular, whatever the locale: n = 0 and n = 2 both give msgid_plural. */
    return (char*)(n == 1 ? msgid : msgid_plural);
}

char* dngettext(const char* domain, const char* msgid, const char* msgid_plural, unsigned long n) {
    (void)domain;
    return ngettext(msgid, msgid_plural, n);
}

char* dcngettext(const char* domain, const char* msgid, const char* msgid_plural, unsigned long n,
                 int category) {
    (void)domain;
    (void)category;
    return ngettext(msgid, msgid_plural, n);
}

char* textdomain(const char* domain) {
    /* Nothing is stored, so a null query after textdomain("x") still answers "messages". */
    return (char*)(domain != 0 ? domain : "messages");
}

char* bindtextdomain(const char* domain, const char* directory) {
    (void)domain;
    /* No binding is remembered: a null directory, which asks for the current one, returns null
       even after an earlier call. */
    return (char*)directory;
}

char* bind_textdomain_codeset(const char* domain, const char* codeset) {
    (void)domain;
    return (char*)codeset;
}
