/* lorvi_wrap.cc: the native half of the Java binding (liblorvi_java.so,
 * lorvi_java.dll), the static native methods of class varnuJNI: in package
 * varnu on Linux, in the default package on Windows. Each one converts its Java
 * arguments, makes one call into the core and converts the result back. */
#include <jni.h>

#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "varnu/lorvi.h"
#include "varnu/maintenance.h"
#include "varnu/operations.h"
#include "varnu/search.h"
#include "varnu/walk.h"

using varnu::lorvi::Lorvi;
using varnu::lorvi::ResultIterator;

/* Handles are object addresses in a jlong, 0 for no object. A 64-bit address
 * fills the whole jlong; a 32-bit one fills the low 32 bits and the high ones
 * are 0, so the address is widened as an unsigned number (a signed one would
 * copy bit 31 of addresses above 2 GiB into the high half). The address is
 * read back from the low bits alone, whatever the high ones hold. */
static_assert(sizeof(void*) <= sizeof(jlong), "an address must fit a jlong handle");

namespace {

std::uintptr_t jni_address(jlong handle) {
    return static_cast<std::uintptr_t>(static_cast<std::uint64_t>(handle));
}

Lorvi* jni_lorvi(jlong handle) {
    return reinterpret_cast<Lorvi*>(jni_address(handle));
}

varnu::lorvi::SearchResults* jni_search_results(jlong handle) {
    return reinterpret_cast<varnu::lorvi::SearchResults*>(jni_address(handle));
}

ResultIterator* jni_iterator(jlong handle) {
    return reinterpret_cast<ResultIterator*>(jni_address(handle));
}

jlong jni_handle(void* object) {
    return static_cast<jlong>(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(object)));
}

/* Raises the Java error that stands for a C++ exception escaping the core, so
 * that none unwinds through the virtual machine's frames. The core throws only
 * std::bad_alloc (from operator new); anything else is reported as an Error. */
void jni_raise_pending(JNIEnv* env, bool out_of_memory) {
    if (env->ExceptionCheck()) return;
    jclass type = env->FindClass(out_of_memory ? "java/lang/OutOfMemoryError" : "java/lang/Error");
    if (type != nullptr) {
        env->ThrowNew(type, out_of_memory ? "lorvi: native allocation failed"
                                          : "lorvi: unexpected native failure");
        env->DeleteLocalRef(type);
    }
}

/* Runs one core call; on a C++ exception raises the matching Java error and
 * returns failure_result instead. */
template <typename Result, typename Call>
Result jni_guarded(JNIEnv* env, Result failure_result, Call call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        jni_raise_pending(env, true);
    } catch (...) {
        jni_raise_pending(env, false);
    }
    return failure_result;
}

/* The modified UTF-8 bytes of one Java string argument, held for the duration
 * of one core call. A Java null stays a null pointer. ok() is false when the
 * virtual machine could not provide the bytes; its OutOfMemoryError is then
 * pending. The destructor hands the bytes back on every path. */
class JniUtfChars {
public:
    JniUtfChars(JNIEnv* env, jstring string)
        : env_(env), string_(string),
          chars_(string != nullptr ? env->GetStringUTFChars(string, nullptr) : nullptr) {}
    ~JniUtfChars() {
        if (chars_ != nullptr) env_->ReleaseStringUTFChars(string_, chars_);
    }
    JniUtfChars(const JniUtfChars&) = delete;
    JniUtfChars& operator=(const JniUtfChars&) = delete;

    bool ok() const { return string_ == nullptr || chars_ != nullptr; }
    const char* get() const { return chars_; }

private:
    JNIEnv* env_;
    jstring string_;
    const char* chars_;
};

/* One ranked search: a new native result set, or 0 when the query was not
 * answered (Lorvi::errorCode says why). */
jlong jni_search(JNIEnv* env, jlong handle, jstring query, jlong limit, jlong offset, jint order,
                 jboolean snippets, jboolean has_from, jlong from, jboolean has_to, jlong to, bool strict) {
    JniUtfChars query_chars(env, query);
    if (!query_chars.ok()) return 0;
    return jni_guarded(env, jlong{0}, [&] {
        varnu::lorvi::SearchOptions options;
        options.limit = limit < 0 ? 0 : static_cast<size_t>(limit);
        options.offset = offset < 0 ? 0 : static_cast<size_t>(offset);
        options.order = order == 1 ? varnu::lorvi::SearchOrder::NEWEST : varnu::lorvi::SearchOrder::RELEVANCE;
        options.snippets = snippets == JNI_TRUE;
        options.has_date_from = has_from == JNI_TRUE;
        options.date_from = from;
        options.has_date_to = has_to == JNI_TRUE;
        options.date_to = to;
        options.strict = strict;
        std::unique_ptr<varnu::lorvi::SearchResults> results(new varnu::lorvi::SearchResults());
        if (varnu::lorvi::search(*jni_lorvi(handle), query_chars.get(), options, results.get()) != LORVI_OK)
            return jlong{0};
        return jni_handle(results.release());
    });
}

} // namespace

/* The exported name of a native method of varnuJNI. */
#if defined(_WIN32)
#  define LORVI_JNI(method) Java_varnuJNI_##method
#else
#  define LORVI_JNI(method) Java_varnu_varnuJNI_##method
#endif

extern "C" {

JNIEXPORT jlong JNICALL LORVI_JNI(Lorvi_1createInstance)(JNIEnv* env, jclass, jstring directory) {
    JniUtfChars directory_chars(env, directory);
    if (!directory_chars.ok()) return 0;
    return jni_guarded(env, jlong{0}, [&] {
        return jni_handle(Lorvi::createInstance(directory_chars.get()));
    });
}

JNIEXPORT jlong JNICALL LORVI_JNI(Lorvi_1openIndex)(JNIEnv* env, jclass, jstring directory, jint options) {
    JniUtfChars directory_chars(env, directory);
    if (!directory_chars.ok()) return 0;
    return jni_guarded(env, jlong{0}, [&] {
        return jni_handle(varnu::lorvi::openIndex(directory_chars.get(), static_cast<unsigned>(options)));
    });
}

JNIEXPORT void JNICALL LORVI_JNI(delete_1Lorvi)(JNIEnv*, jclass, jlong handle) {
    // Destructors do not throw.
    delete jni_lorvi(handle);
}

JNIEXPORT jint JNICALL LORVI_JNI(Lorvi_1error)(JNIEnv* env, jclass, jlong handle, jobject) {
    return jni_guarded(env, jint{2}, [&] { return jint{jni_lorvi(handle)->error()}; });
}

JNIEXPORT jint JNICALL LORVI_JNI(Lorvi_1errorCode)(JNIEnv* env, jclass, jlong handle, jobject) {
    return jni_guarded(env, jint{LORVI_ERROR_STORE}, [&] { return jint{jni_lorvi(handle)->errorCode()}; });
}

JNIEXPORT jstring JNICALL LORVI_JNI(Lorvi_1errorMessage)(JNIEnv* env, jclass, jlong handle, jobject) {
    return jni_guarded(env, jstring{nullptr}, [&] { return env->NewStringUTF(jni_lorvi(handle)->errorMessage()); });
}

JNIEXPORT jint JNICALL LORVI_JNI(Lorvi_1index)(JNIEnv* env, jclass, jlong handle, jobject,
                                                        jstring url, jstring text, jstring mime) {
    // Each string is released by its holder, also when a later one fails.
    JniUtfChars url_chars(env, url);
    if (!url_chars.ok()) return 0;
    JniUtfChars text_chars(env, text);
    if (!text_chars.ok()) return 0;
    JniUtfChars mime_chars(env, mime);
    if (!mime_chars.ok()) return 0;
    return jni_guarded(env, jint{2}, [&] {
        return jint{jni_lorvi(handle)->index(url_chars.get(), text_chars.get(), mime_chars.get())};
    });
}

/* Reads the query as lookup(query) does: forgivingly. */
JNIEXPORT jlong JNICALL LORVI_JNI(Lorvi_1lookup)(JNIEnv* env, jclass, jlong handle, jobject,
                                                          jstring query) {
    JniUtfChars query_chars(env, query);
    if (!query_chars.ok()) return 0;
    return jni_guarded(env, jlong{0}, [&] { return jni_handle(jni_lorvi(handle)->lookup(query_chars.get())); });
}

/* flags are Lorvi::LookupFlag bits: 0 reads forgivingly, 1 (LOOKUP_STRICT)
 * refuses a malformed query. */
JNIEXPORT jlong JNICALL LORVI_JNI(Lorvi_1lookupWithFlags)(JNIEnv* env, jclass, jlong handle, jobject,
                                                          jstring query, jint flags) {
    JniUtfChars query_chars(env, query);
    if (!query_chars.ok()) return 0;
    return jni_guarded(env, jlong{0}, [&] {
        return jni_handle(jni_lorvi(handle)->lookup(query_chars.get(), static_cast<unsigned>(flags)));
    });
}

JNIEXPORT void JNICALL LORVI_JNI(Lorvi_1close)(JNIEnv* env, jclass, jlong handle, jobject) {
    jni_guarded(env, 0, [&] {
        jni_lorvi(handle)->close();
        return 0;
    });
}

JNIEXPORT jint JNICALL LORVI_JNI(Lorvi_1remove)(JNIEnv* env, jclass, jlong handle, jobject, jstring url) {
    JniUtfChars url_chars(env, url);
    if (!url_chars.ok()) return LORVI_ERROR_NO_MEMORY;
    return jni_guarded(env, jint{LORVI_ERROR_NO_MEMORY}, [&] {
        return jint{jni_lorvi(handle)->remove(url_chars.get())};
    });
}

JNIEXPORT jint JNICALL LORVI_JNI(Lorvi_1compact)(JNIEnv* env, jclass, jlong handle, jobject) {
    return jni_guarded(env, jint{LORVI_ERROR_NO_MEMORY}, [&] {
        return jint{varnu::lorvi::compactIndex(*jni_lorvi(handle))};
    });
}

/* operation 0 begins a batch, 1 commits it, 2 aborts it: a status of
 * varnu/status.h. */
JNIEXPORT jint JNICALL LORVI_JNI(Lorvi_1batch)(JNIEnv* env, jclass, jlong handle, jobject, jint operation) {
    return jni_guarded(env, jint{LORVI_ERROR_NO_MEMORY}, [&] {
        Lorvi* lorvi = jni_lorvi(handle);
        switch (operation) {
        case 0: return jint{lorvi->beginBatch()};
        case 1: return jint{lorvi->commitBatch()};
        case 2: return jint{lorvi->abortBatch()};
        default: return jint{LORVI_ERROR_ARGUMENT};
        }
    });
}

JNIEXPORT jstring JNICALL LORVI_JNI(ResultIterator_1next)(JNIEnv* env, jclass, jlong handle, jobject) {
    // The core reuses its buffer on the next call: copy before returning.
    return jni_guarded(env, jstring{nullptr}, [&] {
        const char* url = jni_iterator(handle)->next();
        return url != nullptr ? env->NewStringUTF(url) : nullptr;
    });
}

JNIEXPORT jint JNICALL LORVI_JNI(ResultIterator_1status)(JNIEnv* env, jclass, jlong handle, jobject) {
    return jni_guarded(env, jint{2}, [&] { return jint{jni_iterator(handle)->status()}; });
}

JNIEXPORT jint JNICALL LORVI_JNI(ResultIterator_1errorCode)(JNIEnv* env, jclass, jlong handle, jobject) {
    return jni_guarded(env, jint{LORVI_ERROR_STORE}, [&] { return jint{jni_iterator(handle)->errorCode()}; });
}

JNIEXPORT jstring JNICALL LORVI_JNI(ResultIterator_1errorMessage)(JNIEnv* env, jclass, jlong handle, jobject) {
    return jni_guarded(env, jstring{nullptr},
                       [&] { return env->NewStringUTF(jni_iterator(handle)->errorMessage()); });
}

JNIEXPORT void JNICALL LORVI_JNI(ResultIterator_1close)(JNIEnv* env, jclass, jlong handle, jobject) {
    jni_guarded(env, 0, [&] {
        jni_iterator(handle)->close();
        return 0;
    });
}

JNIEXPORT void JNICALL LORVI_JNI(delete_1ResultIterator)(JNIEnv*, jclass, jlong handle) {
    delete jni_iterator(handle);
}

/* Ranked search (varnu/search.h): the results live in a native object
 * whose accessors the Java side copies from before it deletes it. */

/* Reads the query as search() does by default: forgivingly. */
JNIEXPORT jlong JNICALL LORVI_JNI(Lorvi_1search)(JNIEnv* env, jclass, jlong handle, jobject, jstring query,
                                                  jlong limit, jlong offset, jint order, jboolean snippets,
                                                  jboolean has_from, jlong from, jboolean has_to, jlong to) {
    return jni_search(env, handle, query, limit, offset, order, snippets, has_from, from, has_to, to, false);
}

/* flags as Lorvi_lookupWithFlags: 0 reads forgivingly, 1 strictly. */
JNIEXPORT jlong JNICALL LORVI_JNI(Lorvi_1searchWithFlags)(JNIEnv* env, jclass, jlong handle, jobject,
                                                           jstring query, jlong limit, jlong offset, jint order,
                                                           jboolean snippets, jboolean has_from, jlong from,
                                                           jboolean has_to, jlong to, jint flags) {
    return jni_search(env, handle, query, limit, offset, order, snippets, has_from, from, has_to, to,
                      (static_cast<unsigned>(flags) & varnu::lorvi::Lorvi::LOOKUP_STRICT) != 0);
}

JNIEXPORT void JNICALL LORVI_JNI(delete_1SearchResults)(JNIEnv*, jclass, jlong handle) {
    delete jni_search_results(handle);
}

JNIEXPORT jlong JNICALL LORVI_JNI(SearchResults_1total)(JNIEnv*, jclass, jlong handle) {
    return static_cast<jlong>(jni_search_results(handle)->total);
}

JNIEXPORT jlong JNICALL LORVI_JNI(SearchResults_1unranked)(JNIEnv*, jclass, jlong handle) {
    return static_cast<jlong>(jni_search_results(handle)->unranked);
}

JNIEXPORT jint JNICALL LORVI_JNI(SearchResults_1size)(JNIEnv*, jclass, jlong handle) {
    return static_cast<jint>(jni_search_results(handle)->hits.size());
}

/* How the query was read, in the query language; "" for no word. */
JNIEXPORT jstring JNICALL LORVI_JNI(SearchResults_1reading)(JNIEnv* env, jclass, jlong handle) {
    return jni_guarded(env, jstring{nullptr},
                       [&] { return env->NewStringUTF(jni_search_results(handle)->reading.c_str()); });
}

/* field: 0 url, 1 title, 2 source, 3 snippet, 4 snippet_marked, 5 snippet_html. */
JNIEXPORT jstring JNICALL LORVI_JNI(SearchResults_1hitString)(JNIEnv* env, jclass, jlong handle, jint i,
                                                               jint field) {
    return jni_guarded(env, jstring{nullptr}, [&]() -> jstring {
        const varnu::lorvi::SearchHit& hit = jni_search_results(handle)->hits.at(static_cast<size_t>(i));
        const std::string* fields[] = {&hit.url, &hit.title, &hit.source, &hit.snippet, &hit.snippet_marked,
                                       &hit.snippet_html};
        if (field < 0 || field >= 6) return nullptr;
        return env->NewStringUTF(fields[field]->c_str());
    });
}

JNIEXPORT jdouble JNICALL LORVI_JNI(SearchResults_1hitScore)(JNIEnv* env, jclass, jlong handle, jint i) {
    return jni_guarded(env, jdouble{0}, [&] {
        return jdouble{jni_search_results(handle)->hits.at(static_cast<size_t>(i)).score};
    });
}

/* Unix seconds, or Long.MIN_VALUE for an undated document. */
JNIEXPORT jlong JNICALL LORVI_JNI(SearchResults_1hitDate)(JNIEnv* env, jclass, jlong handle, jint i) {
    return jni_guarded(env, jlong{INT64_MIN}, [&] {
        const varnu::lorvi::SearchHit& hit = jni_search_results(handle)->hits.at(static_cast<size_t>(i));
        return hit.has_date ? jlong{hit.date} : jlong{INT64_MIN};
    });
}

/* The marks as begin, end, begin, end, ... */
JNIEXPORT jlongArray JNICALL LORVI_JNI(SearchResults_1hitMarks)(JNIEnv* env, jclass, jlong handle, jint i) {
    return jni_guarded(env, jlongArray{nullptr}, [&]() -> jlongArray {
        const varnu::lorvi::SearchHit& hit = jni_search_results(handle)->hits.at(static_cast<size_t>(i));
        std::vector<jlong> flat;
        for (const auto& mark : hit.marks) {
            flat.push_back(static_cast<jlong>(mark.begin));
            flat.push_back(static_cast<jlong>(mark.end));
        }
        jlongArray array = env->NewLongArray(static_cast<jsize>(flat.size()));
        if (array != nullptr && !flat.empty())
            env->SetLongArrayRegion(array, 0, static_cast<jsize>(flat.size()), flat.data());
        return array;
    });
}

/* A named code of varnu/status.h; date, source and title may be null. */
JNIEXPORT jint JNICALL LORVI_JNI(Lorvi_1indexWithProperties)(JNIEnv* env, jclass, jlong handle, jobject,
                                                              jstring url, jstring text, jstring mime,
                                                              jstring date, jstring source, jstring title) {
    JniUtfChars url_chars(env, url);
    if (!url_chars.ok()) return LORVI_ERROR_NO_MEMORY;
    JniUtfChars text_chars(env, text);
    if (!text_chars.ok()) return LORVI_ERROR_NO_MEMORY;
    JniUtfChars mime_chars(env, mime);
    if (!mime_chars.ok()) return LORVI_ERROR_NO_MEMORY;
    JniUtfChars date_chars(env, date);
    if (!date_chars.ok()) return LORVI_ERROR_NO_MEMORY;
    JniUtfChars source_chars(env, source);
    if (!source_chars.ok()) return LORVI_ERROR_NO_MEMORY;
    JniUtfChars title_chars(env, title);
    if (!title_chars.ok()) return LORVI_ERROR_NO_MEMORY;
    return jni_guarded(env, jint{LORVI_ERROR_NO_MEMORY}, [&] {
        varnu::lorvi::DocumentProperties properties;
        properties.date = date_chars.get();
        properties.source = source_chars.get();
        properties.title = title_chars.get();
        return jint{varnu::lorvi::indexDocument(*jni_lorvi(handle), url_chars.get(), text_chars.get(),
                                                mime_chars.get(), properties)};
    });
}

/* Walks the folder at path into the index (varnu/walk.h): {status, added,
 * changed, removed, unchanged, failed}, or null when the array could not be
 * made. base_url and source may be null. */
JNIEXPORT jlongArray JNICALL LORVI_JNI(Lorvi_1indexDirectory)(JNIEnv* env, jclass, jlong handle, jobject,
                                                              jstring path, jstring base_url, jstring source) {
    JniUtfChars path_chars(env, path);
    if (!path_chars.ok()) return nullptr;
    JniUtfChars base_url_chars(env, base_url);
    if (!base_url_chars.ok()) return nullptr;
    JniUtfChars source_chars(env, source);
    if (!source_chars.ok()) return nullptr;
    return jni_guarded(env, jlongArray{nullptr}, [&]() -> jlongArray {
        varnu::lorvi::DirectoryOptions options;
        if (base_url_chars.get() != nullptr) options.base_url = base_url_chars.get();
        if (source_chars.get() != nullptr) options.source = source_chars.get();
        varnu::lorvi::DirectoryReport report;
        const int status = varnu::lorvi::indexDirectory(*jni_lorvi(handle), path_chars.get(), options, &report);
        const jlong values[] = {status,
                                static_cast<jlong>(report.added),
                                static_cast<jlong>(report.changed),
                                static_cast<jlong>(report.removed),
                                static_cast<jlong>(report.unchanged),
                                static_cast<jlong>(report.failed)};
        jlongArray result = env->NewLongArray(6);
        if (result != nullptr) env->SetLongArrayRegion(result, 0, 6, values);
        return result;
    });
}

} // extern "C"
