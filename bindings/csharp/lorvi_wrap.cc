/* lorvi_wrap.cc: the native half of the C# binding (liblorvi_csharp.so): one
 * plain C function per operation of the core's Lorvi and ResultIterator
 * objects for platform invoke, and the registration of the managed callbacks. */
#include <cstdint>
#include <memory>
#include <new>
#include <string>

#include "varnu/lorvi.h"
#include "varnu/maintenance.h"
#include "varnu/operations.h"
#include "varnu/search.h"
#include "varnu/walk.h"

using varnu::lorvi::Lorvi;
using varnu::lorvi::ResultIterator;

#if defined(_WIN32)
#  define CSHARP_EXPORT extern "C" __declspec(dllexport)
#  define CSHARP_CALL __stdcall
#else
#  define CSHARP_EXPORT extern "C" __attribute__((visibility("default")))
#  define CSHARP_CALL
#endif

/* The managed callbacks. An exception callback makes the managed side raise
 * its exception when the native call returns; the string callback turns the
 * text of one next() into the value that CSharp_ResultIterator_next returns. */
typedef void(CSHARP_CALL* CSharpExceptionCallback)(const char* message);
typedef void(CSHARP_CALL* CSharpExceptionArgumentCallback)(const char* message, const char* parameter);
typedef void*(CSHARP_CALL* CSharpStringCallback)(const char* text);

namespace {

/* Codes of the entries of the exception table, in table order. */
enum CSharpExceptionCode {
    CSHARP_APPLICATION_EXCEPTION,
    CSHARP_ARITHMETIC_EXCEPTION,
    CSHARP_DIVIDE_BY_ZERO_EXCEPTION,
    CSHARP_INDEX_OUT_OF_RANGE_EXCEPTION,
    CSHARP_INVALID_CAST_EXCEPTION,
    CSHARP_INVALID_OPERATION_EXCEPTION,
    CSHARP_IO_EXCEPTION,
    CSHARP_NULL_REFERENCE_EXCEPTION,
    CSHARP_OUT_OF_MEMORY_EXCEPTION,
    CSHARP_OVERFLOW_EXCEPTION,
    CSHARP_SYSTEM_EXCEPTION,
};

enum CSharpExceptionArgumentCode {
    CSHARP_ARGUMENT_EXCEPTION,
    CSHARP_ARGUMENT_NULL_EXCEPTION,
    CSHARP_ARGUMENT_OUT_OF_RANGE_EXCEPTION,
};

struct CSharpExceptionEntry {
    CSharpExceptionCode code;
    CSharpExceptionCallback callback;
};

struct CSharpExceptionArgumentEntry {
    CSharpExceptionArgumentCode code;
    CSharpExceptionArgumentCallback callback;
};

/* Written only by the registration functions, which the managed side calls
 * once before any operation. */
CSharpExceptionEntry SWIG_csharp_exceptions[] = {
    {CSHARP_APPLICATION_EXCEPTION, nullptr},       {CSHARP_ARITHMETIC_EXCEPTION, nullptr},
    {CSHARP_DIVIDE_BY_ZERO_EXCEPTION, nullptr},    {CSHARP_INDEX_OUT_OF_RANGE_EXCEPTION, nullptr},
    {CSHARP_INVALID_CAST_EXCEPTION, nullptr},      {CSHARP_INVALID_OPERATION_EXCEPTION, nullptr},
    {CSHARP_IO_EXCEPTION, nullptr},                {CSHARP_NULL_REFERENCE_EXCEPTION, nullptr},
    {CSHARP_OUT_OF_MEMORY_EXCEPTION, nullptr},     {CSHARP_OVERFLOW_EXCEPTION, nullptr},
    {CSHARP_SYSTEM_EXCEPTION, nullptr},
};

CSharpExceptionArgumentEntry SWIG_csharp_exceptions_argument[] = {
    {CSHARP_ARGUMENT_EXCEPTION, nullptr},
    {CSHARP_ARGUMENT_NULL_EXCEPTION, nullptr},
    {CSHARP_ARGUMENT_OUT_OF_RANGE_EXCEPTION, nullptr},
};

CSharpStringCallback SWIG_csharp_string_callback = nullptr;

/* Reports a C++ exception escaping the core (only std::bad_alloc from operator
 * new can) through the registered callback, so none unwinds into the managed
 * runtime; the managed side raises the exception when the call returns. */
void csharp_raise(CSharpExceptionCode code, const char* message) {
    CSharpExceptionCallback callback = SWIG_csharp_exceptions[code].callback;
    if (callback != nullptr) callback(message);
}

template <typename Result, typename Call>
Result csharp_guarded(Result failure_result, Call call) {
    try {
        return call();
    } catch (const std::bad_alloc&) {
        csharp_raise(CSHARP_OUT_OF_MEMORY_EXCEPTION, "lorvi: native allocation failed");
    } catch (...) {
        csharp_raise(CSHARP_SYSTEM_EXCEPTION, "lorvi: unexpected native failure");
    }
    return failure_result;
}

} // namespace

CSHARP_EXPORT void CSHARP_CALL SWIGRegisterExceptionCallbacks_varnu(
    CSharpExceptionCallback application, CSharpExceptionCallback arithmetic,
    CSharpExceptionCallback divide_by_zero, CSharpExceptionCallback index_out_of_range,
    CSharpExceptionCallback invalid_cast, CSharpExceptionCallback invalid_operation,
    CSharpExceptionCallback io, CSharpExceptionCallback null_reference,
    CSharpExceptionCallback out_of_memory, CSharpExceptionCallback overflow,
    CSharpExceptionCallback system) {
    const CSharpExceptionCallback callbacks[] = {application, arithmetic, divide_by_zero,
                                                 index_out_of_range, invalid_cast, invalid_operation,
                                                 io, null_reference, out_of_memory, overflow, system};
    static_assert(sizeof callbacks / sizeof callbacks[0] ==
                      sizeof SWIG_csharp_exceptions / sizeof SWIG_csharp_exceptions[0],
                  "one callback per entry of the exception table");
    int entry = 0;
    for (CSharpExceptionCallback callback : callbacks) SWIG_csharp_exceptions[entry++].callback = callback;
}

CSHARP_EXPORT void CSHARP_CALL SWIGRegisterExceptionArgumentCallbacks_varnu(
    CSharpExceptionArgumentCallback argument, CSharpExceptionArgumentCallback argument_null,
    CSharpExceptionArgumentCallback argument_out_of_range) {
    SWIG_csharp_exceptions_argument[CSHARP_ARGUMENT_EXCEPTION].callback = argument;
    SWIG_csharp_exceptions_argument[CSHARP_ARGUMENT_NULL_EXCEPTION].callback = argument_null;
    SWIG_csharp_exceptions_argument[CSHARP_ARGUMENT_OUT_OF_RANGE_EXCEPTION].callback = argument_out_of_range;
}

CSHARP_EXPORT void CSHARP_CALL SWIGRegisterStringCallback_varnu(CSharpStringCallback callback) {
    SWIG_csharp_string_callback = callback;
}

CSHARP_EXPORT void* CSHARP_CALL CSharp_Lorvi_createInstance(const char* directory) {
    return csharp_guarded<void*>(nullptr, [&] { return Lorvi::createInstance(directory); });
}

CSHARP_EXPORT void* CSHARP_CALL CSharp_Lorvi_openIndex(const char* directory, unsigned options) {
    return csharp_guarded<void*>(nullptr, [&] { return varnu::lorvi::openIndex(directory, options); });
}

CSHARP_EXPORT void CSHARP_CALL CSharp_delete_Lorvi(void* handle) {
    // Destructors do not throw; deleting null does nothing.
    delete static_cast<Lorvi*>(handle);
}

CSHARP_EXPORT int CSHARP_CALL CSharp_Lorvi_error(void* handle) {
    return csharp_guarded(2, [&] { return static_cast<Lorvi*>(handle)->error(); });
}

CSHARP_EXPORT int CSHARP_CALL CSharp_Lorvi_errorCode(void* handle) {
    return csharp_guarded(int{LORVI_ERROR_STORE}, [&] { return static_cast<Lorvi*>(handle)->errorCode(); });
}

/* The instance's own text, valid until its next call: the caller copies it. */
CSHARP_EXPORT const char* CSHARP_CALL CSharp_Lorvi_errorMessage(void* handle) {
    return csharp_guarded<const char*>("", [&] { return static_cast<Lorvi*>(handle)->errorMessage(); });
}

CSHARP_EXPORT int CSHARP_CALL CSharp_Lorvi_index(void* handle, const char* url, const char* text,
                                                 const char* mime) {
    return csharp_guarded(2, [&] { return static_cast<Lorvi*>(handle)->index(url, text, mime); });
}

/* Reads the query as lookup(query) does: forgivingly. */
CSHARP_EXPORT void* CSHARP_CALL CSharp_Lorvi_lookup(void* handle, const char* query) {
    return csharp_guarded<void*>(nullptr, [&] { return static_cast<Lorvi*>(handle)->lookup(query); });
}

/* flags are Lorvi::LookupFlag bits: 0 reads forgivingly, 1 (LOOKUP_STRICT)
 * refuses a malformed query. */
CSHARP_EXPORT void* CSHARP_CALL CSharp_Lorvi_lookupWithFlags(void* handle, const char* query, int flags) {
    return csharp_guarded<void*>(nullptr, [&] {
        return static_cast<Lorvi*>(handle)->lookup(query, static_cast<unsigned>(flags));
    });
}

CSHARP_EXPORT void CSHARP_CALL CSharp_Lorvi_close(void* handle) {
    csharp_guarded(0, [&] {
        static_cast<Lorvi*>(handle)->close();
        return 0;
    });
}

/* A status of varnu/status.h: 0 removed, 6 (LORVI_ERROR_NOT_FOUND) no
 * document has the URL. */
CSHARP_EXPORT int CSHARP_CALL CSharp_Lorvi_remove(void* handle, const char* url) {
    return csharp_guarded(int{LORVI_ERROR_NO_MEMORY}, [&] { return static_cast<Lorvi*>(handle)->remove(url); });
}

/* A status of varnu/status.h, 0 on success. */
CSHARP_EXPORT int CSHARP_CALL CSharp_Lorvi_compact(void* handle) {
    return csharp_guarded(int{LORVI_ERROR_NO_MEMORY},
                          [&] { return varnu::lorvi::compactIndex(*static_cast<Lorvi*>(handle)); });
}

/* operation 0 begins a batch, 1 commits it, 2 aborts it: a status of
 * varnu/status.h. */
CSHARP_EXPORT int CSHARP_CALL CSharp_Lorvi_batch(void* handle, int operation) {
    return csharp_guarded(int{LORVI_ERROR_NO_MEMORY}, [&] {
        Lorvi* lorvi = static_cast<Lorvi*>(handle);
        switch (operation) {
        case 0: return lorvi->beginBatch();
        case 1: return lorvi->commitBatch();
        case 2: return lorvi->abortBatch();
        default: return int{LORVI_ERROR_ARGUMENT};
        }
    });
}

/* The string callback sees every result, null at the end included, before the
 * iterator can overwrite the text. Without a registered callback the iterator
 * is not advanced (no result is lost) and null is returned. */
CSHARP_EXPORT void* CSHARP_CALL CSharp_ResultIterator_next(void* handle) {
    CSharpStringCallback callback = SWIG_csharp_string_callback;
    if (callback == nullptr) return nullptr;
    const char* url = nullptr;
    bool advanced = csharp_guarded(false, [&] {
        url = static_cast<ResultIterator*>(handle)->next();
        return true;
    });
    if (!advanced) return nullptr;
    return callback(url);
}

/* 0 when the query is being answered, 2 when it was refused at the lookup. */
CSHARP_EXPORT int CSHARP_CALL CSharp_ResultIterator_status(void* handle) {
    return csharp_guarded(2, [&] { return static_cast<ResultIterator*>(handle)->status(); });
}

/* The named code of varnu/status.h behind the status: 0, 5 a malformed query,
 * 17 a bound passed, or a store code. */
CSHARP_EXPORT int CSHARP_CALL CSharp_ResultIterator_errorCode(void* handle) {
    return csharp_guarded(int{LORVI_ERROR_STORE},
                          [&] { return static_cast<ResultIterator*>(handle)->errorCode(); });
}

/* The iterator's own text, valid as long as the iterator: the caller copies it. */
CSHARP_EXPORT const char* CSHARP_CALL CSharp_ResultIterator_errorMessage(void* handle) {
    return csharp_guarded<const char*>("", [&] { return static_cast<ResultIterator*>(handle)->errorMessage(); });
}

CSHARP_EXPORT void CSHARP_CALL CSharp_ResultIterator_close(void* handle) {
    csharp_guarded(0, [&] {
        static_cast<ResultIterator*>(handle)->close();
        return 0;
    });
}

CSHARP_EXPORT void CSHARP_CALL CSharp_delete_ResultIterator(void* handle) {
    delete static_cast<ResultIterator*>(handle);
}

namespace {

/* One ranked search: a new native result set, or null when the query was not
 * answered (CSharp_Lorvi_errorCode says why). */
void* csharp_search(void* handle, const char* query, int64_t limit, int64_t offset, int order, int snippets,
                    int has_from, int64_t from, int has_to, int64_t to, bool strict) {
    return csharp_guarded<void*>(nullptr, [&]() -> void* {
        varnu::lorvi::SearchOptions options;
        options.limit = limit < 0 ? 0 : static_cast<size_t>(limit);
        options.offset = offset < 0 ? 0 : static_cast<size_t>(offset);
        options.order = order == 1 ? varnu::lorvi::SearchOrder::NEWEST : varnu::lorvi::SearchOrder::RELEVANCE;
        options.snippets = snippets != 0;
        options.has_date_from = has_from != 0;
        options.date_from = from;
        options.has_date_to = has_to != 0;
        options.date_to = to;
        options.strict = strict;
        std::unique_ptr<varnu::lorvi::SearchResults> results(new varnu::lorvi::SearchResults());
        if (varnu::lorvi::search(*static_cast<Lorvi*>(handle), query, options, results.get()) != LORVI_OK)
            return nullptr;
        return results.release();
    });
}

} // namespace

/* Ranked search (varnu/search.h): the results live in a native object whose
 * accessors the managed side copies from before it deletes it; strings stay
 * valid as long as the object. Null when the query was not answered
 * (CSharp_Lorvi_errorCode says why). order 0: relevance, 1: newest. The
 * query is read as search() reads it by default: forgivingly. */
CSHARP_EXPORT void* CSHARP_CALL CSharp_Lorvi_search(void* handle, const char* query, int64_t limit, int64_t offset,
                                                    int order, int snippets, int has_from, int64_t from,
                                                    int has_to, int64_t to) {
    return csharp_search(handle, query, limit, offset, order, snippets, has_from, from, has_to, to, false);
}

/* As CSharp_Lorvi_search, with flags as CSharp_Lorvi_lookupWithFlags: 0
 * forgiving, 1 strict. */
CSHARP_EXPORT void* CSHARP_CALL CSharp_Lorvi_searchWithFlags(void* handle, const char* query, int64_t limit,
                                                             int64_t offset, int order, int snippets, int has_from,
                                                             int64_t from, int has_to, int64_t to, int flags) {
    return csharp_search(handle, query, limit, offset, order, snippets, has_from, from, has_to, to,
                         (static_cast<unsigned>(flags) & Lorvi::LOOKUP_STRICT) != 0);
}

CSHARP_EXPORT void CSHARP_CALL CSharp_delete_SearchResults(void* results) {
    delete static_cast<varnu::lorvi::SearchResults*>(results);
}

CSHARP_EXPORT uint64_t CSHARP_CALL CSharp_SearchResults_total(void* results) {
    return static_cast<varnu::lorvi::SearchResults*>(results)->total;
}

CSHARP_EXPORT uint64_t CSHARP_CALL CSharp_SearchResults_unranked(void* results) {
    return static_cast<varnu::lorvi::SearchResults*>(results)->unranked;
}

/* How the query was read, in the query language ("" for no word); valid as
 * long as the object. */
CSHARP_EXPORT const char* CSHARP_CALL CSharp_SearchResults_reading(void* results) {
    return static_cast<varnu::lorvi::SearchResults*>(results)->reading.c_str();
}

CSHARP_EXPORT int CSHARP_CALL CSharp_SearchResults_size(void* results) {
    return static_cast<int>(static_cast<varnu::lorvi::SearchResults*>(results)->hits.size());
}

namespace {

const varnu::lorvi::SearchHit* csharp_hit(void* results, int i) {
    const auto& hits = static_cast<varnu::lorvi::SearchResults*>(results)->hits;
    return i >= 0 && static_cast<size_t>(i) < hits.size() ? &hits[static_cast<size_t>(i)] : nullptr;
}

} // namespace

/* field: 0 url, 1 title, 2 source, 3 snippet, 4 snippet with marks in [ ],
 * 5 snippet as HTML; null for a hit or field that does not exist. */
CSHARP_EXPORT const char* CSHARP_CALL CSharp_SearchResults_hitString(void* results, int i, int field) {
    const varnu::lorvi::SearchHit* hit = csharp_hit(results, i);
    if (hit == nullptr || field < 0 || field > 5) return nullptr;
    const std::string* fields[] = {&hit->url, &hit->title, &hit->source, &hit->snippet, &hit->snippet_marked,
                                   &hit->snippet_html};
    return fields[field]->c_str();
}

CSHARP_EXPORT double CSHARP_CALL CSharp_SearchResults_hitScore(void* results, int i) {
    const varnu::lorvi::SearchHit* hit = csharp_hit(results, i);
    return hit != nullptr ? hit->score : 0.0;
}

/* Unix seconds, or INT64_MIN for an undated document. */
CSHARP_EXPORT int64_t CSHARP_CALL CSharp_SearchResults_hitDate(void* results, int i) {
    const varnu::lorvi::SearchHit* hit = csharp_hit(results, i);
    return hit != nullptr && hit->has_date ? hit->date : INT64_MIN;
}

/* The snippet's marks as begin, end, begin, end, ...: how many values, and
 * value k. */
CSHARP_EXPORT int CSHARP_CALL CSharp_SearchResults_hitMarkCount(void* results, int i) {
    const varnu::lorvi::SearchHit* hit = csharp_hit(results, i);
    return hit != nullptr ? static_cast<int>(2 * hit->marks.size()) : 0;
}

CSHARP_EXPORT int64_t CSHARP_CALL CSharp_SearchResults_hitMark(void* results, int i, int k) {
    const varnu::lorvi::SearchHit* hit = csharp_hit(results, i);
    if (hit == nullptr || k < 0 || static_cast<size_t>(k) >= 2 * hit->marks.size()) return -1;
    const varnu::lorvi::SearchMark& mark = hit->marks[static_cast<size_t>(k) / 2];
    return static_cast<int64_t>(k % 2 == 0 ? mark.begin : mark.end);
}

/* Walks the folder at path into the index (varnu/walk.h): a named code of
 * varnu/status.h, and in counts (five values) added, changed, removed,
 * unchanged and failed. base_url and source may be null. */
CSHARP_EXPORT int CSHARP_CALL CSharp_Lorvi_indexDirectory(void* handle, const char* path, const char* base_url,
                                                          const char* source, int64_t* counts) {
    return csharp_guarded(static_cast<int>(LORVI_ERROR_NO_MEMORY), [&] {
        varnu::lorvi::DirectoryOptions options;
        if (base_url != nullptr) options.base_url = base_url;
        if (source != nullptr) options.source = source;
        varnu::lorvi::DirectoryReport report;
        const int status = varnu::lorvi::indexDirectory(*static_cast<Lorvi*>(handle), path, options, &report);
        const uint64_t values[] = {report.added, report.changed, report.removed, report.unchanged, report.failed};
        for (size_t i = 0; i < 5; ++i) counts[i] = static_cast<int64_t>(values[i]);
        return status;
    });
}

/* A named code of varnu/status.h; date, source and title may be null. */
CSHARP_EXPORT int CSHARP_CALL CSharp_Lorvi_indexWithProperties(void* handle, const char* url, const char* text,
                                                               const char* mime, const char* date,
                                                               const char* source, const char* title) {
    return csharp_guarded(static_cast<int>(LORVI_ERROR_NO_MEMORY), [&] {
        varnu::lorvi::DocumentProperties properties;
        properties.date = date;
        properties.source = source;
        properties.title = title;
        return varnu::lorvi::indexDocument(*static_cast<Lorvi*>(handle), url, text, mime, properties);
    });
}
