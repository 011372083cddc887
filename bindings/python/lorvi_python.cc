/* lorvi_python.cc: the native half of the Python module varnu_lorvi (the
 * extension varnu_lorvi._native): Index and Results over the public classes,
 * and lemma() over the public lemma interface. The GIL is released around
 * every call that reads or writes the index. */
#include <pybind11/pybind11.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "varnu/lemma.h"
#include "varnu/lorvi.h"
#include "varnu/maintenance.h"
#include "varnu/operations.h"
#include "varnu/search.h"
#include "varnu/walk.h"

namespace py = pybind11;
using varnu::lorvi::Lorvi;
using varnu::lorvi::ResultIterator;

namespace {

/* Shared by one Index and every Results made from it. The core's reference
 * count on an open index is a plain integer, changed by lookup and by closing
 * an instance or an iterator; every native call on the index or its iterators
 * holds this lock, so two Python threads that share them by mistake cannot
 * corrupt it. The documented rule stays one thread at a time. */
struct lorvi_python_shared {
    // A thread that holds this mutex must never wait for the GIL, because close() and
    // raise_status() wait for the mutex with the GIL held. The scopes that run core calls
    // therefore give up the GIL first and lock second, and anything called under the lock must
    // leave Python objects alone.
    std::mutex lock;
};

/* The path of a str, bytes or os.PathLike as UTF-8 (below). */
std::string lorvi_python_path(py::handle path);

/* varnu_lorvi.LorviError, defined in Python (varnu_lorvi._error). */
py::handle lorvi_python_error_type;

// Builds the LorviError instance itself, so that its status, message, code and code name are set
// in one place, and raises that instance. The GIL must be held. The default code serves callers
// that have no more exact code from the core.
[[noreturn]] void lorvi_python_raise(int status, const std::string& message, int code = LORVI_ERROR_STORE) {
    py::object error =
        py::reinterpret_borrow<py::object>(lorvi_python_error_type)(status, message, code, lorvi_status_name(code));
    PyErr_SetObject(lorvi_python_error_type.ptr(), error.ptr());
    // error_already_set takes over the Python error set just above and carries it as a C++
    // exception; pybind11 hands it back to the interpreter at the binding's edge.
    throw py::error_already_set();
}

/* The UTF-8 bytes of a str (strict: lone surrogates raise UnicodeEncodeError)
 * or the bytes of a bytes object. Anything else raises TypeError, and a NUL
 * byte ValueError: the core reads NUL-terminated strings and would silently
 * cut the value short. */
std::string lorvi_python_utf8(py::handle value, const char* what) {
    // data points into the Python object's own buffer and is only borrowed. The copy returned at
    // the end is what callers may go on using once the GIL is released.
    const char* data = nullptr;
    Py_ssize_t size = 0;
    if (PyUnicode_Check(value.ptr())) {
        data = PyUnicode_AsUTF8AndSize(value.ptr(), &size);
        if (data == nullptr) throw py::error_already_set();
    } else if (PyBytes_Check(value.ptr())) {
        // Because a size pointer is passed, Python accepts embedded NUL bytes here instead of
        // refusing them, so the check below is what catches them. The const_cast only fits the C
        // signature; the bytes are not written.
        if (PyBytes_AsStringAndSize(value.ptr(), const_cast<char**>(&data), &size) != 0)
            throw py::error_already_set();
    } else {
        throw py::type_error(std::string(what) + " must be str or bytes, not " +
                             Py_TYPE(value.ptr())->tp_name);
    }
    // The search runs over the full size, not up to a terminator: b"a\0b" has size 3, the NUL is
    // found at index 1, and ValueError follows. An empty value passes this test and is returned as
    // an empty string.
    if (std::memchr(data, '\0', static_cast<size_t>(size)) != nullptr)
        throw py::value_error(std::string(what) + " must not contain a NUL character");
    return std::string(data, static_cast<size_t>(size));
}

/* A str from bytes the core returns: UTF-8, with bytes that are not UTF-8 as
 * surrogate escapes (they came from bytes arguments and go back unchanged
 * through os.fsencode or .encode("utf-8", "surrogateescape")). */
py::str lorvi_python_str(const std::string& bytes) {
    // A byte that cannot be decoded becomes one lone surrogate: 0xFF turns into U+DCFF. A strict
    // decode would raise instead, and one odd URL would then end a whole iteration.
    PyObject* text = PyUnicode_DecodeUTF8(bytes.data(), static_cast<Py_ssize_t>(bytes.size()),
                                          "surrogateescape");
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

/* The URLs of one lookup; iterated once. The native iterator is deleted at
 * the end of the iteration, by close(), or when the object is collected,
 * always with the GIL and the index's lock held. */
class lorvi_python_results {
public:
    // Takes over the iterator and a share of the lock. The share keeps the mutex alive for as long
    // as this object exists, even after the index that made it has been closed and collected.
    lorvi_python_results(std::shared_ptr<lorvi_python_shared> shared, std::unique_ptr<ResultIterator> iterator)
        : shared_(std::move(shared)), iterator_(std::move(iterator)) {}
    lorvi_python_results(const lorvi_python_results&) = delete;
    lorvi_python_results& operator=(const lorvi_python_results&) = delete;
    // Goes through close() rather than leaving the work to the member destructor, since deleting
    // the iterator changes the core's reference count and so needs the lock.
    ~lorvi_python_results() { close(); }

    // Fetches one URL with the GIL released, copies it while the lock is still held, and makes the
    // Python str only after the GIL is back. After the end or after close(), each further call
    // raises StopIteration again.
    py::str next() {
        if (!iterator_) throw py::stop_iteration();
        std::string url;
        bool found = false;
        {
            // The order of these two guards matters. They are destroyed in reverse, so the mutex
            // is free before this thread waits for the GIL. The other way round, this thread could
            // hold the mutex and wait for the GIL while close() holds the GIL and waits for the
            // mutex.
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(shared_->lock);
            // Checked again under the lock: another thread may have closed it.
            const char* text = iterator_ ? iterator_->next() : nullptr;
            if (text != nullptr) {
                url = text;   // valid only until the next call on the iterator
                found = true;
            }
        }
        // Covers both the end of the URLs and an iterator closed by another thread. Closing here
        // frees the read cursors at once instead of when the object is collected; close() does
        // nothing if it was already closed.
        if (!found) {
            close();
            throw py::stop_iteration();
        }
        return lorvi_python_str(url);
    }

    // Runs with the GIL held throughout, so the null check and the reset cannot interleave with
    // another close(). It may wait here until a running native call on the same index ends, and
    // the other Python threads wait with it.
    void close() {
        if (!iterator_) return;
        std::lock_guard<std::mutex> hold(shared_->lock);
        iterator_.reset();
    }

private:
    std::shared_ptr<lorvi_python_shared> shared_;
    std::unique_ptr<ResultIterator> iterator_;   // null once closed
};

/* One hit of search(), copied out of the core's results. */
struct lorvi_python_hit {
    varnu::lorvi::SearchHit hit;
};

/* One page of search(): its hits and the count of every match. */
struct lorvi_python_search_results {
    uint64_t total = 0;
    uint64_t unranked = 0;
    std::string reading;  /* how the query was read, in the query language */
    std::vector<lorvi_python_hit> hits;
};

/* repr(value), for messages. */
std::string lorvi_python_repr(py::handle value) {
    return py::repr(value).cast<std::string>();
}

/* A count argument (limit, offset) from 0 to the largest Py_ssize_t: an int
 * or anything with __index__, not a bool. TypeError for another type,
 * ValueError out of range, each saying what was given. */
size_t lorvi_python_count(py::handle value, const char* what) {
    // bool is a subclass of int in Python and would pass as 0 or 1, so it is refused before
    // anything else. Floats have no __index__ and are refused by the second test.
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be an int, not " + Py_TYPE(value.ptr())->tp_name);
    // May run the object's own __index__, which can raise; a null result means that a Python error
    // is already set and has to be passed on as it is.
    py::object number = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!number) throw py::error_already_set();
    int overflow = 0;
    const long long n = PyLong_AsLongLongAndOverflow(number.ptr(), &overflow);
    // A result of -1 is ambiguous: it is the value -1, a number out of range, or a real error.
    // Only the last has a Python error set, so the first two go on to the range check.
    if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
    // Traced: -1 gives n = -1 with overflow 0 and fails n < 0, while 2**70 gives overflow 1. The
    // last comparison matters where Py_ssize_t has 32 bits: there 2**31 fits a long long but is
    // one past the maximum.
    if (overflow != 0 || n < 0 || n > static_cast<long long>(PY_SSIZE_T_MAX))
        throw py::value_error(std::string(what) + " must be a whole number from 0 to " +
                              std::to_string(static_cast<long long>(PY_SSIZE_T_MAX)) + ", not " +
                              lorvi_python_repr(value));
    return static_cast<size_t>(n);
}

// Completes the "must be ..." part of the date messages, so that index() and search() list the
// same accepted kinds.
const char kDateKinds[] = "an int or float (Unix seconds), a datetime, a date or a str";

/* The Unix seconds of a datetime (naive ones are taken as UTC) or a date
 * (its midnight, UTC); false for anything else. */
bool lorvi_python_moment(py::handle value, int64_t* seconds) {
    py::module_ datetime = py::module_::import("datetime");
    py::object utc = datetime.attr("timezone").attr("utc");
    py::object moment;
    // datetime is a subclass of date, so it has to be tested first; in the date branch it would
    // lose its time of day.
    if (py::isinstance(value, datetime.attr("datetime"))) {
        moment = py::reinterpret_borrow<py::object>(value);
        // Python's timestamp() reads a naive datetime in the machine's local zone. Setting UTC
        // first makes the result the same on every machine: a naive datetime(1970, 1, 2) gives
        // 86400 everywhere.
        if (moment.attr("tzinfo").is_none()) moment = moment.attr("replace")(py::arg("tzinfo") = utc);
    } else if (py::isinstance(value, datetime.attr("date"))) {
        // A date has no timestamp(), so a datetime at its midnight in UTC is built for it:
        // date(1970, 1, 2) also ends as 86400. The seconds are then rounded down, not toward zero,
        // for both kinds.
        moment = datetime.attr("datetime")(value.attr("year"), value.attr("month"), value.attr("day"),
                                           py::arg("tzinfo") = utc);
    } else {
        return false;
    }
    *seconds = static_cast<int64_t>(std::floor(moment.attr("timestamp")().cast<double>()));
    return true;
}

/* The Unix seconds of an int, or of a float with its fraction dropped; false
 * for anything else. ValueError for a number past the 64-bit range (or not
 * a number). */
bool lorvi_python_seconds(py::handle value, const char* what, int64_t* seconds) {
    // Without this test True would pass the int check below and be taken as one second after the
    // start of 1970.
    if (PyBool_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be " + kDateKinds + ", not bool");
    if (PyLong_Check(value.ptr())) {
        int overflow = 0;
        const long long n = PyLong_AsLongLongAndOverflow(value.ptr(), &overflow);
        // -1 is a valid time, one second before 1970, so it counts as a failure only when a Python
        // error is set as well.
        if (n == -1 && PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0)
            throw py::value_error(std::string(what) + " is out of range: " + lorvi_python_repr(value));
        *seconds = n;
        return true;
    }
    if (PyFloat_Check(value.ptr())) {
        // Rounds down, so 1.9 becomes 1 and -0.5 becomes -1, matching lorvi_python_moment. The
        // range test below is written as a negated "inside" test because each comparison with NaN
        // is false: NaN is refused there and never reaches the integer cast, which would be
        // undefined for it. Infinities are refused too.
        const double time = std::floor(PyFloat_AsDouble(value.ptr()));
        /* 2^63 is exactly a double; the range is [-2^63, 2^63). */
        if (!(time >= -9223372036854775808.0 && time < 9223372036854775808.0))
            throw py::value_error(std::string(what) + " is out of range: " + lorvi_python_repr(value));
        *seconds = static_cast<int64_t>(time);
        return true;
    }
    // No error is set for another type; false tells the caller to try the remaining kinds, a
    // datetime or date and then text.
    return false;
}

/* A date argument of index() as the text the core reads: "" for None, a str
 * or bytes as it is (the core refuses what is no date), or the Unix seconds
 * of an int, a float or a datetime, or the ISO 8601 text of a date. */
std::string lorvi_python_date_text(py::handle value) {
    if (value.is_none()) return std::string();
    int64_t seconds = 0;
    // Numbers travel as decimal text, so 86400 becomes "86400" and reaches the core in the same
    // form as a str argument.
    if (lorvi_python_seconds(value, "date", &seconds)) return std::to_string(seconds);
    py::module_ datetime = py::module_::import("datetime");
    // Has to come before lorvi_python_moment, which accepts a plain date as well and would turn it
    // into the seconds of its midnight. Here date(2024, 5, 17) stays "2024-05-17".
    if (py::isinstance(value, datetime.attr("date")) && !py::isinstance(value, datetime.attr("datetime")))
        return value.attr("isoformat")().cast<std::string>();
    if (lorvi_python_moment(value, &seconds)) return std::to_string(seconds);
    // Checked here although lorvi_python_utf8 checks the type too: its message would name only str
    // and bytes, while this one lists all the kinds a date may have.
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()))
        throw py::type_error(std::string("date must be ") + kDateKinds + ", not " + Py_TYPE(value.ptr())->tp_name);
    return lorvi_python_utf8(value, "date");
}

/* A date bound of search() in Unix seconds, from the same kinds as the date
 * of index(); ValueError for a text that is no date. */
int64_t lorvi_python_date_bound(py::handle value, const char* what) {
    int64_t seconds = 0;
    // The helpers are tried in turn, and the second runs only if the first returns false. A plain
    // date becomes its midnight in UTC, so date(1970, 1, 2) gives 86400 for either bound.
    if (lorvi_python_seconds(value, what, &seconds) || lorvi_python_moment(value, &seconds)) return seconds;
    if (!PyUnicode_Check(value.ptr()) && !PyBytes_Check(value.ptr()))
        throw py::type_error(std::string(what) + " must be " + kDateKinds + ", not " + Py_TYPE(value.ptr())->tp_name);
    const std::string text = lorvi_python_utf8(value, what);
    // Text is parsed here, before the search starts, so a malformed bound is a ValueError that
    // names the argument. The date of index() differs: its text goes to the core unparsed, and a
    // refusal comes back as a status.
    if (!varnu::lorvi::parseDate(text.c_str(), &seconds))
        throw py::value_error(std::string(what) + " must be ISO 8601 (2024-05-17T10:30:00Z) or Unix seconds, not '" +
                              text + "'");
    return seconds;
}

/* One open index. */
class lorvi_python_index {
public:
    // Opens the index or throws, so a constructed object starts out open. The path is turned into
    // plain bytes before the GIL is released. The lock is not taken, because no other thread can
    // know this object yet.
    lorvi_python_index(py::handle path, bool create_in_existing)
        : shared_(std::make_shared<lorvi_python_shared>()) {
        py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
        if (!fspath) throw py::error_already_set();
        std::string directory = lorvi_python_utf8(fspath, "path");
        int status;
        // Stands when openIndex returns null, since there is then no instance to ask for a code or
        // a message.
        int code = LORVI_ERROR_STORE;
        std::string message;
        {
            py::gil_scoped_release unlocked;
            lorvi_.reset(varnu::lorvi::openIndex(directory.c_str(),
                                                 create_in_existing ? unsigned{LORVI_OPEN_CREATE_IN_EXISTING} : 0u));
            // Two kinds of failure meet here: no instance at all, which counts as status 2, and an
            // instance that carries an error. The second still has to be deleted, which is why
            // lorvi_ owns it before it is examined.
            status = lorvi_ ? lorvi_->error() : 2;
            if (status != 0 && lorvi_) {
                code = lorvi_->errorCode();
                message = lorvi_->errorMessage();
            }
        }
        if (status != 0) {
            // The message was copied above, so the failed instance can go before the exception is
            // thrown. The destructor of this class does not run for a constructor that throws.
            lorvi_.reset();
            if (message.empty())
                message = "the index '" + directory + "' could be neither created nor opened";
            lorvi_python_raise(status, message, code);
        }
    }
    lorvi_python_index(const lorvi_python_index&) = delete;
    lorvi_python_index& operator=(const lorvi_python_index&) = delete;
    // Results made from this index may still be in use, and they share the core's reference count
    // with it, so the instance is given up through close(), under the lock.
    ~lorvi_python_index() { close(); }

    // Takes one of two routes: with a date, source or title the document goes through
    // indexDocument and run_locked; with none of them it goes through the instance's own index(),
    // whose status, code and message are gathered here. The arguments arrive as bare handles, so
    // the helpers above decide which types are accepted and word the errors.
    void index(py::handle url, py::handle text, py::handle mime, py::handle date, py::handle source,
               py::handle title) {
        // All arguments are converted before the lock is taken. This needs the GIL and may raise,
        // and the copies stay valid whatever other threads do with the Python objects during the
        // native call.
        std::string url_bytes = lorvi_python_utf8(url, "url");
        std::string text_bytes = lorvi_python_utf8(text, "text");
        std::string mime_bytes = lorvi_python_utf8(mime, "mime");
        if (!date.is_none() || !source.is_none() || !title.is_none()) {
            // properties holds bare pointers into these three strings, so they have to live until
            // run_locked has returned; that is why they are named locals and not temporaries.
            const std::string date_text = lorvi_python_date_text(date);
            const std::string source_text = source.is_none() ? std::string() : lorvi_python_utf8(source, "source");
            const std::string title_text = title.is_none() ? std::string() : lorvi_python_utf8(title, "title");
            varnu::lorvi::DocumentProperties properties;
            // A null pointer says "not given", which differs from an empty value: source="" passes
            // a pointer to an empty string, source=None passes null.
            properties.date = date.is_none() ? nullptr : date_text.c_str();
            properties.source = source.is_none() ? nullptr : source_text.c_str();
            properties.title = title.is_none() ? nullptr : title_text.c_str();
            const int status = run_locked([&] {
                return varnu::lorvi::indexDocument(*lorvi_, url_bytes.c_str(), text_bytes.c_str(), mime_bytes.c_str(),
                                                   properties);
            });
            if (status != LORVI_OK) raise_status("the document '" + url_bytes + "' was not indexed", status);
            return;
        }
        check_open();
        // Stays -1 when another thread closes the index between check_open() and the lock, so the
        // core was never called. The check_open() after the call then raises ValueError instead of
        // a LorviError.
        int status = -1;
        int code = LORVI_OK;
        std::string message;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(shared_->lock);
            if (lorvi_) {
                status = lorvi_->index(url_bytes.c_str(), text_bytes.c_str(), mime_bytes.c_str());
                if (status != 0) {
                    // Code and message are read under the same hold of the lock as the call they
                    // belong to. After the lock is released, another thread's call could replace
                    // them.
                    code = lorvi_->errorCode();
                    message = lorvi_->errorMessage();
                }
            }
        }
        if (status != 0) {
            check_open();   // closed meanwhile by another thread
            if (message.empty()) message = "the document '" + url_bytes + "' was not indexed";
            lorvi_python_raise(status, message, code);
        }
    }

    // Starts a lookup and wraps its iterator for Python. Errors in the query are found here and
    // not at the first next(), because the iterator's status is checked before a Results object
    // exists.
    std::unique_ptr<lorvi_python_results> lookup(py::handle query, bool strict) {
        std::string query_bytes = lorvi_python_utf8(query, "query");
        check_open();
        std::unique_ptr<ResultIterator> iterator;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(shared_->lock);
            if (lorvi_)
                iterator.reset(lorvi_->lookup(query_bytes.c_str(), strict ? Lorvi::LOOKUP_STRICT : Lorvi::LOOKUP_FORGIVING));
        }
        // Null means either that the index was closed before the lock was taken, which
        // check_open() reports as ValueError, or that the core gave no iterator, which leaves no
        // code or message to pass on.
        if (!iterator) {
            check_open();   // closed meanwhile by another thread
            lorvi_python_raise(2, "the lookup could not be started");
        }
        if (iterator->status() != 0) {
            /* A malformed query, or an index that could not be read, is
             * refused with the reason, never answered as if it matched nothing. */
            const int code = iterator->errorCode();
            // Copied because the iterator is deleted before the exception is raised.
            const std::string message = iterator->errorMessage();
            {
                // Deleting an iterator changes the core's reference count, so it is done under the
                // lock, like each other native deletion here. Leaving it to the unique_ptr during
                // unwinding would delete it without the lock.
                py::gil_scoped_release unlocked;
                std::lock_guard<std::mutex> hold(shared_->lock);
                iterator.reset();
            }
            lorvi_python_raise(2, message, code);
        }
        // The iterator moves into the Results object together with a share of the lock; pybind11
        // then owns that object through the returned unique_ptr.
        return std::make_unique<lorvi_python_results>(shared_, std::move(iterator));
    }

    // Safe to repeat: a second call finds null and returns. Only the instance goes; the mutex
    // stays, because this object and the Results made from it still hold shares of it.
    void close() {
        if (!lorvi_) return;
        std::lock_guard<std::mutex> hold(shared_->lock);
        lorvi_.reset();
    }

    // Reads the pointer without the lock, which is enough as long as the caller holds the GIL.
    bool closed() const { return !lorvi_; }

    // Turns the Python arguments into SearchOptions, runs the search through run_locked into a
    // local result, and moves that into the page object. A bad argument raises before the index is
    // touched, so on a closed index an invalid limit is reported first.
    lorvi_python_search_results search(py::handle query, py::handle limit, py::handle offset, py::handle order,
                                       py::handle snippets, py::handle date_from, py::handle date_to, bool strict) {
        std::string query_bytes = lorvi_python_utf8(query, "query");
        varnu::lorvi::SearchOptions options;
        options.limit = lorvi_python_count(limit, "limit");
        options.offset = lorvi_python_count(offset, "offset");
        // Needed because lorvi_python_utf8 would accept bytes as well, and order is meant to be a
        // str only.
        if (!PyUnicode_Check(order.ptr()))
            throw py::type_error(std::string("order must be a str, not ") + Py_TYPE(order.ptr())->tp_name);
        const std::string order_name = lorvi_python_utf8(order, "order");
        if (!varnu::lorvi::searchOrderFromName(order_name.c_str(), &options.order))
            throw py::value_error(std::string(varnu::lorvi::searchOrderNames()) + ", not '" + order_name + "'");
        // Accepts any object by its truth value, as Python does. A __bool__ that raises gives -1,
        // which must not be taken as true.
        const int wanted = PyObject_IsTrue(snippets.ptr());
        if (wanted < 0) throw py::error_already_set();
        options.snippets = wanted != 0;
        options.strict = strict;
        if (!date_from.is_none()) {
            // A separate flag says that a bound is set, because no number could: 0 is a valid
            // bound, the start of 1970.
            options.has_date_from = true;
            options.date_from = lorvi_python_date_bound(date_from, "date_from");
        }
        if (!date_to.is_none()) {
            options.has_date_to = true;
            options.date_to = lorvi_python_date_bound(date_to, "date_to");
        }
        varnu::lorvi::SearchResults found;
        const int status =
            run_locked([&] { return varnu::lorvi::search(*lorvi_, query_bytes.c_str(), options, &found); });
        if (status != LORVI_OK) raise_status("the query was not answered", status);
        lorvi_python_search_results results;
        results.total = found.total;
        results.unranked = found.unranked;
        results.reading = std::move(found.reading);
        // The hits are moved, not copied, so found must not be used for them afterwards. Their
        // texts remain bytes here and become str when a property of Hit is read.
        for (varnu::lorvi::SearchHit& hit : found.hits) results.hits.push_back(lorvi_python_hit{std::move(hit)});
        return results;
    }

    bool remove(py::handle url) {
        std::string url_bytes = lorvi_python_utf8(url, "url");
        const int status = run_locked([&] { return lorvi_->remove(url_bytes.c_str()); });
        // An unknown URL is an answer and not a failure, so it is taken out before the general
        // test, which would raise for it.
        if (status == LORVI_ERROR_NOT_FOUND) return false;
        if (status != LORVI_OK) raise_status("the document '" + url_bytes + "' was not removed", status);
        return true;
    }

    /* indexDirectory: the report as a dict, each file that failed in
     * "failures" as (path, reason); LorviError when the walk could not be made. */
    py::dict index_directory(py::handle path, py::object base_url, py::object source,
                             py::iterable include, py::iterable exclude, bool keep_missing) {
        const std::string folder = lorvi_python_path(path);
        varnu::lorvi::DirectoryOptions options;
        if (!base_url.is_none()) options.base_url = lorvi_python_utf8(base_url, "base_url");
        if (!source.is_none()) options.source = lorvi_python_utf8(source, "source");
        // Iterating may run Python code and may raise, so the patterns are copied into the options
        // now, while the GIL is held; the walk itself works on these copies.
        for (py::handle glob : include) options.include.push_back(lorvi_python_utf8(glob, "include"));
        for (py::handle glob : exclude) options.exclude.push_back(lorvi_python_utf8(glob, "exclude"));
        options.keep_missing = keep_missing;
        std::vector<std::pair<std::string, std::string>> failures;
        // Called during the walk, when the GIL is released and the index's lock is held. It may
        // therefore only collect plain strings: touching a Python object, or calling a method of
        // this class that takes the lock, is not allowed here. failures is captured by reference
        // and outlives the call.
        options.on_failure = [&](const std::string& file, const std::string& reason) {
            failures.emplace_back(file, reason);
        };
        varnu::lorvi::DirectoryReport report;
        const int status =
            run_locked([&] { return varnu::lorvi::indexDirectory(*lorvi_, folder.c_str(), options, &report); });
        // A failure of the walk as a whole raises, and the list of failed files is dropped with
        // it. When the status is LORVI_OK, single files that failed are reported in the dict
        // instead.
        if (status != LORVI_OK) raise_status("the folder '" + folder + "' was not walked", status);
        py::dict result;
        result["added"] = report.added;
        result["changed"] = report.changed;
        result["removed"] = report.removed;
        result["unchanged"] = report.unchanged;
        result["failed"] = report.failed;
        result["seconds"] = report.seconds;
        py::list failed;
        // The strings become Python objects only now that the GIL is held again. File names that
        // are not UTF-8 come through as surrogate escapes.
        for (const auto& [file, reason] : failures)
            failed.append(py::make_tuple(lorvi_python_str(file), lorvi_python_str(reason)));
        result["failures"] = failed;
        return result;
    }

    /* beginBatch, commitBatch and abortBatch, failures raised. */
    void begin_batch() {
        // The batch belongs to the open instance and not to a thread or a Batch object. index()
        // and remove() calls from any holder of this Index act on that same instance until the
        // batch is committed or aborted.
        const int status = run_locked([&] { return lorvi_->beginBatch(); });
        if (status != LORVI_OK) raise_status("no batch could be begun", status);
    }
    void commit_batch() {
        const int status = run_locked([&] { return lorvi_->commitBatch(); });
        if (status != LORVI_OK) raise_status("the batch was not committed", status);
    }
    void abort_batch() {
        const int status = run_locked([&] { return lorvi_->abortBatch(); });
        if (status != LORVI_OK) raise_status("no batch was open", status);
    }

    py::dict compact() {
        varnu::lorvi::CompactReport report{};
        const int status = run_locked([&] { return varnu::lorvi::compactIndex(*lorvi_, &report); });
        if (status != LORVI_OK) raise_status("the compaction failed", status);
        py::dict result;
        result["purged_records"] = report.purged_records;
        result["freed_pages"] = report.freed_pages;
        result["bytes_before"] = report.bytes_before;
        result["bytes_after"] = report.bytes_after;
        result["purged_lemma_links"] = report.purged_lemma_links;
        return result;
    }

    uint64_t rebuild() {
        uint64_t documents = 0;
        const int status = run_locked([&] { return varnu::lorvi::rebuildIndex(*lorvi_, &documents); });
        if (status != LORVI_OK) raise_status("the rebuild failed", status);
        return documents;
    }

    py::dict stats() {
        varnu::lorvi::IndexStats counted{};
        const int status = run_locked([&] { return varnu::lorvi::indexStats(*lorvi_, &counted); });
        if (status != LORVI_OK) raise_status("counting failed", status);
        py::dict result, databases;
        result["documents"] = counted.documents;
        result["removed_identifiers"] = counted.removed_identifiers;
        result["removed_records"] = counted.removed_records;
        result["forms"] = counted.forms;
        result["lemma_keys"] = counted.lemma_keys;
        result["stale_lemma_links"] = counted.stale_lemma_links;
        result["last_identifier"] = counted.last_identifier;
        // Gives a nested dict from each database's name to its size in bytes, stored under the
        // single key "databases".
        for (const auto& database : counted.databases) databases[database.name] = database.bytes;
        result["databases"] = databases;
        result["free_bytes"] = counted.free_bytes;
        result["file_bytes"] = counted.file_bytes;
        result["log_bytes"] = counted.log_bytes;
        return result;
    }

private:
    /* Runs call(), which returns a status, without the GIL and with the lock
     * held, on the open index. */
    template <typename Call>
    int run_locked(Call call) {
        // Tested first with the GIL held, so that a closed index raises at once, without releasing
        // the GIL or waiting for the lock.
        check_open();
        // This value remains if the index is closed while the thread waits for the lock; call() is
        // then skipped, since it would dereference a null lorvi_.
        int status = LORVI_ERROR_CLOSED;
        {
            py::gil_scoped_release unlocked;
            std::lock_guard<std::mutex> hold(shared_->lock);
            // call() runs without the GIL, so the lambdas passed in may use only C++ values
            // prepared beforehand.
            if (lorvi_) status = call();
        }
        // If lorvi_ is null by now, this raises ValueError. If the core itself returned this
        // status on an instance that is still open, the check passes and the caller gets the
        // status like any other.
        if (status == LORVI_ERROR_CLOSED) check_open();   // closed meanwhile by another thread
        return status;
    }

    /* Raises LorviError with the instance's message for status, or what
     * otherwise says what failed. */
    [[noreturn]] void raise_status(const std::string& what, int status) {
        std::string message;
        {
            // The lock was released after the failed call, so another thread may have used the
            // instance since then. Its message is taken only if its code still equals status;
            // otherwise the text falls back to what and the status name, as in "the batch was not
            // committed (...)".
            std::lock_guard<std::mutex> hold(shared_->lock);
            if (lorvi_ && lorvi_->errorCode() == status) message = lorvi_->errorMessage();
        }
        if (message.empty()) message = what + " (" + lorvi_status_name(status) + ")";
        // The first argument is LorviError's coarse status, which is 2 for each failure raised
        // here; the exact reason travels as the code.
        lorvi_python_raise(2, message, status);
    }

    /* lorvi_ changes only with the GIL and the lock held, so a check under the
     * GIL stands until the GIL is released; calls check again under the lock. */
    void check_open() const {
        // ValueError is what Python's own file objects raise when they are used after closing.
        if (!lorvi_) throw py::value_error("operation on a closed index");
    }

    // Handed on to each Results object at lookup(), so the mutex lives until the last of them and
    // this index are gone.
    std::shared_ptr<lorvi_python_shared> shared_;
    std::unique_ptr<Lorvi> lorvi_;   // null once closed
};

/* What Index.batch() returns: begins the batch on entry, commits it when the
 * block ends, undoes it when the block raises. */
struct lorvi_python_batch {
    // A strong reference: it keeps the Index object alive while the batch is open, even if the
    // caller keeps no other name for it.
    py::object index;
};

/* The lemmatizer behind lemma(), loaded at the first call and kept until the
 * process ends (its calls are serialised inside, so any thread may use it).
 * Called without the GIL; VARNU_LEMMA_OK with *out set, or the load's code. */
int lorvi_python_lemmatizer(varnu_lemma** out) {
    // Separate from the lock of an index, so a first load holds up only the threads that want the
    // lemmatizer, and other work on an index goes on.
    static std::mutex loading;
    static varnu_lemma* lemmatizer = nullptr;
    std::lock_guard<std::mutex> hold(loading);
    // The load is tried again at each call for as long as the pointer is null; once it is set, the
    // same lemmatizer is returned from then on.
    int status = lemmatizer ? VARNU_LEMMA_OK : varnu_lemma_open(&lemmatizer);
    *out = lemmatizer;
    return status;
}

// Loads the lemmatizer if necessary and computes the key in one stretch without the GIL. Both
// steps report through the same status, which is turned into a Python exception after the GIL is
// back.
py::str lorvi_python_lemma(py::handle word) {
    std::string word_bytes = lorvi_python_utf8(word, "word");
    char* key = nullptr;
    size_t key_length = 0;
    int status;
    {
        py::gil_scoped_release unlocked;
        varnu_lemma* lemmatizer = nullptr;
        status = lorvi_python_lemmatizer(&lemmatizer);
        if (status == VARNU_LEMMA_OK)
            status = varnu_lemma_key(lemmatizer, word_bytes.data(), word_bytes.size(), &key, &key_length, nullptr);
    }
    // The statuses map to different exceptions: bad_alloc becomes MemoryError through pybind11, an
    // invalid argument becomes ValueError, and anything else becomes a LorviError with status 1.
    if (status == VARNU_LEMMA_NO_MEMORY) throw std::bad_alloc();
    if (status == VARNU_LEMMA_INVALID_ARGUMENT) throw py::value_error("word is too long");
    if (status != VARNU_LEMMA_OK)
        lorvi_python_raise(1, std::string("the lemmatizer could not be loaded: ") + varnu_lemma_status_text(status));
    // The key was allocated by the lemma library and has to go back through its own free function.
    // Holding it here frees it even if building the str throws. The length comes from key_length,
    // not from a terminator.
    std::unique_ptr<char, void (*)(char*)> owned(key, varnu_lemma_free);
    return lorvi_python_str(std::string(key, key_length));
}

std::string lorvi_python_path(py::handle path) {
    // PyOS_FSPath returns str and bytes as they are, calls __fspath__ on path objects, and raises
    // TypeError for the rest. It gives a new reference, which fspath releases.
    py::object fspath = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!fspath) throw py::error_already_set();
    return lorvi_python_utf8(fspath, "path");
}

// Works on paths and not on an open Index, so no index lock is involved and only the GIL is
// released. Both paths are converted before that.
void lorvi_python_backup(py::handle path, py::handle destination) {
    const std::string from = lorvi_python_path(path);
    const std::string to = lorvi_python_path(destination);
    // Filled by the native call and read only when the code is not LORVI_OK.
    char message[512];
    int code;
    {
        py::gil_scoped_release unlocked;
        code = lorvi_backup(from.c_str(), to.c_str(), message, sizeof message);
    }
    if (code != LORVI_OK) lorvi_python_raise(2, message, code);
}

// Damage is a result and not an exception: it comes back as lines of text, and LorviError is left
// for a check that could not be carried out.
py::list lorvi_python_check(py::handle path) {
    const std::string directory = lorvi_python_path(path);
    std::vector<std::string> damage;
    char message[512];
    int code;
    {
        py::gil_scoped_release unlocked;
        // The callback has to be a plain function pointer, so it captures nothing and gets the
        // vector through the context argument. It runs without the GIL, which is why it gathers
        // std::string values and no Python list.
        code = lorvi_check(directory.c_str(),
                           [](const char* line, void* context) {
                               static_cast<std::vector<std::string>*>(context)->emplace_back(line);
                           },
                           &damage, message, sizeof message);
    }
    // LORVI_ERROR_CORRUPT passes this test on purpose: it means that the check ran and found
    // damage.
    if (code != LORVI_OK && code != LORVI_ERROR_CORRUPT) lorvi_python_raise(2, message, code);
    py::list lines;
    for (const std::string& line : damage) lines.append(lorvi_python_str(line));
    // If the index is reported as corrupt but no single line was given, the message becomes the
    // one entry. Without it the caller would get an empty list, which stands for a sound index.
    if (code == LORVI_ERROR_CORRUPT && damage.empty()) lines.append(lorvi_python_str(message));
    return lines;
}

} // namespace

// Runs when the extension is imported. It first takes the LorviError class from
// varnu_lorvi._error, since lorvi_python_raise cannot work without it, so a failure to import that
// module makes this import fail too. The reference is released into a bare handle, which has no
// destructor that could run after the interpreter has ended.
PYBIND11_MODULE(_native, module) {
    module.doc() = "Native part of varnu_lorvi; use the varnu_lorvi package.";
    // Kept for the life of the process, as the module is.
    lorvi_python_error_type = py::object(py::module_::import("varnu_lorvi._error").attr("LorviError")).release();

    // Registered before Index so that the signature pybind11 generates for lookup() can show the
    // Python name. No constructor is bound, so Python code gets a Results only from lookup(). Its
    // __exit__ returns None, which lets an exception from the block go on.
    py::class_<lorvi_python_results>(module, "Results",
        "The URLs of the documents that matched one lookup, in indexing order; an iterator\n"
        "to use once. Its read cursors on the index are released when the iteration ends,\n"
        "by close() or by leaving a with block, or when it is collected. It stays usable\n"
        "after its index is closed. An index and its results belong to one thread at a time.")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &lorvi_python_results::next, "The next URL as str.")
        .def("close", &lorvi_python_results::close,
             "Releases the native iterator and its read cursors. Idempotent.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](lorvi_python_results& self, py::args) { self.close(); });

    py::class_<lorvi_python_batch>(module, "Batch", "The context manager of Index.batch().")
        .def("__enter__",
             [](lorvi_python_batch& self) {
                 // If this raises, the with statement does not run its block and does not call
                 // __exit__, so no commit or abort follows a batch that was not begun.
                 self.index.cast<lorvi_python_index&>().begin_batch();
                 // The with statement binds the Index itself, so "with index.batch() as b" makes b
                 // the same object as index.
                 return self.index;
             })
        .def("__exit__", [](lorvi_python_batch& self, py::object kind, py::object, py::object) {
            lorvi_python_index& index = self.index.cast<lorvi_python_index&>();
            // kind is None when the block ended without an exception. When it raised and the index
            // was closed inside the block, abort_batch() is skipped, because its ValueError would
            // take the place of the block's own exception.
            if (kind.is_none())
                index.commit_batch();
            else if (!index.closed())
                index.abort_batch();
            // A false result tells Python not to swallow the exception of the block.
            return false;
        });

    // Read-only, and created by search() alone. Each property converts its value anew when it is
    // read, so fields that are not looked at cost no Python object.
    py::class_<lorvi_python_hit>(module, "Hit",
        "One document found by Index.search(). url, title and source are str (\"\" when not\n"
        "given); score is its BM25 score; date a UTC datetime or None; snippet a window of\n"
        "its text (with snippets=True, else \"\"), marks the UTF-8 byte ranges of the matched\n"
        "words in it, snippet_marked the snippet with them in [ ], snippet_html the snippet\n"
        "HTML-escaped with them in <mark></mark>.")
        .def_property_readonly("url", [](const lorvi_python_hit& h) { return lorvi_python_str(h.hit.url); })
        .def_property_readonly("title", [](const lorvi_python_hit& h) { return lorvi_python_str(h.hit.title); })
        .def_property_readonly("source", [](const lorvi_python_hit& h) { return lorvi_python_str(h.hit.source); })
        .def_property_readonly("score", [](const lorvi_python_hit& h) { return h.hit.score; })
        .def_property_readonly("date", [](const lorvi_python_hit& h) -> py::object {
            // has_date tells an undated document from one dated 0, the start of 1970.
            if (!h.hit.has_date) return py::none();
            py::module_ datetime = py::module_::import("datetime");
            // Python's datetime covers the years 1 to 9999 and raises for a time outside them;
            // timestamp below gives the plain number in that case as well.
            return datetime.attr("datetime").attr("fromtimestamp")(h.hit.date, datetime.attr("timezone").attr("utc"));
        })
        .def_property_readonly("timestamp", [](const lorvi_python_hit& h) -> py::object {
            if (!h.hit.has_date) return py::none();
            return py::int_(h.hit.date);
        })
        .def_property_readonly("snippet", [](const lorvi_python_hit& h) { return lorvi_python_str(h.hit.snippet); })
        .def_property_readonly("marks", [](const lorvi_python_hit& h) {
            py::list marks;
            // The offsets count bytes of the UTF-8 text, not characters of the str. In a snippet
            // that starts with "é " the next word begins at byte 3 but at str index 2, so slice
            // the encoded snippet and not the str.
            for (const auto& mark : h.hit.marks) marks.append(py::make_tuple(mark.begin, mark.end));
            return marks;
        })
        .def_property_readonly("snippet_marked",
                               [](const lorvi_python_hit& h) { return lorvi_python_str(h.hit.snippet_marked); })
        .def_property_readonly("snippet_html",
                               [](const lorvi_python_hit& h) { return lorvi_python_str(h.hit.snippet_html); })
        .def("__repr__", [](const lorvi_python_hit& h) {
            return py::str("Hit(url={!r}, score={:.4f})").format(lorvi_python_str(h.hit.url), h.hit.score);
        });

    py::class_<lorvi_python_search_results>(module, "SearchResults",
        "One page of Index.search(): iterate or index it for its Hits; total is the number\n"
        "of every matching document, unranked how many of them the index has no ranking\n"
        "data for (indexed by an older version, until rebuild()).")
        .def_readonly("total", &lorvi_python_search_results::total)
        .def_readonly("unranked", &lorvi_python_search_results::unranked)
        .def_readonly("reading", &lorvi_python_search_results::reading)
        .def("__len__", [](const lorvi_python_search_results& r) { return r.hits.size(); })
        .def("__getitem__", [](const lorvi_python_search_results& r, py::ssize_t i) {
            const py::ssize_t n = static_cast<py::ssize_t>(r.hits.size());
            // Negative positions count from the end, as in a list: with 3 hits, -1 becomes 2,
            // while -4 becomes -1 and is refused. The IndexError also tells Python code that steps
            // through positions where to stop.
            if (i < 0) i += n;
            if (i < 0 || i >= n) throw py::index_error("hit index out of range");
            // Returns a copy, so the Hit stays valid after the page is gone.
            return r.hits[static_cast<size_t>(i)];
        })
        .def("__iter__", [](const lorvi_python_search_results& r) {
            // The iterator points into the page's own vector, so keep_alive ties the page to it: a
            // loop over a temporary, as in "for hit in index.search(q)", would otherwise read
            // freed memory.
            return py::make_iterator(r.hits.begin(), r.hits.end());
        }, py::keep_alive<0, 1>());

    // Binds the class above, nearly all of it straight to its methods. Options after kw_only()
    // must be named by the caller, which lets more be added without shifting positions. The
    // instance can serve as its own context manager, and leaving the block closes it whether or
    // not the block raised.
    py::class_<lorvi_python_index>(module, "Index",
        "One open index directory, created with mode 0700 when it does not exist.\n"
        "Raises LorviError (status 1: the lemmatizer failed to load; 2: the directory\n"
        "could be neither created nor opened). A directory that holds other files and\n"
        "no index is refused (LORVI_ERROR_NOT_AN_INDEX) unless create_in_existing is\n"
        "true. Use it in a with block or call close().\n"
        "An index and its results belong to one thread at a time.")
        .def(py::init<py::handle, bool>(), py::arg("path"), py::kw_only(), py::arg("create_in_existing") = false)
        .def("index", &lorvi_python_index::index, py::arg("url"), py::arg("text"),
             py::arg("mime") = "text/plain", py::kw_only(), py::arg("date") = py::none(),
             py::arg("source") = py::none(), py::arg("title") = py::none(),
             "Indexes one document: url names it (a later document with the same URL replaces\n"
             "it), text is its content, mime is 'text/plain' or 'text/html'. str or bytes,\n"
             "UTF-8. Raises LorviError (status 2) when the document is not indexed. Open\n"
             "results keep reading the index as it was at their lookup. date (a datetime, a\n"
             "date, an ISO 8601 str, or Unix seconds as int or float), source and title are kept\n"
             "with the document and come back with its hits; an HTML page's own title is kept\n"
             "when title is not given. An empty url is refused (LORVI_ERROR_ARGUMENT).")
        .def("search", &lorvi_python_index::search, py::arg("query"), py::arg("limit") = 10,
             py::arg("offset") = 0, py::arg("order") = "relevance", py::kw_only(), py::arg("snippets") = true,
             py::arg("date_from") = py::none(), py::arg("date_to") = py::none(), py::arg("strict") = false,
             "One page of the documents that match the query (the language of lookup()), the\n"
             "most relevant first (order='relevance': BM25 over lemma keys) or the latest first\n"
             "(order='newest'; undated ones last) or in indexing order (order='indexed'; 'index'\n"
             "is read as well), skipping offset and giving at most limit (ValueError for a\n"
             "negative one). date_from and date_to (both inclusive; an int or float of Unix\n"
             "seconds, a datetime, a date, or an ISO 8601 str as index() takes) keep only\n"
             "documents dated in the range. Returns SearchResults, whose total counts every\n"
             "match, and reading says how the query was read. The query is read forgivingly,\n"
             "as a search box reads it; with strict=True a malformed query raises LorviError.")
        .def("lookup", &lorvi_python_index::lookup, py::arg("query"), py::kw_only(), py::arg("strict") = false,
             "Results over the URLs of the documents that match the query: every plain word,\n"
             "each by some form with the same lemma; also OR, AND, NOT, -word, \"phrases\",\n"
             "prefix* and parentheses. Read forgivingly unless strict=True, which raises\n"
             "LorviError (status 2) for a malformed query.")
        .def("close", &lorvi_python_index::close,
             "Gives up this index; results made from it stay usable. Idempotent.")
        .def_property_readonly("closed", &lorvi_python_index::closed, "True once closed.")
        .def("remove", &lorvi_python_index::remove, py::arg("url"),
             "Removes the document with this URL and everything filed for it, in one transaction.\n"
             "True when it was removed, False when no document has the URL; LorviError on failure.")
        .def("index_directory", &lorvi_python_index::index_directory, py::arg("path"), py::kw_only(),
             py::arg("base_url") = py::none(), py::arg("source") = py::none(),
             py::arg("include") = py::tuple(), py::arg("exclude") = py::tuple(),
             py::arg("keep_missing") = false,
             "Walks the folder at path and files its .html, .htm and .txt files (and those an\n"
             "include glob matches, but none an exclude glob matches, nor hidden ones) under\n"
             "base_url followed by their path below it, percent-encoded (without base_url, the\n"
             "folder's path joined with theirs). Run again, it skips the files whose size, time\n"
             "and content hash did not change, files again those that did, and removes the\n"
             "documents of files that vanished (unless keep_missing). Returns a dict: added,\n"
             "changed, removed, unchanged, failed, seconds, failures (a list of (path, reason)).")
        .def("begin_batch", &lorvi_python_index::begin_batch,
             "Begins a batch: index() and remove() go into it until commit_batch() or abort_batch().\n"
             "LorviError when a batch is open already or the index is read-only.")
        .def("commit_batch", &lorvi_python_index::commit_batch,
             "Commits the batch as a whole; LorviError when it failed, and nothing of it is stored.")
        .def("abort_batch", &lorvi_python_index::abort_batch, "Undoes the open batch.")
        .def(
            "batch", [](py::object self) { return lorvi_python_batch{self}; },
            "with index.batch(): ... -- many documents in one transaction, committed when the block\n"
            "ends and undone when it raises; much faster than one document at a time.")
        .def("compact", &lorvi_python_index::compact,
             "Deletes what removed and replaced documents left (their trigram postings, the lemma\n"
             "links of forms no document holds any more, and what older versions kept), and gives\n"
             "free pages back to the file system. Returns a dict: purged_records and\n"
             "purged_lemma_links (what stats() counted as removed_records and stale_lemma_links),\n"
             "freed_pages, bytes_before, bytes_after.")
        .def("rebuild", &lorvi_python_index::rebuild,
             "Files every document again from its stored text with the current word rule, then\n"
             "compacts. Returns the number of documents filed again.")
        .def("stats", &lorvi_python_index::stats,
             "What the index holds, as a dict: documents, removed_identifiers, removed_records,\n"
             "forms, lemma_keys, stale_lemma_links, last_identifier, databases (name: bytes),\n"
             "free_bytes, file_bytes,\n"
             "log_bytes.")
        .def("__enter__", [](py::object self) { return self; })
        .def("__exit__", [](lorvi_python_index& self, py::args) { self.close(); });

    // These three functions belong to the module because they need no open Index: lemma() uses the
    // shared lemmatizer, and backup() and check() open what they need from a path.
    module.def("lemma", &lorvi_python_lemma, py::arg("word"),
               "The lemma key under which the index files word (str or bytes, UTF-8).");
    module.def("backup", &lorvi_python_backup, py::arg("path"), py::arg("destination"),
               "Copies the index in path into the new directory destination, consistently, while\n"
               "others may index and search it. Raises LorviError when it cannot.");
    module.def("check", &lorvi_python_check, py::arg("path"),
               "Verifies the index in path: the list of damage found, empty when it is sound.\n"
               "Raises LorviError when path holds no index or cannot be checked.");
}
