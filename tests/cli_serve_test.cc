/* cli_serve_test.cc: `lorvi serve` run as a process and spoken to over
 * loopback: the JSON API (hits, pages, orders, errors, bounds), the page
 * (marks, escaping, pages, the no-match line, languages, in headless
 * Chromium when installed), hostile requests, and shutdown mid-request. */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "varnu/lorvi.h"
#include "scratch_dir.h"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

/* The lorvi tool of this build, or the script that runs it under an emulator. */
const char kToolPath[] = LORVI_TOOL;

// The defaults describe a failed exchange: status stays 0 when no HTTP/1.1 answer with a complete
// head arrived, and answered turns true only when the body is exactly as long as its
// Content-Length. A cut-off body therefore leaves a real status with answered false.
struct Reply {
    bool answered = false; /* a whole status line, headers and body came back */
    int status = 0;
    std::string headers;   /* lower-cased */
    std::string body;
};

/* The Content-Length of an answer's head, -1 without one. */
long content_length(std::string head) {
    // The head is taken by value so that it can be lower-cased here. http_exchange passes it raw
    // while it is still reading and already lower-cased at the end.
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The leading line break ties the match to the start of a header line, so a name like
    // x-content-length is not taken for it. The searched text is 17 characters long, which is the
    // offset added below; strtol skips the space before the number.
    const size_t at = head.find("\r\ncontent-length:");
    if (at == std::string::npos) return -1;
    return std::strtol(head.c_str() + at + 17, nullptr, 10);
}

/* The text between before and the next after, from at; "" when absent.
 * *at moves past it. */
std::string between(const std::string& text, const std::string& before, const std::string& after, size_t* at) {
    // An *at that is already npos finds nothing and stays npos, so calls can be chained and *at
    // tested once after the last. The returned text alone does not tell failure from an empty
    // match.
    const size_t begin = text.find(before, *at);
    if (begin == std::string::npos) {
        *at = std::string::npos;
        return "";
    }
    // The search is literal and knows nothing of JSON escapes: the text ends at the first
    // occurrence of after.
    const size_t end = text.find(after, begin + before.size());
    if (end == std::string::npos) {
        *at = std::string::npos;
        return "";
    }
    *at = end + after.size();
    return text.substr(begin + before.size(), end - begin - before.size());
}

/* Sends request bytes as they are on a new connection to port and reads the
 * answer until the connection closes (or Content-Length is reached), for at
 * most timeout_ms. */
Reply http_exchange(int port, const std::string& request, int timeout_ms = 10000, bool end_writing = false) {
    // Each early return hands back this untouched Reply, so callers see status 0 for a socket or
    // connection that failed.
    Reply reply;
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return reply;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return reply;
    }
    for (size_t sent = 0; sent < request.size();) {
        // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise
        // SIGPIPE would end the whole test process.
        const ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        // Leaving the loop does not give up on the exchange: an answer sent before the refusal can
        // still be read below.
        if (n <= 0) break; /* the server may refuse before reading it all */
        sent += static_cast<size_t>(n);
    }
    /* The server then knows that no more of the request will come. */
    if (end_writing) shutdown(fd, SHUT_WR);
    std::string got;
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    for (;;) {
        // The time left is worked out anew for each poll, so a server that sends a byte now and
        // then cannot stretch the exchange past timeout_ms.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        pollfd wait{fd, POLLIN, 0};
        if (left <= 0 || poll(&wait, 1, static_cast<int>(left)) <= 0) break;
        char chunk[16384];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) break;
        got.append(chunk, static_cast<size_t>(n));
        const size_t end = got.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const long length = content_length(got.substr(0, end));
        // The body starts 4 bytes after end, behind the blank line. With end at 100 and a length
        // of 50, reading stops once 154 bytes are in. Without this test a connection kept open
        // would hold each call until its deadline.
        if (length >= 0 && got.size() - end - 4 >= static_cast<size_t>(length)) break;
    }
    close(fd);
    const size_t end = got.find("\r\n\r\n");
    // The compared prefix is 9 characters long, so the status code starts at offset 9. Anything
    // else, an HTTP/1.0 answer included, counts as no answer.
    if (got.compare(0, 9, "HTTP/1.1 ") != 0 || end == std::string::npos) return reply;
    reply.status = std::atoi(got.c_str() + 9);
    reply.headers = got.substr(0, end);
    for (char& c : reply.headers) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    reply.body = got.substr(end + 4);
    const long length = content_length(reply.headers);
    // An answer without Content-Length, or one to HEAD that announces a body it does not carry,
    // has a status but is not answered.
    reply.answered = length >= 0 && reply.body.size() == static_cast<size_t>(length);
    return reply;
}

// The target goes into the request line as it is, so callers encode it themselves. Each line in
// extra_headers must bring its own line break, because the blank line that ends the head follows
// directly.
Reply get(int port, const std::string& target, const std::string& extra_headers = "") {
    return http_exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n" + extra_headers +
                              "\r\n");
}

// Encodes each byte that isalnum rejects, one at a time, so a space becomes %20 and a multi-byte
// UTF-8 character becomes several escapes. The loop variable must be unsigned: a negative char
// would be out of range for isalnum and would print as more than two hex digits.
std::string percent(const std::string& text) {
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
        if (std::isalnum(c)) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

/* The URLs of a JSON answer's hits, in order. */
std::vector<std::string> urls_of(const std::string& json) {
    // The end of the list shows in at, not in the returned text, so a hit with an empty URL would
    // still be counted.
    std::vector<std::string> urls;
    for (size_t at = 0;;) {
        std::string url = between(json, "\"url\": \"", "\"", &at);
        if (at == std::string::npos) return urls;
        urls.push_back(url);
    }
}

// The answer has to begin with the total, whose prefix is 10 characters long. Anything else, such
// as an error object, gives -1, which cannot be mistaken for a search without hits.
long total_of(const std::string& json) {
    return json.rfind("{\"total\": ", 0) == 0 ? std::strtol(json.c_str() + 10, nullptr, 10) : -1;
}

/* A string literal's bytes, NUL bytes inside it included. */
template <size_t N>
std::string bytes(const char (&literal)[N]) {
    // N counts the terminating NUL of the literal, hence N - 1. The plain string constructor would
    // stop at the first NUL inside.
    return std::string(literal, N - 1);
}

// The search resumes one character after each match, so overlapping occurrences count separately.
size_t count_of(const std::string& text, const std::string& needle) {
    size_t n = 0;
    for (size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1)) n++;
    return n;
}

/* A running `lorvi serve`, stopped with SIGTERM when the object goes. */
/* Runs command through the shell and gathers its standard output into
 * *out: the status pclose gives, or -1 when it could not be started. */
int run_shell(const std::string& command, std::string* out) {
    // Only standard output comes through the pipe; a command whose errors matter has to redirect
    // them itself, as typed() does.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) return -1;
    char chunk[4096];
    while (size_t got = fread(chunk, 1, sizeof chunk, pipe)) out->append(chunk, got);
    // This is a wait status, not an exit code, so it has to go through WIFEXITED and WEXITSTATUS.
    return pclose(pipe);
}

// Owns one child process. The constructor returns once the child has printed a line, closed its
// output or kept silent too long; port() is 0 unless a port was read, so callers test it before
// anything else.
class Server {
public:
    explicit Server(const fs::path& index) {
        int out[2];
        if (pipe(out) != 0) return;
        pid_ = fork();
        if (pid_ == 0) {
            // The write end becomes the child's standard output, after which both pipe descriptors
            // are surplus. The port is chosen at start, so the printed line is how the parent
            // learns it.
            dup2(out[1], STDOUT_FILENO);
            close(out[0]);
            close(out[1]);
            execl(kToolPath, kToolPath, "serve", index.c_str(), "--port", "0", "--threads", "4",
                  static_cast<char*>(nullptr));
            // Reached only when execl fails. _exit skips the exit handlers and buffered output
            // that the child copied from the test process.
            _exit(127);
        }
        // The parent must drop its own write end: while it is open, read would not report end of
        // file when the child dies before printing.
        close(out[1]);
        std::string line;
        char c;
        // The 20 seconds apply to each wait for a byte, not to the whole line. Reading byte by
        // byte stops exactly at the line break.
        pollfd wait{out[0], POLLIN, 0};
        while (poll(&wait, 1, 20000) > 0 && read(out[0], &c, 1) == 1 && c != '\n') line += c;
        close(out[0]);
        const size_t colon = line.rfind(':');
        if (colon != std::string::npos) port_ = std::atoi(line.c_str() + colon + 1);
    }
    ~Server() {
        // Once stop() has collected the child, its process id may belong to another process, so
        // reaped_ keeps the signal from being sent. SIGKILL cannot be caught, so the wait after it
        // does not depend on the server shutting down properly.
        if (pid_ > 0 && !reaped_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    int port() const { return port_; }
    bool running() {
        int status;
        // With WNOHANG, waitpid gives 0 only while the child is still alive; an ended child or an
        // error gives something else, and both read as not running.
        return pid_ > 0 && !reaped_ && waitpid(pid_, &status, WNOHANG) == 0;
    }
    /* Sends SIGTERM; the wait status, or -1 when it did not end within timeout. */
    int stop(std::chrono::milliseconds timeout) {
        // Needs a started child; the caller asserts port() > 0 first.
        kill(pid_, SIGTERM);
        const auto deadline = Clock::now() + timeout;
        int status = 0;
        while (Clock::now() < deadline) {
            // Polls every 10 ms instead of blocking, so that a server that hangs on shutdown is
            // reported as -1 and is left for the destructor to kill.
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                reaped_ = true;
                return status;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return -1;
    }

private:
    pid_t pid_ = -1;
    int port_ = 0;
    bool reaped_ = false;
};

/* 23 documents holding a form of "etxe" (filed in order etxe-00 ... etxe-22,
 * one of them with a title that is markup), one about mountains only. */
class ServeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
#ifdef LORVI_NO_SERVE
        return;
#endif
        // Runs once for each suite: ServeBrowserTest inherits it and so gets a fresh index and
        // server of its own, without the documents that ServeTest's later tests add.
        scratch_ = new ScratchDir("lorvi_serve_test_XXXXXX");
        index_ = scratch_->path / "index";
        std::unique_ptr<varnu::lorvi::Lorvi> index(varnu::lorvi::Lorvi::createInstance(index_.c_str()));
        ASSERT_EQ(index->error(), 0);
        const char* forms[] = {"etxea", "etxean", "etxera", "etxeko", "etxetik"};
        for (int i = 0; i < kEtxeDocuments; i++) {
            char url[64];
            std::snprintf(url, sizeof url, "https://example.eus/etxe-%02d", i);
            // The text cycles through 5 word forms and 4 lengths: document 0 is "Gaur etxea
            // gaude." and document 3 is "Gaur etxeko gaude." followed by "Etxe handia." three
            // times. The capitalised repeats also give the mark check upper-case forms.
            std::string text = "Gaur " + std::string(forms[i % 5]) + " gaude.";
            /* Later documents say it more often, so relevance is not filing order. */
            for (int r = 0; r < i % 4; r++) text += " Etxe handia.";
            ASSERT_EQ(index->index(url, text.c_str(), "text/plain"), 0) << index->errorMessage();
        }
        // This document holds both "etxea" and "Mendiko", so a search for etxe finds 23 + 1 = 24
        // documents and one for mendi finds this and the next. Its entities stand for real angle
        // brackets, so the indexed title and text contain markup characters that the page has to
        // escape again.
        ASSERT_EQ(index->index("javascript:alert(1)",
                               "<html><head><title>&lt;script&gt;alert('x')&lt;/script&gt;</title></head>"
                               "<body><p>Mendiko etxea &lt;img src=x onerror=alert(1)&gt; \"ederra\".</p></body></html>",
                               "text/html"),
                  0);
        ASSERT_EQ(index->index("https://example.eus/mendi", "Mendira igo gara.", "text/plain"), 0);
        // The index is closed here, before the server process opens it.
        index->close();
        server_ = new Server(index_);
        ASSERT_GT(server_->port(), 0) << "lorvi serve did not say where it listens";
    }
    static void TearDownTestSuite() {
        // The server goes first, since its index lies in the scratch directory. In a build without
        // serve both pointers are null and delete does nothing.
        delete server_;
        delete scratch_;
    }
    void SetUp() override {
#ifdef LORVI_NO_SERVE
        GTEST_SKIP() << "lorvi was built without libmicrohttpd";
#endif
        // Checking before and after each test pins a crash on the test that caused it. TearDown
        // also runs after a skip, which is why it tests the pointer for null.
        ASSERT_NE(server_, nullptr);
        ASSERT_TRUE(server_->running());
    }
    void TearDown() override {
        if (server_ != nullptr) {
            EXPECT_TRUE(server_->running()) << "the server died";
        }
    }

    // Tests spell out numbers that follow from this one: 24 results, pages of 10, 10 and 4, and a
    // last page 3. Changing it means changing those as well.
    static constexpr int kEtxeDocuments = 23;
    // Static, because one index and one server are shared by all tests of a suite. A test that
    // adds documents has to avoid etxe and mendi, or the counts elsewhere shift.
    static ScratchDir* scratch_;
    static fs::path index_;
    static Server* server_;
    int port() const { return server_->port(); }
};
ScratchDir* ServeTest::scratch_ = nullptr;
fs::path ServeTest::index_;
Server* ServeTest::server_ = nullptr;

TEST_F(ServeTest, ApiAnswersHitsWithSnippetsAndMarks) {
    const Reply reply = get(port(), "/search?q=etxe&limit=3");
    ASSERT_EQ(reply.status, 200);
    EXPECT_NE(reply.headers.find("content-type: application/json"), std::string::npos);
    // The total counts all matches, not the 3 hits that the limit lets through.
    EXPECT_EQ(total_of(reply.body), kEtxeDocuments + 1);
    EXPECT_EQ(urls_of(reply.body).size(), 3u);
    for (const char* field : {"\"title\": ", "\"snippet\": ", "\"score\": ", "\"date\": null", "\"marks\": [["})
        EXPECT_EQ(count_of(reply.body, field), 3u) << field << "\n" << reply.body;
    /* Every mark covers a form of the word in its snippet. */
    int checked = 0;
    // The count goes up only after a complete round, since the break skips the increment. Without
    // the final comparison with 3, an answer with no marks at all would pass.
    for (size_t at = 0;; checked++) {
        const std::string snippet = between(reply.body, "\"snippet\": \"", "\"", &at);
        const std::string first_mark = between(reply.body, "\"marks\": [[", "]", &at);
        if (at == std::string::npos) break;
        // A mark is a begin and an exclusive end. In "Gaur etxea gaude." the word gives 5 and 10,
        // and the 5 characters from 5 on are "etxea". stoul stops at the comma for the first
        // number and skips a space before the second.
        const size_t begin = std::stoul(first_mark), end = std::stoul(first_mark.substr(first_mark.find(',') + 1));
        ASSERT_LE(end, snippet.size());
        ASSERT_LT(begin, end);
        std::string form = snippet.substr(begin, end - begin);
        // Documents also say "Etxe" at the start of a sentence, so the first letter is lowered
        // before comparing.
        form[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(form[0])));
        EXPECT_EQ(form.rfind("etxe", 0), 0u) << snippet;
    }
    EXPECT_EQ(checked, 3);
}

TEST_F(ServeTest, ApiPagesConcatenateInEveryOrder) {
    for (const char* order : {"relevance", "newest", "indexed", "index"}) {
        const Reply whole = get(port(), std::string("/search?q=etxe&limit=100&order=") + order);
        ASSERT_EQ(whole.status, 200) << order;
        const std::vector<std::string> all = urls_of(whole.body);
        ASSERT_EQ(all.size(), static_cast<size_t>(kEtxeDocuments + 1)) << order;
        std::vector<std::string> paged;
        // Offsets run 0, 5, ... 25. The page at 20 holds the last 4 of the 24 hits and the one at
        // 25 is past the end, which must be an empty success with the same total. Joined pages
        // equal the whole list only if ties are ordered the same way on every request; otherwise
        // hits would repeat or go missing.
        for (int offset = 0; offset < kEtxeDocuments + 3; offset += 5) {
            const Reply page = get(port(), "/search?q=etxe&limit=5&offset=" + std::to_string(offset) + "&order=" + order);
            ASSERT_EQ(page.status, 200);
            EXPECT_EQ(total_of(page.body), kEtxeDocuments + 1);
            for (const std::string& url : urls_of(page.body)) paged.push_back(url);
        }
        EXPECT_EQ(paged, all) << order;
    }
    /* Indexing order is filing order; undated documents come newest-first in
     * that order too; relevance differs from both. */
    const std::vector<std::string> indexed = urls_of(get(port(), "/search?q=etxe&limit=100&order=index").body);
    // The HTML document was filed after these 23, so only the first 23 places are compared by
    // name.
    for (int i = 0; i < kEtxeDocuments; i++) {
        char url[64];
        std::snprintf(url, sizeof url, "https://example.eus/etxe-%02d", i);
        EXPECT_EQ(indexed[static_cast<size_t>(i)], url);
    }
    EXPECT_EQ(urls_of(get(port(), "/search?q=etxe&limit=100&order=indexed").body), indexed); /* "index" as well */
    EXPECT_EQ(urls_of(get(port(), "/search?q=etxe&limit=100&order=newest").body), indexed);
    // Without an order the answer is by relevance. That it differs rests on the uneven repeats in
    // the indexed texts; with equal texts this check would lose its ground.
    EXPECT_NE(urls_of(get(port(), "/search?q=etxe&limit=100").body), indexed);
}

TEST_F(ServeTest, ApiReadsQueriesAsTypedAndSaysHow) {
    // The readings are written as they stand in the JSON, so a phrase's quotes appear with
    // backslashes. The fifth case sends curly quotes, U+201C and U+201D, which must work like
    // straight ones; the last sends only a euro sign, which leaves nothing to search for and so an
    // empty reading.
    const struct {
        std::string q;       /* as sent */
        std::string meant;   /* the query it is read as, sent as it */
        std::string reading; /* what the answer says it searched for */
    } cases[] = {
        {"etxe%20(", "etxe", "etxe"},
        {"%22etxe", "etxe", "etxe"},
        {"etxe%20OR", "etxe", "etxe"},
        {"etxe%20-", "etxe", "etxe"},
        {"%E2%80%9Cetxe%20mendi%E2%80%9D", "%22etxe%20mendi%22", "\\\"etxe mendi\\\""},
        {"etxe%20NOT%20mendi", "etxe%20-mendi", "etxe -mendi"},
        {"%E2%82%AC", "%E2%82%AC", ""},
    };
    for (const auto& c : cases) {
        const Reply typed = get(port(), "/search?q=" + c.q);
        EXPECT_EQ(typed.status, 200) << c.q << ": " << typed.body;
        // The closing quote is part of the search text, so "etxe" is not satisfied by a reading of
        // "etxe -mendi".
        EXPECT_NE(typed.body.find("\"reading\": \"" + c.reading + "\""), std::string::npos) << c.q << ": " << typed.body;
        // Comparing with the total of the plain form avoids fixed counts in the table. An error on
        // the plain side gives -1, which cannot equal the total of a good answer.
        EXPECT_EQ(total_of(typed.body), total_of(get(port(), "/search?q=" + c.meant).body)) << c.q;
    }
}

TEST_F(ServeTest, ApiRefusesMalformedQueriesAndArgumentsOutOfBounds) {
    // The values sit just outside a bound or beyond a type. 18446744073709551616 is 2^64, which
    // would wrap to 0 in 64 bits, and C0 AF is an overlong encoding of a slash. The query with too
    // many words decodes to 300 + 1 + 600 = 901 bytes, under the limit of 1024, so it is the count
    // of 301 words that refuses it.
    const struct {
        std::string target;
        int status;
        std::string message; /* part of the error */
    } cases[] = {
        {"/search", 400, "no query"},
        {"/search?q=%20%20", 400, "no query"},
        {"/search?q=" + std::string(300, 'a') + "%20" + [] {
             std::string words;
             for (int i = 0; i < 300; i++) words += "a%20";
             return words;
         }(), 400, "more than 256 words"},
        {"/search?q=etxe&limit=101", 400, "limit must be"},
        {"/search?q=etxe&limit=-1", 400, "limit must be"},
        {"/search?q=etxe&limit=1e3", 400, "limit must be"},
        {"/search?q=etxe&limit=99999999999999999999", 400, "limit must be"},
        {"/search?q=etxe&limit=", 400, "limit must be"},
        {"/search?q=etxe&offset=10001", 400, "offset must be"},
        {"/search?q=etxe&offset=18446744073709551616", 400, "offset must be"},
        {"/search?q=etxe&order=oldest", 400, "order must be relevance, newest or indexed"},
        {"/search?q=etxe%00mendi", 400, "NUL"},
        {"/search?q=etx%FF", 400, "not valid UTF-8"},
        {"/search?q=%C0%AFetc", 400, "not valid UTF-8"},
        {"/search?q=" + std::string(1025, 'a'), 400, "longer than 1024 bytes"},
        {"/search?q=etxe&lang=fr", 400, "lang must be"},
    };
    for (const auto& c : cases) {
        const Reply reply = get(port(), c.target);
        EXPECT_EQ(reply.status, c.status) << c.target;
        EXPECT_NE(reply.headers.find("content-type: application/json"), std::string::npos) << c.target;
        // Requiring the error at the very start also proves that no results were written before
        // it.
        EXPECT_EQ(reply.body.rfind("{\"error\": \"", 0), 0u) << c.target << ": " << reply.body;
        EXPECT_NE(reply.body.find(c.message), std::string::npos) << c.target << ": " << reply.body;
    }
    /* At the bounds: answered. */
    const Reply none = get(port(), "/search?q=etxe&limit=0");
    EXPECT_EQ(none.status, 200);
    EXPECT_EQ(total_of(none.body), kEtxeDocuments + 1);
    EXPECT_TRUE(urls_of(none.body).empty());
    EXPECT_EQ(get(port(), "/search?q=etxe&limit=100&offset=10000").status, 200);
    EXPECT_EQ(get(port(), "/search?q=" + std::string(1024, 'a')).status, 200);
    EXPECT_EQ(total_of(get(port(), "/search?q=ezerez").body), 0);
}

TEST_F(ServeTest, PageMarksEscapesPagesAndSaysWhenNothingMatches) {
    const Reply first = get(port(), "/?q=etxe");
    ASSERT_EQ(first.status, 200);
    EXPECT_NE(first.headers.find("content-type: text/html"), std::string::npos);
    EXPECT_NE(first.headers.find("content-security-policy: default-src 'none'"), std::string::npos);
    EXPECT_NE(first.body.find("24 emaitza"), std::string::npos);
    EXPECT_EQ(count_of(first.body, "<li class=\"hit\">"), 10u);
    // At least 10, because a document that repeats the word may have several marks in its snippet.
    EXPECT_GE(count_of(first.body, "<mark>"), 10u);
    EXPECT_NE(first.body.find("href=\"?q=etxe&amp;page=2\""), std::string::npos);
    /* Markup from the index is text: the title, the snippet, and a URL that
     * is not a web address is no link. */
    const Reply hostile = get(port(), "/?q=mendi");
    ASSERT_EQ(hostile.status, 200);
    EXPECT_NE(hostile.body.find("&lt;script&gt;alert(&#39;x&#39;)&lt;/script&gt;"), std::string::npos) << hostile.body;
    EXPECT_NE(hostile.body.find("&lt;img src=x onerror=alert(1)&gt; &quot;ederra&quot;"), std::string::npos);
    EXPECT_EQ(hostile.body.find("<script>alert"), std::string::npos);
    EXPECT_EQ(hostile.body.find("<img"), std::string::npos);
    EXPECT_EQ(hostile.body.find("href=\"javascript"), std::string::npos);
    EXPECT_NE(hostile.body.find("<a href=\"https://example.eus/mendi\">"), std::string::npos);
    /* The query is text too. */
    const Reply echoed = get(port(), "/?q=" + percent("\"><script>x</script>"));
    EXPECT_EQ(echoed.body.find("<script>x"), std::string::npos);

    // With 10 hits to a page, page 3 holds hits 21 to 24: a link back to page 2, and no next link.
    const Reply third = get(port(), "/?q=etxe&page=3");
    ASSERT_EQ(third.status, 200);
    EXPECT_EQ(count_of(third.body, "<li class=\"hit\">"), 4u);
    EXPECT_NE(third.body.find("3. orria"), std::string::npos);
    EXPECT_NE(third.body.find("href=\"?q=etxe&amp;page=2\""), std::string::npos);
    EXPECT_EQ(third.body.find("rel=\"next\""), std::string::npos);

    const Reply none = get(port(), "/?q=ezerez");
    EXPECT_NE(none.body.find("Ez dago emaitzarik bilaketa honetarako: <q>ezerez</q>"), std::string::npos);
    EXPECT_EQ(none.body.find("<ol"), std::string::npos);

    /* Half-typed, the query is read as typed so far; only a bound refuses. */
    const Reply half_typed = get(port(), "/?q=etxe%20(");
    EXPECT_EQ(half_typed.status, 200);
    EXPECT_NE(half_typed.body.find("24 emaitza"), std::string::npos) << half_typed.body;
    /* and says how it was read, before the results; a query read as typed
     * (white space aside) does not. */
    EXPECT_LT(half_typed.body.find("<p class=\"reading\" id=\"reading\">Hau bilatu da: <q>etxe</q></p>"),
              half_typed.body.find("24 emaitza"))
        << half_typed.body;
    EXPECT_NE(get(port(), "/?q=etxe%20NOT%20mendi&lang=en").body.find("Searched for <q>etxe -mendi</q>"),
              std::string::npos);
    EXPECT_EQ(first.body.find("id=\"reading\""), std::string::npos) << first.body;
    EXPECT_EQ(get(port(), "/?q=%20etxe%20%20mendi%20").body.find("id=\"reading\""), std::string::npos);
    std::string words;
    for (int i = 0; i < 300; i++) words += "a%20";
    // 300 words of one letter decode to 600 bytes, so the limit on words applies, not the one on
    // length.
    const Reply too_many = get(port(), "/?q=" + words);
    EXPECT_EQ(too_many.status, 400);
    EXPECT_NE(too_many.body.find("Bilaketa luzeegia da, edo hitz gehiegi ditu."), std::string::npos) << too_many.body;
    // Pages are numbered from 1.
    EXPECT_EQ(get(port(), "/?q=etxe&page=0").status, 400);
    /* A page past the end says so and links back to the last page, with no
     * count over an empty list. */
    const Reply past = get(port(), "/?q=etxe&page=9");
    ASSERT_EQ(past.status, 200);
    EXPECT_NE(past.body.find("Orri honetan ez dago ezer: emaitzak 3. orrira arte daude."), std::string::npos)
        << past.body;
    EXPECT_NE(past.body.find("<a id=\"back\" href=\"?q=etxe&amp;page=3\">"), std::string::npos) << past.body;
    EXPECT_EQ(past.body.find("24 emaitza"), std::string::npos);
    EXPECT_EQ(past.body.find("<ol"), std::string::npos);
    EXPECT_NE(get(port(), "/?q=etxe&page=9&lang=en").body.find("the results end on page 3"), std::string::npos);
}

/* What the page says when it has no results to show is in its language,
 * never the parser's English. */
TEST_F(ServeTest, PageSaysItsProblemsInItsLanguage) {
    std::string many_words;
    for (int i = 0; i < 300; i++) many_words += "x "; /* more words than a query may hold */
    const struct {
        std::string target;
        int status;
        std::string expected;
    } cases[] = {
        {"/?q=" + percent(many_words), 400, "Bilaketa luzeegia da, edo hitz gehiegi ditu."},
        {"/?q=" + percent(many_words) + "&lang=en", 400, "The query is too long, or has too many words."},
        {"/?q=etxe&page=0", 400, "Helbideko aukeraren bat ez da zuzena."},
        {"/?q=etxe&page=0&lang=en", 400, "An option of the address is not valid."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        const Reply reply = get(port(), c.target);
        EXPECT_EQ(reply.status, c.status);
        EXPECT_NE(reply.body.find("<p class=\"error\" id=\"error\">" + c.expected + "</p>"), std::string::npos)
            << reply.body;
        // These are pieces of the messages that the API gives. They must be missing from the
        // English page too, since it has sentences of its own.
        for (const char* english : {"unbalanced", "byte", "longer than", "must be"})
            EXPECT_EQ(reply.body.find(english), std::string::npos) << english;
    }
    /* The API keeps the parser's words for programs, and says the kind. */
    const Reply api = get(port(), "/search?q=" + percent(many_words));
    EXPECT_EQ(api.status, 400);
    EXPECT_NE(api.body.find("\"problem\": \"too_long\""), std::string::npos) << api.body;
}

TEST_F(ServeTest, PageSpeaksBasqueUnlessEnglishIsPreferred) {
    // Of the two languages the page speaks, the one with the higher weight wins whatever the
    // order: with en;q=0.5 before eu;q=0.7 it stays Basque, and the unweighted es-ES has no say.
    // Languages it does not speak fall back to Basque, and lang in the address overrides the
    // header.
    const struct {
        std::string target;
        std::string accept_language;
        std::string expected;
    } cases[] = {
        {"/?q=etxe", "", "24 emaitza"},
        {"/?q=etxe", "en-US,en;q=0.9", "24 results"},
        {"/?q=etxe", "eu,en;q=0.8", "24 emaitza"},
        {"/?q=etxe", "es-ES, en;q=0.5, eu;q=0.7", "24 emaitza"},
        {"/?q=etxe", "fr", "24 emaitza"},
        {"/?q=etxe&lang=en", "eu", "24 results"},
        {"/?q=etxe&lang=eu", "en", "24 emaitza"},
        {"/?q=ezerez&lang=en", "", "Nothing matches <q>ezerez</q>"},
    };
    for (const auto& c : cases) {
        const Reply reply =
            get(port(), c.target, c.accept_language.empty() ? "" : "Accept-Language: " + c.accept_language + "\r\n");
        EXPECT_NE(reply.body.find(c.expected), std::string::npos) << c.target << " " << c.accept_language;
    }
    /* A language asked for in the address stays in the page's links. */
    EXPECT_NE(get(port(), "/?q=etxe&lang=en").body.find("href=\"?q=etxe&amp;page=2&amp;lang=en\""),
              std::string::npos);
}

TEST_F(ServeTest, OnlyGetAndHeadOnThePageTheApiAndTheirAssets) {
    // Full requests are written out here because get() can send neither other methods nor a body.
    // Paths that climb out of the root, plain or percent-encoded, are simply unknown and give 404;
    // a GET that carries a body is refused with 413.
    const struct {
        std::string request;
        int status;
    } cases[] = {
        {"POST /search?q=etxe HTTP/1.1\r\nHost: x\r\nContent-Length: 4\r\n\r\nq=ab", 405},
        {"PUT / HTTP/1.1\r\nHost: x\r\nContent-Length: 0\r\n\r\n", 405},
        {"DELETE / HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n", 405},
        {"GET /../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /app.js/../../etc/passwd HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /index.html HTTP/1.1\r\nHost: x\r\n\r\n", 404},
        {"GET /search?q=etxe HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"GET /app.js HTTP/1.1\r\nHost: x\r\n\r\n", 200},
        {"GET /style.css HTTP/1.1\r\nHost: x\r\n\r\n", 200},
    };
    for (const auto& c : cases) {
        const Reply reply = http_exchange(port(), c.request);
        EXPECT_EQ(reply.status, c.status) << c.request;
        // Lines of a Unix password file begin with a user name and a colon, so this text would
        // show that the file was served.
        EXPECT_EQ(reply.body.find("root:"), std::string::npos);
    }
    // The headers were lower-cased on arrival, so the expected text must be in lower case as well.
    EXPECT_NE(http_exchange(port(), "POST / HTTP/1.1\r\nHost: x\r\n\r\n").headers.find("allow: get, head"),
              std::string::npos);
    // An answer to HEAD may announce a length without sending a body, so reading would go on until
    // the connection closes. Asking for the close, with a short timeout behind it, keeps that wait
    // brief.
    const Reply head = http_exchange(port(), "HEAD /search?q=etxe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", 2000);
    EXPECT_EQ(head.status, 200);
    EXPECT_TRUE(head.body.empty());
}

TEST_F(ServeTest, HostileRequestsGetAnAnswerOrACloseAndTheServerStays) {
    // The fixed seed makes the junk the same each time a build runs, so a request that kills the
    // server can be sent again.
    std::mt19937 random(28);
    auto junk = [&](size_t length) {
        std::string bytes;
        for (size_t i = 0; i < length; i++) bytes += static_cast<char>(random() & 0xff);
        return bytes;
    };
    // These go out unencoded on purpose: broken escapes, invalid UTF-8, 4294967296 (2^32) as a
    // limit, repeated arguments, deep nesting and climbing paths. No particular status is expected
    // of any of them.
    const std::vector<std::string> targets = {
        "/search?q=%", "/search?q=%zz%1", "/search?q=%00", "/search?q=%ff%fe%fd", "/?q=%C3%28",
        "/search?q=etxe&limit=4294967296", "/search?q=etxe&offset=-0", "/search?q=etxe&limit=%31%30",
        "/search?q=etxe&q=mendi&limit=1&limit=2", "/search?q=((((((((((((((((((((((((etxe",
        "/search?q=" + std::string(5000, '('), "/search?q=" + std::string(900, '*'), "/search?q=et*",
        "/search?q=NOT%20etxe", "/search?q=%22%22", "/?q=%E2%80%AE%3Cb%3E", "/search?&&&=&=&q",
        "/%2e%2e%2f%2e%2e%2fetc%2fpasswd", "//etc/passwd", "/search/../search?q=etxe", "/?page=99999999999",
        "/search?q=" + std::string(20000, 'a'),
    };
    std::vector<std::string> requests;
    for (const std::string& target : targets) requests.push_back("GET " + target + " HTTP/1.1\r\nHost: x\r\n\r\n");
    requests.push_back("GET /search?q=etxe HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(100000, 'b') + "\r\n\r\n");
    requests.push_back("GET /search?q=etxe HTTP/1.1\r\nHost: x\r\n" + std::string(2000, 'h') + "\r\n\r\n");
    // bytes() is needed for requests with a NUL inside; as ordinary string literals they would be
    // cut short there.
    requests.push_back(bytes("GET /search?q=et\0xe HTTP/1.1\r\nHost: x\r\n\r\n"));
    requests.push_back(bytes("GET / HTTP/1.1\r\nHost: \0\xff\xfe\r\nAccept-Language: \xff;q=\0\r\n\r\n"));
    requests.push_back("GET / HTTP/1.1\r\nAccept-Language: en;q=" + std::string(3000, '9') + "\r\n\r\n");
    requests.push_back("GET / HTTP/9.9\r\n\r\n");
    requests.push_back("GET /\r\n\r\n");
    requests.push_back("\r\n\r\n\r\n");
    requests.push_back("GET / HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\nffffffffffffffff\r\n");
    requests.push_back("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: -1\r\n\r\n");
    requests.push_back("GET / HTTP/1.1\r\nHost: x\r\nContent-Length: 99999999999999999999999\r\n\r\n");
    // Gives 50 requests of each kind: pure junk, junk within the query, and junk as a header's
    // name and value. The last two keep a valid request line around it, so the junk gets further
    // than the first parsing step.
    for (int i = 0; i < 150; i++) {
        switch (i % 3) {
        case 0: requests.push_back(junk(1 + random() % 3000)); break;
        case 1: requests.push_back("GET /search?q=" + junk(1 + random() % 200) + " HTTP/1.1\r\nHost: x\r\n\r\n"); break;
        default:
            requests.push_back("GET /search?q=etxe HTTP/1.1\r\nHost: x\r\n" + junk(1 + random() % 500) + ": " +
                               junk(random() % 500) + "\r\n\r\n");
        }
    }
    for (const std::string& request : requests) {
        // Closing the sending side tells the server that an unfinished request will stay
        // unfinished. Without it, a request that lacks its end could use up the whole 3 seconds.
        const Reply reply = http_exchange(port(), request, 3000, true);
        // Status 0 means the connection closed, or time ran out, without an HTTP/1.1 answer, which
        // is allowed. An answer that does come must be a success or an error, so redirects fail.
        if (reply.status != 0) {
            EXPECT_TRUE((reply.status >= 200 && reply.status < 300) || (reply.status >= 400 && reply.status < 600))
                << reply.status;
        }
        if (reply.status == 200) {
            /* Only the page, the API and their assets answer 200. */
            EXPECT_TRUE(reply.headers.find("content-type: application/json") != std::string::npos ||
                        reply.headers.find("content-type: text/html") != std::string::npos ||
                        reply.headers.find("content-type: text/javascript") != std::string::npos ||
                        reply.headers.find("content-type: text/css") != std::string::npos)
                << reply.headers;
        }
        // Checked after each request, and fatal, so the message names the one that ended the
        // server. It is cut to 200 bytes because some are very long.
        ASSERT_TRUE(server_->running()) << "died on: " << request.substr(0, 200);
    }
    EXPECT_EQ(get(port(), "/search?q=etxe").status, 200);
}

TEST_F(ServeTest, FindsDocumentsIndexedByAnotherProcessWhileServing) {
    // Shows that the word is unknown at first, so the hit at the end can only come from the
    // document added below.
    EXPECT_EQ(total_of(get(port(), "/search?q=liburu").body), 0);
    const fs::path text = scratch_->path / "liburu.txt";
    std::ofstream(text) << "Liburua irakurri dut liburutegian.\n";
    const std::string command =
        std::string(kToolPath) + " index '" + index_.string() + "' '" + text.string() + "' >/dev/null 2>&1";
    /* Searches go on while it indexes. */
    std::atomic<bool> indexing{true};
    std::atomic<int> failed{0};
    // Searches without pause from a second thread, so that reads overlap the other process's
    // writes. The counter is atomic because this thread writes it and the test thread reads it.
    std::thread searcher([&] {
        while (indexing) {
            if (get(port(), "/search?q=etxe&limit=1").status != 200) failed++;
        }
    });
    // EXPECT and not ASSERT: a fatal failure would return with the thread still joinable, and
    // destroying it then ends the whole process.
    EXPECT_EQ(std::system(command.c_str()), 0);
    indexing = false;
    searcher.join();
    EXPECT_EQ(failed.load(), 0);
    const Reply reply = get(port(), "/search?q=liburu");
    // The text holds two forms of the word, yet it is one document and so one hit.
    EXPECT_EQ(total_of(reply.body), 1) << reply.body;
}

TEST_F(ServeTest, LinksTheHitsOfAWalkedFolderToTheirWebAddresses) {
    const fs::path site = scratch_->path / "gunea";
    fs::create_directories(site / "baso");
    // The folder level and the space in the file name are the point: the address must be the base,
    // a slash, then baso/zuhaitz%20handiak.html, with the space encoded and the slash kept.
    std::ofstream(site / "baso" / "zuhaitz handiak.html")
        << "<html><head><title>Zuhaitzak</title></head><body><p>Zuhaitz handiak basoan.</p></body></html>";
    const std::string command = std::string(kToolPath) + " index '" + index_.string() + "' '" + site.string() +
                                "' --base-url https://gunea.example.eus/eu >/dev/null 2>&1";
    ASSERT_EQ(std::system(command.c_str()), 0);
    const Reply reply = get(port(), "/?q=zuhaitz");
    EXPECT_NE(reply.body.find("<a href=\"https://gunea.example.eus/eu/baso/zuhaitz%20handiak.html\">Zuhaitzak</a>"),
              std::string::npos)
        << reply.body;
}

/* Headless Chromium renders the page: search, marked hits, page 2, and the
 * no-match line; a screenshot is left under the build directory. */
class ServeBrowserTest : public ServeTest {
protected:
    // Tries two fixed paths and returns "" when neither can be executed; the tests take that as
    // the signal to skip.
    static std::string chromium() {
        for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
            if (access(path, X_OK) == 0) return path;
        return "";
    }

    /* The DOM after scripts ran, or "" when Chromium failed. */
    std::string dump_dom(const std::string& target, const std::string& extra = "") {
        const std::string browser = chromium();
        // The profile lies in the suite's scratch directory, away from any profile of the user,
        // and is reused by later calls.
        const fs::path profile = scratch_->path / "chromium-profile";
        fs::create_directories(profile);
        // The target stands within single quotes so that the shell leaves & and ? alone; it must
        // not contain a single quote itself. The status of the command is not looked at, so a
        // failure shows as missing text in the result.
        const std::string command = browser + " --headless --no-sandbox --disable-gpu --disable-dev-shm-usage "
                                    "--no-first-run --no-default-browser-check --user-data-dir='" +
                                    profile.string() + "' --lang=eu " + extra + " --dump-dom 'http://127.0.0.1:" +
                                    std::to_string(port()) + target + "' 2>/dev/null";
        std::string out;
        run_shell(command, &out);
        return out;
    }

    /* The results the page's script showed for each query typed into the
     * page at target (an empty query empties the box, and its answer ends
     * with the address); empty when the browser or a query failed. */
    std::vector<std::string> typed(const std::string& target, const std::string& queries) {
        // queries is pasted in unquoted, and the shell splits it into one argument per query. A
        // query with a space needs its own quotes, as in 'etxe (', and '' passes an empty one.
        // Errors are merged into the output so that the failure message shows them.
        const std::string command = "python3 '" LORVI_SOURCE_DIR "/tests/serve_type_in_browser.py' " + chromium() +
                                    " 'http://127.0.0.1:" + std::to_string(port()) + target + "' " + queries +
                                    " 2>&1";
        std::string out;
        const int status = run_shell(command, &out);
        std::vector<std::string> answers;
        // The -1 has to be tested first, since it is no wait status and the macros would misread
        // it.
        if (status == -1 || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
            ADD_FAILURE() << command << "\n" << out;
            return answers;
        }
        // The separator is 6 characters long, hence the step. Text after the last separator is
        // dropped, so an answer counts only when the script has finished it; the callers check the
        // number of answers.
        for (size_t at = 0, end; (end = out.find("\n----\n", at)) != std::string::npos; at = end + 6)
            answers.push_back(out.substr(at, end - at));
        return answers;
    }
};

TEST_F(ServeBrowserTest, ChromiumShowsMarkedHitsPagesAndTheNoMatchLine) {
    if (chromium().empty()) GTEST_SKIP() << "chromium is not installed";
    const std::string first = dump_dom("/?q=etxe&lang=eu");
    ASSERT_NE(first.find("<main"), std::string::npos) << "Chromium rendered nothing";
    EXPECT_NE(first.find("24 emaitza"), std::string::npos);
    EXPECT_GE(count_of(first, "<mark>"), 10u);
    EXPECT_NE(first.find("<mark>etxea</mark>"), std::string::npos);
    /* The page's own link to page 2, followed. */
    size_t at = 0;
    std::string next = between(first, "rel=\"next\" id=\"next\" href=\"", "\"", &at);
    ASSERT_FALSE(next.empty()) << first;
    // The dumped page writes & in attributes as &amp;, so the link has to be decoded before it can
    // be requested: ?q=etxe&amp;page=2 becomes ?q=etxe&page=2.
    for (size_t amp; (amp = next.find("&amp;")) != std::string::npos;) next.replace(amp, 5, "&");
    const std::string second = dump_dom("/" + next);
    EXPECT_NE(second.find("2. orria"), std::string::npos) << second;
    EXPECT_NE(second.find("etxe-"), std::string::npos);
    EXPECT_EQ(count_of(second, "<li class=\"hit\">"), 10u);
    /* The script turned no markup from the index into elements. */
    const std::string hostile = dump_dom("/?q=mendi");
    EXPECT_EQ(hostile.find("<img"), std::string::npos);
    const std::string none = dump_dom("/?q=ezerez&lang=en");
    EXPECT_NE(none.find("Nothing matches <q>ezerez</q>"), std::string::npos) << none;

    const fs::path artefacts = fs::path(LORVI_BINARY_DIR) / "tests" / "artefacts";
    fs::create_directories(artefacts);
    const fs::path shot = artefacts / "serve-page.png";
    // Removing the picture of an earlier run makes its existence below proof that this run wrote
    // it.
    fs::remove(shot);
    // The returned page is ignored here; the file on disk is the result.
    dump_dom("/?q=etxe&lang=eu", "--screenshot='" + shot.string() + "' --window-size=1000,1200 --hide-scrollbars");
    EXPECT_TRUE(fs::exists(shot) && fs::file_size(shot) > 1000) << shot;
}

TEST_F(ServeBrowserTest, ChromiumSearchesAsOneTypesThroughTheApi) {
    if (chromium().empty()) GTEST_SKIP() << "chromium is not installed";
    // Four arguments for the shell, the last one quoted for its space and bracket. The answers
    // below come in the same order.
    const std::vector<std::string> answers = typed("/?lang=eu", "etxe mendi ezerez 'etxe ('");
    ASSERT_EQ(answers.size(), 4u);
    EXPECT_NE(answers[0].find("24 emaitza"), std::string::npos) << answers[0];
    EXPECT_GE(count_of(answers[0], "<mark>"), 10u);
    EXPECT_NE(answers[0].find("href=\"?q=etxe&amp;page=2&amp;lang=eu\""), std::string::npos) << answers[0];
    /* The script puts index text in as text: markup stays escaped, and only
     * web addresses become links. */
    EXPECT_NE(answers[1].find("&lt;script&gt;alert('x')&lt;/script&gt;"), std::string::npos) << answers[1];
    EXPECT_EQ(answers[1].find("<img"), std::string::npos);
    EXPECT_EQ(answers[1].find("href=\"javascript"), std::string::npos);
    EXPECT_NE(answers[1].find("<mark>Mendiko</mark>"), std::string::npos) << answers[1];
    EXPECT_NE(answers[2].find("Ez dago emaitzarik bilaketa honetarako: <q>ezerez</q>"), std::string::npos);
    EXPECT_EQ(answers[0].find("class=\"reading\""), std::string::npos) << answers[0];
    /* Half-typed, it is read as typed so far, and the page says how. */
    EXPECT_NE(answers[3].find("24 emaitza"), std::string::npos) << answers[3];
    EXPECT_EQ(answers[3].find("unbalanced"), std::string::npos) << answers[3];
    EXPECT_NE(answers[3].find("<p class=\"reading\">Hau bilatu da: <q>etxe</q></p>"), std::string::npos)
        << answers[3];
}

/* Typing in English, then emptying the box: the results and the address's
 * query go, the introduction comes back; a page past the end says so. */
TEST_F(ServeBrowserTest, ChromiumSpeaksEachLanguageClearsAndSaysWhenAPageIsPastTheEnd) {
    if (chromium().empty()) GTEST_SKIP() << "chromium is not installed";
    // The last argument is the empty query that clears the box.
    const std::vector<std::string> answers = typed("/?q=etxe&lang=en", "ezerez 'etxe (' ''");
    ASSERT_EQ(answers.size(), 3u);
    EXPECT_NE(answers[0].find("Nothing matches <q>ezerez</q>"), std::string::npos) << answers[0];
    /* Half-typed, it is read as typed so far, in the page's language. */
    EXPECT_NE(answers[1].find("24 results"), std::string::npos) << answers[1];
    EXPECT_NE(answers[1].find("<p class=\"reading\">Searched for <q>etxe</q></p>"), std::string::npos)
        << answers[1];
    /* Cleared: the introduction and an address without the query. */
    EXPECT_NE(answers[2].find("Type one or more Basque words"), std::string::npos) << answers[2];
    // No list item may be left over from the results of the query before.
    EXPECT_EQ(answers[2].find("<li"), std::string::npos) << answers[2];
    EXPECT_NE(answers[2].find("location=?lang=en"), std::string::npos) << answers[2];

    const std::string past = dump_dom("/?q=etxe&page=9&lang=eu");
    EXPECT_NE(past.find("Orri honetan ez dago ezer"), std::string::npos) << past;
    EXPECT_NE(past.find("id=\"back\""), std::string::npos) << past;
    const std::string english = dump_dom("/?q=etxe&page=9&lang=en");
    EXPECT_NE(english.find("There is nothing on this page"), std::string::npos) << english;
}

/* Not a suite member: this one stops its own server. */
TEST(ServeShutdownTest, SigtermWithRequestsInFlightEndsCleanlyAndPromptly) {
#ifdef LORVI_NO_SERVE
    GTEST_SKIP() << "lorvi was built without libmicrohttpd";
#endif
    // A server of its own is needed because stopping the shared one would fail the check in
    // TearDown and every test after it.
    ScratchDir scratch("lorvi_serve_stop_XXXXXX");
    const fs::path path = scratch.path / "index";
    {
        // The block ends the index's life before the server starts on the same path.
        std::unique_ptr<varnu::lorvi::Lorvi> index(varnu::lorvi::Lorvi::createInstance(path.c_str()));
        ASSERT_EQ(index->error(), 0);
        for (int i = 0; i < 200; i++) {
            const std::string url = "doc-" + std::to_string(i);
            ASSERT_EQ(index->index(url.c_str(), "Etxea handia da eta mendia urrun dago.", "text/plain"), 0);
        }
    }
    Server server(path);
    ASSERT_GT(server.port(), 0);
    std::atomic<bool> go{true};
    std::atomic<int> complete{0}, broken{0};
    std::vector<std::thread> clients;
    // 16 clients against the 4 threads that Server asks for keep more requests waiting than can be
    // handled at once. All 200 documents match and up to 100 are returned, so each answer takes
    // some work.
    for (int c = 0; c < 16; c++) {
        clients.emplace_back([&] {
            while (go) {
                const Reply reply = http_exchange(server.port(),
                                                  "GET /search?q=etxe&limit=100 HTTP/1.1\r\nHost: x\r\n"
                                                  "Connection: close\r\n\r\n",
                                                  5000);
                // A complete answer has its full announced length, status 200 and a final line
                // break, so one cut off by the shutdown is not counted.
                if (reply.answered && reply.status == 200 && reply.body.back() == '\n')
                    complete++;
                else
                    broken++; /* refused or closed: allowed once the server stops */
            }
        });
    }
    while (complete < 50) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const int status = server.stop(std::chrono::seconds(10));
    // Cleared only after stop() returns, so the clients keep sending during the whole shutdown.
    go = false;
    // The threads are joined before the assertion, which returns on failure; leaving with joinable
    // threads would end the process, and they also refer to locals of this test.
    for (std::thread& client : clients) client.join();
    ASSERT_NE(status, -1) << "still running 10 s after SIGTERM";
    // Dying from the signal is not enough: WIFEXITED is false then. The server has to catch
    // SIGTERM and exit by itself with code 0.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "wait status " << status;
}

} // namespace
