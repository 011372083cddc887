/* cli_serve.cc: `lorvi serve`, the search page and the JSON API over HTTP
 * (libmicrohttpd): read-only, GET and HEAD only, bounded requests and
 * connections, searches answered while other processes index. */
#include "cli.h"
#include "cli_serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <microhttpd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

const char kServeHelp[] =
    "Usage: lorvi serve INDEX_DIR [--port P] [--listen ADDRESS] [--threads N]\n"
    "\n"
    "Serves a search page at / and a JSON API at /search over HTTP, reading\n"
    "the index while other processes may go on indexing into it. It never\n"
    "writes to the index and serves no file. SIGINT or SIGTERM stops it.\n"
    "\n"
    "  --port P          TCP port (default 8080; 0 picks a free one)\n"
    "  --listen ADDRESS  IPv4 or IPv6 address to bind (default 127.0.0.1)\n"
    "  --threads N       worker threads, each searching on its own (default:\n"
    "                    the number of processors, at least 2)\n"
    "\n"
    "API: GET /search?q=QUERY&limit=N&offset=N&order=relevance|newest|indexed\n"
    "  200 {\"total\": N, \"hits\": [{\"url\", \"title\", \"snippet\", \"score\",\n"
    "       \"date\", \"marks\"}]}  (marks: byte ranges of the snippet)\n"
    "  400 {\"error\": MESSAGE, \"problem\": KIND} for a malformed query or an\n"
    "       argument out of bounds (limit <= 100, offset <= 10000, query <= 1024\n"
    "       bytes); KIND is query, too_long or argument (500: unavailable)\n"
    "\n"
    "The first line on standard output is the address it listens on.\n"
    "\n"
    "Examples:\n"
    "  lorvi serve ~/eu-index\n"
    "  lorvi serve ~/eu-index --port 8081 --listen ::1\n"
    "  curl 'http://127.0.0.1:8080/search?q=etxe&limit=5'\n";

/* Connections open at once; more wait in the kernel's backlog. */
constexpr unsigned kMaxConnections = 64;
/* A connection silent for this long is closed: no client holds a worker. */
constexpr unsigned kIdleSeconds = 10;
/* Memory for one connection's request line and headers (and the answer's
 * headers); a request that needs more is refused by the library. */
constexpr size_t kConnectionMemory = 32 * 1024;

/* Open instances of the index, one per search at a time: an instance serves
 * one thread at a time, and opening one per request would load the
 * transducer each time. */
class IndexPool {
public:
    explicit IndexPool(std::string directory) : directory_(std::move(directory)) {}

    void give(std::unique_ptr<varnu::lorvi::Lorvi> index) {
        std::lock_guard<std::mutex> lock(mutex_);
        idle_.push_back(std::move(index));
    }

    /* An instance for the caller alone until it gives it back; null when
     * none could be opened (*why says why). */
    std::unique_ptr<varnu::lorvi::Lorvi> take(std::string* why) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!idle_.empty()) {
                std::unique_ptr<varnu::lorvi::Lorvi> index = std::move(idle_.back());
                idle_.pop_back();
                return index;
            }
        }
        /* No writes reach the index from here: the server only searches.
         * The plain open shares the environment with processes that index. */
        std::unique_ptr<varnu::lorvi::Lorvi> index(varnu::lorvi::openIndex(directory_.c_str(), 0));
        if (index == nullptr || index->error() != 0) {
            *why = index != nullptr ? index->errorMessage() : "out of memory";
            return nullptr;
        }
        return index;
    }

private:
    std::string directory_;
    std::mutex mutex_;
    std::vector<std::unique_ptr<varnu::lorvi::Lorvi>> idle_;
};

/* Gives the instance back to its pool when the request is done with it. */
class PooledIndex {
public:
    PooledIndex(IndexPool& pool, std::string* why) : pool_(pool), index_(pool.take(why)) {}
    ~PooledIndex() {
        if (index_ != nullptr) pool_.give(std::move(index_));
    }
    PooledIndex(const PooledIndex&) = delete;
    PooledIndex& operator=(const PooledIndex&) = delete;
    varnu::lorvi::Lorvi* get() const { return index_.get(); }

private:
    IndexPool& pool_;
    std::unique_ptr<varnu::lorvi::Lorvi> index_;
};

enum class ContentType { JSON, HTML, SCRIPT, STYLE, TEXT };

const char* mime_of(ContentType type) {
    switch (type) {
    case ContentType::JSON: return "application/json; charset=utf-8";
    case ContentType::HTML: return "text/html; charset=utf-8";
    case ContentType::SCRIPT: return "text/javascript; charset=utf-8";
    case ContentType::STYLE: return "text/css; charset=utf-8";
    case ContentType::TEXT: break;
    }
    return "text/plain; charset=utf-8";
}

MHD_Result answer(MHD_Connection* connection, unsigned status, ContentType type, const std::string& body,
                  bool cacheable = false) {
    MHD_Response* response =
        MHD_create_response_from_buffer(body.size(), const_cast<char*>(body.data()), MHD_RESPMEM_MUST_COPY);
    if (response == nullptr) return MHD_NO;
    MHD_add_response_header(response, MHD_HTTP_HEADER_CONTENT_TYPE, mime_of(type));
    MHD_add_response_header(response, "X-Content-Type-Options", "nosniff");
    MHD_add_response_header(response, "Referrer-Policy", "no-referrer");
    MHD_add_response_header(response, MHD_HTTP_HEADER_CACHE_CONTROL, cacheable ? "max-age=3600" : "no-store");
    if (type == ContentType::HTML) {
        MHD_add_response_header(response, "Content-Security-Policy",
                                "default-src 'none'; script-src 'self'; style-src 'self'; connect-src 'self'; "
                                "form-action 'self'; base-uri 'none'; frame-ancestors 'none'");
        MHD_add_response_header(response, "X-Frame-Options", "DENY");
    }
    if (status == MHD_HTTP_METHOD_NOT_ALLOWED) MHD_add_response_header(response, MHD_HTTP_HEADER_ALLOW, "GET, HEAD");
    const MHD_Result queued = MHD_queue_response(connection, status, response);
    MHD_destroy_response(response);
    return queued;
}

ServeArgument argument(MHD_Connection* connection, const char* name) {
    ServeArgument found;
    const char* value = nullptr;
    size_t length = 0;
    if (MHD_lookup_connection_value_n(connection, MHD_GET_ARGUMENT_KIND, name, std::strlen(name), &value,
                                      &length) == MHD_YES) {
        found.present = true;
        /* "q" with no "=" has no value: an empty one, never a null pointer. */
        found.value = value != nullptr ? std::string_view(value, length) : std::string_view("", 0);
    }
    return found;
}

struct Server {
    IndexPool* pool;
};

/* Runs the request's search (its offset and order, limit hits, with
 * snippets); 200, 400 for a query that cannot be answered (message from the
 * parser), or 500 (the store failed; the reason goes to stderr). *problem
 * says which, for the page. */
unsigned run_search(Server& server, const ServeRequest& request, size_t limit, varnu::lorvi::SearchResults* results,
                    std::string* message, ServePageProblem* problem) {
    *problem = ServePageProblem::UNAVAILABLE;
    varnu::lorvi::SearchOptions options;
    options.limit = limit;
    options.offset = request.offset;
    options.order = request.order;
    options.snippets = true;
    std::string why;
    PooledIndex index(*server.pool, &why);
    if (index.get() == nullptr) {
        std::fprintf(stderr, "lorvi serve: cannot open the index: %s\n", why.c_str());
        *message = "the index cannot be searched now";
        return MHD_HTTP_INTERNAL_SERVER_ERROR;
    }
    const int code = varnu::lorvi::search(*index.get(), request.query.c_str(), options, results);
    if (code == LORVI_OK) {
        *problem = ServePageProblem::NONE;
        return MHD_HTTP_OK;
    }
    if (code == LORVI_ERROR_QUERY_SYNTAX || code == LORVI_ERROR_LIMIT) {
        *problem = code == LORVI_ERROR_LIMIT ? ServePageProblem::QUERY_TOO_LONG : ServePageProblem::QUERY;
        *message = index.get()->errorMessage();
        return MHD_HTTP_BAD_REQUEST;
    }
    std::fprintf(stderr, "lorvi serve: a search failed: %s\n", index.get()->errorMessage());
    *message = "the index cannot be searched now";
    return MHD_HTTP_INTERNAL_SERVER_ERROR;
}

MHD_Result serve_api(Server& server, MHD_Connection* connection, const ServeRequest& request) {
    if (!request.has_query) return answer(connection, MHD_HTTP_BAD_REQUEST, ContentType::JSON, serve_error_json("no query (q) was given"));
    varnu::lorvi::SearchResults results;
    std::string message;
    ServePageProblem problem;
    const unsigned status = run_search(server, request, request.limit, &results, &message, &problem);
    if (status != MHD_HTTP_OK)
        return answer(connection, status, ContentType::JSON, serve_error_json(message, problem));
    return answer(connection, MHD_HTTP_OK, ContentType::JSON, serve_results_json(results));
}

MHD_Result serve_page(Server& server, MHD_Connection* connection, ServeRequest request) {
    if (!request.has_query) return answer(connection, MHD_HTTP_OK, ContentType::HTML, serve_page_html(request, nullptr));
    request.offset = (request.page - 1) * SERVE_PAGE_SIZE;
    varnu::lorvi::SearchResults results;
    std::string message;
    ServePageProblem problem;
    const unsigned status = run_search(server, request, SERVE_PAGE_SIZE, &results, &message, &problem);
    if (status != MHD_HTTP_OK)
        return answer(connection, status, ContentType::HTML, serve_page_html(request, nullptr, problem, message));
    return answer(connection, MHD_HTTP_OK, ContentType::HTML, serve_page_html(request, &results));
}

MHD_Result on_request(void* context, MHD_Connection* connection, const char* url, const char* method,
                      const char* /*version*/, const char* /*upload_data*/, size_t* upload_data_size,
                      void** request_state) {
    Server& server = *static_cast<Server*>(context);
    try {
        if (std::strcmp(method, MHD_HTTP_METHOD_GET) != 0 && std::strcmp(method, MHD_HTTP_METHOD_HEAD) != 0)
            return answer(connection, MHD_HTTP_METHOD_NOT_ALLOWED, ContentType::TEXT, "only GET and HEAD\n");
        /* The first call has the headers only; answering there makes the
         * library close the connection, so the answer waits for the next
         * call, which comes once the request is whole. */
        static int headers_read;
        if (*request_state == nullptr) {
            *request_state = &headers_read;
            /* Nothing here takes a body: one is refused before it is read. */
            const char* length = MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_CONTENT_LENGTH);
            if ((length != nullptr && std::strcmp(length, "0") != 0) ||
                MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_TRANSFER_ENCODING) != nullptr)
                return answer(connection, MHD_HTTP_CONTENT_TOO_LARGE, ContentType::TEXT, "a request here has no body\n");
            return MHD_YES;
        }
        if (*upload_data_size != 0) {
            *upload_data_size = 0;
            return MHD_YES;
        }
        const std::string path(url);
        if (path == "/app.js") return answer(connection, MHD_HTTP_OK, ContentType::SCRIPT, kServeScript, true);
        if (path == "/style.css") return answer(connection, MHD_HTTP_OK, ContentType::STYLE, kServeStyle, true);
        const bool api = path == "/search";
        if (!api && path != "/") return answer(connection, MHD_HTTP_NOT_FOUND, ContentType::TEXT, "not found\n");

        ServeRequest request;
        request.language = serve_language_of(
            MHD_lookup_connection_value(connection, MHD_HEADER_KIND, MHD_HTTP_HEADER_ACCEPT_LANGUAGE));
        const std::string problem =
            serve_read_request(argument(connection, "q"), argument(connection, "limit"),
                               argument(connection, "offset"), argument(connection, "order"),
                               argument(connection, "page"), argument(connection, "lang"), &request);
        if (!problem.empty()) {
            if (api)
                return answer(connection, MHD_HTTP_BAD_REQUEST, ContentType::JSON,
                              serve_error_json(problem, ServePageProblem::ARGUMENT));
            request.query.clear();
            request.has_query = false;
            return answer(connection, MHD_HTTP_BAD_REQUEST, ContentType::HTML,
                          serve_page_html(request, nullptr, ServePageProblem::ARGUMENT));
        }
        return api ? serve_api(server, connection, request) : serve_page(server, connection, request);
    } catch (const std::exception& error) {
        /* Out of memory, most likely: the request fails, the server stays. */
        std::fprintf(stderr, "lorvi serve: a request failed: %s\n", error.what());
        return MHD_NO;
    }
}

/* Reads ADDRESS (IPv4 or IPv6) and port into *address; false when it is neither. */
bool read_address(const std::string& text, uint16_t port, sockaddr_storage* address, bool* ipv6) {
    std::memset(address, 0, sizeof *address);
    auto* v4 = reinterpret_cast<sockaddr_in*>(address);
    if (inet_pton(AF_INET, text.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(port);
        *ipv6 = false;
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(address);
    if (inet_pton(AF_INET6, text.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(port);
        *ipv6 = true;
        return true;
    }
    return false;
}

bool read_count(const std::string& text, unsigned long maximum, unsigned long* out) {
    if (text.empty() || text.size() > 9 || text.find_first_not_of("0123456789") != std::string::npos) return false;
    const unsigned long value = std::stoul(text);
    if (value > maximum) return false;
    *out = value;
    return true;
}

} // namespace

int cli_serve_main(int argc, char** argv) {
    unsigned long port = 8080;
    std::string listen = "127.0.0.1";
    unsigned long threads = std::max(2u, std::thread::hardware_concurrency());
    std::vector<std::string> operands;
    const int parsed = cli_parse_arguments(
        argc, argv, kServeHelp, &operands, [&](int count, char** args, int* index) -> std::string {
            const std::string option = args[*index];
            if (option != "--port" && option != "--listen" && option != "--threads") return "unknown option '" + option + "'";
            if (*index + 1 >= count) return "option '" + option + "' needs a value";
            const std::string value = args[++*index];
            if (option == "--listen") {
                listen = value;
            } else if (option == "--port") {
                if (!read_count(value, 65535, &port)) return "option '--port' needs a port number, not '" + value + "'";
            } else if (!read_count(value, 256, &threads) || threads == 0) {
                return "option '--threads' needs a number from 1 to 256, not '" + value + "'";
            }
            return "";
        });
    if (parsed >= 0) return parsed;
    if (operands.size() != 1) return cli_usage_error("serve", "needs exactly one INDEX_DIR");
    sockaddr_storage address;
    bool ipv6 = false;
    if (!read_address(listen, static_cast<uint16_t>(port), &address, &ipv6))
        return cli_usage_error("serve", "'" + listen + "' is not an IPv4 or IPv6 address");

    std::unique_ptr<varnu::lorvi::Lorvi> first = cli_open_index(operands[0], CliOpenMode::EXISTING_ONLY);
    if (first == nullptr) return CLI_EXIT_USAGE;
    IndexPool pool(operands[0]);
    /* One instance a worker, each opened and searched once before the first
     * request: opening loads the transducer, and the first search loads the
     * ranking table, which would otherwise fall on some early requests. */
    std::vector<std::unique_ptr<varnu::lorvi::Lorvi>> instances;
    instances.push_back(std::move(first));
    for (unsigned long i = 1; i < threads; i++) {
        std::string why;
        std::unique_ptr<varnu::lorvi::Lorvi> index = pool.take(&why);
        if (index == nullptr) {
            std::fprintf(stderr, "lorvi serve: cannot open the index again: %s\n", why.c_str());
            return CLI_EXIT_USAGE;
        }
        instances.push_back(std::move(index));
    }
    for (std::unique_ptr<varnu::lorvi::Lorvi>& index : instances) {
        varnu::lorvi::SearchOptions options;
        options.limit = 0;
        varnu::lorvi::SearchResults ignored;
        varnu::lorvi::search(*index, "a", options, &ignored);
        pool.give(std::move(index));
    }
    Server server{&pool};

    /* SIGINT and SIGTERM are taken by sigwait below; the library's threads,
     * started after this, inherit the mask and never see them. */
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    signal(SIGPIPE, SIG_IGN);

    unsigned flags = MHD_USE_AUTO_INTERNAL_THREAD;
    if (ipv6) flags |= MHD_USE_IPv6;
    MHD_Daemon* daemon = MHD_start_daemon(
        flags, static_cast<uint16_t>(port), nullptr, nullptr, on_request, &server,
        MHD_OPTION_SOCK_ADDR, reinterpret_cast<sockaddr*>(&address),
        MHD_OPTION_THREAD_POOL_SIZE, static_cast<unsigned>(threads),
        MHD_OPTION_CONNECTION_LIMIT, kMaxConnections,
        MHD_OPTION_CONNECTION_TIMEOUT, kIdleSeconds,
        MHD_OPTION_CONNECTION_MEMORY_LIMIT, kConnectionMemory,
        MHD_OPTION_END);
    if (daemon == nullptr) {
        std::fprintf(stderr, "lorvi serve: cannot listen on %s port %lu: %s\n", listen.c_str(), port,
                     std::strerror(errno));
        return CLI_EXIT_USAGE;
    }
    const MHD_DaemonInfo* info = MHD_get_daemon_info(daemon, MHD_DAEMON_INFO_BIND_PORT);
    const unsigned bound_port = info != nullptr ? info->port : static_cast<unsigned>(port);
    std::printf("lorvi serve: listening on http://%s%s%s:%u/\n", ipv6 ? "[" : "", listen.c_str(), ipv6 ? "]" : "",
                bound_port);
    std::fflush(stdout);

    int signal_number = 0;
    while (sigwait(&stop_signals, &signal_number) != 0) {
    }
    /* Stops accepting, lets each worker finish the request it is in, then
     * closes every connection. */
    MHD_stop_daemon(daemon);
    std::fprintf(stderr, "lorvi serve: stopped (%s)\n", signal_number == SIGINT ? "SIGINT" : "SIGTERM");
    return CLI_EXIT_OK;
}
