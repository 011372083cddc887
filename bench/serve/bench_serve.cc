/* bench_serve.cc: load client for `lorvi serve`: CLIENTS threads, each on
 * one keep-alive connection, ask GET /search?q=WORD&limit=10 for the words of
 * a list in turn, for SECONDS after a one-second warm-up, and the latency of
 * every answer is kept. Without RATE each client asks again as soon as it is
 * answered (the server saturated); with RATE each asks RATE times a second
 * on a fixed schedule, and a latency runs from the time the request was due,
 * so that a slow answer also counts against the requests it delayed.
 *   bench_serve PORT QUERIES CLIENTS SECONDS [RATE]
 * Prints one line: clients, requests, errors, p50/p99/max in ms, requests/s. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

int connect_to(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) return -1;
    const int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

std::string percent(const std::string& text) {
    std::string out;
    char hex[4];
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            out += static_cast<char>(c);
        } else {
            std::snprintf(hex, sizeof hex, "%%%02X", c);
            out += hex;
        }
    }
    return out;
}

/* Sends request and reads one whole answer on fd (which stays open);
 * false when the connection failed or the status was not 200. */
bool ask(int fd, const std::string& request, std::string* buffer) {
    if (send(fd, request.data(), request.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(request.size())) return false;
    buffer->clear();
    size_t body_start = std::string::npos, length = 0;
    char chunk[65536];
    for (;;) {
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) return false;
        buffer->append(chunk, static_cast<size_t>(n));
        if (body_start == std::string::npos) {
            const size_t end = buffer->find("\r\n\r\n");
            if (end == std::string::npos) continue;
            body_start = end + 4;
            const char* field = strcasestr(buffer->c_str(), "\r\nContent-Length:");
            if (field == nullptr || field > buffer->c_str() + end) return false;
            length = std::strtoul(field + 17, nullptr, 10);
        }
        if (buffer->size() >= body_start + length) return buffer->compare(0, 12, "HTTP/1.1 200") == 0;
    }
}

} // namespace

int main(int argc, char** argv) {
    if (argc != 5 && argc != 6) {
        std::fprintf(stderr, "usage: bench_serve PORT QUERIES CLIENTS SECONDS [RATE]\n");
        return 2;
    }
    const int port = std::atoi(argv[1]);
    const int clients = std::atoi(argv[3]);
    const double seconds = std::atof(argv[4]);
    const double rate = argc == 6 ? std::atof(argv[5]) : 0;
    std::vector<std::string> requests;
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);) {
        if (line.empty() || line[0] == '#') continue;
        requests.push_back("GET /search?q=" + percent(line) + "&limit=10 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
    }
    if (requests.empty() || clients <= 0 || seconds <= 0) {
        std::fprintf(stderr, "bench_serve: no queries, clients or time\n");
        return 2;
    }

    std::atomic<bool> measuring{false}, running{true};
    std::atomic<long> errors{0};
    std::vector<std::vector<double>> latencies(static_cast<size_t>(clients));
    std::vector<std::thread> threads;
    for (int c = 0; c < clients; c++) {
        threads.emplace_back([&, c] {
            std::string buffer;
            int fd = connect_to(port);
            /* Paced clients start spread over one period. */
            const auto period = std::chrono::duration_cast<Clock::duration>(
                std::chrono::duration<double>(rate > 0 ? 1.0 / rate : 0));
            auto due = Clock::now() + period * c / clients;
            for (size_t i = static_cast<size_t>(c); running; i++) {
                if (fd < 0 && (fd = connect_to(port)) < 0) {
                    errors++;
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    continue;
                }
                if (rate > 0) {
                    std::this_thread::sleep_until(due);
                    due += period;
                }
                const auto start = rate > 0 ? due - period : Clock::now();
                const bool ok = ask(fd, requests[i % requests.size()], &buffer);
                const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
                if (!measuring) continue;
                if (ok) {
                    latencies[static_cast<size_t>(c)].push_back(ms);
                } else {
                    errors++;
                    close(fd);
                    fd = -1;
                }
            }
            if (fd >= 0) close(fd);
        });
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    measuring = true;
    const auto start = Clock::now();
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    measuring = false;
    const double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    running = false;
    for (std::thread& thread : threads) thread.join();

    std::vector<double> all;
    for (const auto& some : latencies) all.insert(all.end(), some.begin(), some.end());
    std::sort(all.begin(), all.end());
    auto at = [&](double fraction) {
        return all.empty() ? 0.0 : all[std::min(all.size() - 1, static_cast<size_t>(fraction * static_cast<double>(all.size())))];
    };
    std::printf("clients=%d requests=%zu errors=%ld p50_ms=%.3f p99_ms=%.3f max_ms=%.3f rps=%.0f\n", clients,
                all.size(), errors.load(), at(0.50), at(0.99), all.empty() ? 0.0 : all.back(),
                static_cast<double>(all.size()) / elapsed);
    return all.empty() ? 1 : 0;
}
