// Resolver benchmark: N distinct PTR lookups against a local authoritative server through
// the c-ares name service with 25 requests in flight, and through 25 threads calling glibc's
// getnameinfo. Prints "c-ares <n> lookups/s" (each completion starts the next lookup),
// "c-ares-worker <n> lookups/s" (a worker thread waits for a free slot and starts the next
// lookup, as the lookup engine does) and "glibc-threads <n> lookups/s".
//
// The server is Debian's NSD, started here in a temporary directory on 127.0.0.1 at a free
// port, several server processes, response rate limiting off (rrl-ratelimit: 0, or NSD
// silently drops answers at this rate). glibc's resolver cannot take a port other than 53
// from resolv.conf, so each glibc thread calls res_init() and then points its own
// thread-local _res at the server (nscount 1, nsaddr_list[0]); getnameinfo uses that state.
// Both sides consult /etc/hosts first, as they do in normal use.
//
//   bench_resolver [--count N] [--servers K] [--rounds R]
//                  [--only c-ares|c-ares-worker|glibc-threads]
//   (N lookups per round, default 100000; K NSD server processes, default 4; R rounds,
//   default 3, each figure the median of its rounds)
#include "bench/support/nsd_server.h"
#include "nameservice/cares_name_service.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <netdb.h>
#include <netinet/in.h>
#include <resolv.h>
#include <string>
#include <sys/socket.h>
#include <thread>
#include <vector>

namespace {

using tandril::bench::addressOf;
using tandril::bench::Clock;
using tandril::bench::secondsSince;

constexpr int kInFlight = 25;

// Hands slots back from the event thread to the submitting worker, as the task table does.
class SlotTarget final : public tandril::MessageTarget
{
public:
    SlotTarget()
    {
        for (int i = 0; i < kInFlight; ++i) {
            m_free.push_back(i);
        }
    }
    void post(unsigned message, std::uintptr_t, long lParam) override
    {
        std::lock_guard lock(m_mutex);
        if (tandril::completionError(lParam) != 0) {
            ++m_failures;
        }
        ++m_done;
        m_free.push_back(static_cast<int>(message - tandril::kCompletionMessageBase));
        m_cv.notify_one();
    }
    int claim()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return !m_free.empty(); });
        int slot = m_free.back();
        m_free.pop_back();
        return slot;
    }
    void release(int slot)
    {
        std::lock_guard lock(m_mutex);
        m_free.push_back(slot);
        m_cv.notify_one();
    }
    void waitAll(int count)
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [&] { return m_done >= count; });
    }
    int failures()
    {
        std::lock_guard lock(m_mutex);
        return m_failures;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<int> m_free;
    int m_done = 0;
    int m_failures = 0;
};

// Starts the next lookup from each completion, on the resolver's own thread: the backend's
// own rate, with no thread hand-over (the glibc threads have none either).
class ChainTarget final : public tandril::MessageTarget
{
public:
    ChainTarget(tandril::NameService& service, int count) : m_service(service), m_count(count) {}
    void post(unsigned message, std::uintptr_t, long lParam) override
    {
        if (tandril::completionError(lParam) != 0) {
            m_failures.fetch_add(1);
        }
        startNext(static_cast<int>(message - tandril::kCompletionMessageBase));
        if (m_done.fetch_add(1) + 1 == m_count) {
            std::lock_guard lock(m_mutex);
            m_cv.notify_one();
        }
    }
    void startNext(int slot)
    {
        for (int i = m_next.fetch_add(1); i < m_count; i = m_next.fetch_add(1)) {
            if (m_service.asyncGetHostByAddr(this, tandril::kCompletionMessageBase + slot,
                                             addressOf(i), m_buffers[slot],
                                             tandril::kReplyBufferLength)
                != 0) {
                return;
            }
            m_failures.fetch_add(1);
            m_done.fetch_add(1);
        }
    }
    void waitAll()
    {
        std::unique_lock lock(m_mutex);
        m_cv.wait(lock, [this] { return m_done.load() >= m_count; });
    }
    int failures() const { return m_failures.load(); }

private:
    tandril::NameService& m_service;
    const int m_count;
    std::atomic<int> m_next{0};
    std::atomic<int> m_done{0};
    std::atomic<int> m_failures{0};
    std::mutex m_mutex;
    std::condition_variable m_cv;
    unsigned char m_buffers[kInFlight][tandril::kReplyBufferSize];
};

// The c-ares name service on the benchmark server, started; nullptr when it does not start.
std::unique_ptr<tandril::NameService> startCares(std::uint16_t port)
{
    tandril::ResolverConfig config;
    config.servers = {"127.0.0.1:" + std::to_string(port)};
    config.timeoutMs = 2000;
    config.tries = 2;
    auto service = tandril::makeCaresNameService(config);
    tandril::SocketsInfo info;
    return service->startup(info) == 0 ? std::move(service) : nullptr;
}

double runCaresChained(std::uint16_t port, int count, int* failures)
{
    auto service = startCares(port);
    if (!service) {
        return 0;
    }
    auto target = std::make_unique<ChainTarget>(*service, count);
    const auto begin = Clock::now();
    for (int slot = 0; slot < kInFlight; ++slot) {
        target->startNext(slot);
    }
    target->waitAll();
    const double seconds = secondsSince(begin);
    service->cleanup();
    *failures = target->failures();
    return count / seconds;
}

// Hands each completion back to a submitting worker thread, as the lookup engine does.
double runCares(std::uint16_t port, int count, int* failures)
{
    auto service = startCares(port);
    if (!service) {
        return 0;
    }
    static unsigned char buffers[kInFlight][tandril::kReplyBufferSize];
    SlotTarget target;
    int started = 0;
    const auto begin = Clock::now();
    for (int i = 0; i < count; ++i) {
        const int slot = target.claim();
        if (service->asyncGetHostByAddr(&target, tandril::kCompletionMessageBase + slot,
                                        addressOf(i), buffers[slot], tandril::kReplyBufferLength)
            == 0) {
            target.release(slot);
            continue;
        }
        ++started;
    }
    target.waitAll(started);
    const double seconds = secondsSince(begin);
    service->cleanup();
    *failures = target.failures() + (count - started);
    return count / seconds;
}

double runGlibc(std::uint16_t port, int count, int* failures)
{
    std::atomic<int> next{0};
    std::atomic<int> failed{0};
    std::vector<std::thread> threads;
    const auto begin = Clock::now();
    for (int t = 0; t < kInFlight; ++t) {
        threads.emplace_back([&] {
            // _res is per thread: point this thread's resolver at the benchmark server.
            res_init();
            _res.nscount = 1;
            _res.nsaddr_list[0].sin_family = AF_INET;
            _res.nsaddr_list[0].sin_port = htons(port);
            _res.nsaddr_list[0].sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            _res.retrans = 2;
            _res.retry = 2;
            char host[NI_MAXHOST];
            for (int i = next++; i < count; i = next++) {
                sockaddr_in sa{};
                sa.sin_family = AF_INET;
                sa.sin_addr.s_addr = addressOf(i);
                if (getnameinfo(reinterpret_cast<sockaddr*>(&sa), sizeof sa, host, sizeof host,
                                nullptr, 0, NI_NAMEREQD)
                    != 0) {
                    ++failed;
                }
            }
        });
    }
    for (std::thread& t : threads) {
        t.join();
    }
    const double seconds = secondsSince(begin);
    *failures = failed.load();
    return count / seconds;
}

} // namespace

int main(int argc, char** argv)
{
    const int count = tandril::bench::intOption(argc, argv, "--count", 100000);
    const int servers = tandril::bench::intOption(argc, argv, "--servers", 4);
    const int rounds = tandril::bench::intOption(argc, argv, "--rounds", 3);
    const char* onlyValue = tandril::bench::optionValue(argc, argv, "--only");
    const std::string only = onlyValue ? onlyValue : "";
    if (!tandril::bench::nsdAvailable()) {
        std::fprintf(stderr, "%s is missing (apt-get install nsd)\n", tandril::bench::kNsdPath);
        return tandril::bench::kSkipExit;
    }
    tandril::bench::NsdOptions options;
    options.records = count;
    options.serverCount = servers;
    tandril::bench::NsdServer nsd(options);
    if (!nsd.running()) {
        std::fprintf(stderr, "nsd did not start\n");
        return 1;
    }
    // Rounds alternate between the variants so that a busy moment of the machine does not
    // fall on one of them only; each figure is the median of its rounds.
    struct Variant
    {
        const char* name;
        double (*run)(std::uint16_t, int, int*);
        std::vector<double> rates;
        int failures = 0;
    };
    Variant variants[] = {
        {"c-ares",        runCaresChained, {}, 0},
        {"c-ares-worker", runCares,        {}, 0},
        {"glibc-threads", runGlibc,        {}, 0},
    };
    for (int round = 0; round < rounds; ++round) {
        for (Variant& v : variants) {
            if (only.empty() || only == v.name) {
                int f = 0;
                v.rates.push_back(v.run(nsd.port(), count, &f));
                v.failures += f;
            }
        }
    }
    int caresFailures = 0;
    int glibcFailures = 0;
    for (Variant& v : variants) {
        if (v.rates.empty()) {
            continue;
        }
        std::sort(v.rates.begin(), v.rates.end());
        tandril::bench::printFigure(v.name, v.rates[v.rates.size() / 2], "lookups/s", 0);
        (std::strcmp(v.name, "glibc-threads") == 0 ? glibcFailures : caresFailures) += v.failures;
    }
    if (caresFailures || glibcFailures) {
        std::fprintf(stderr, "failed lookups: c-ares %d, glibc %d (of %d per round)\n",
                     caresFailures, glibcFailures, count);
    }
    return caresFailures || glibcFailures ? 1 : 0;
}
