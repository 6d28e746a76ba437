// Profile index and lookup cache at scale: stores and fetches of 1,000 to 1,000,000 distinct
// cache entries, 10,000,000 count increments over 1,000,000 keys, and the end-of-operation
// write after 10 new entries on a 1,000,000-entry cache. Each size runs in a child process
// of its own, so that its peak memory is its own. Prints "name value unit" lines.
#include "stores/lookup_cache.h"
#include "stores/occurrence_store.h"
#include "stores/profile.h"
#include "window/clock.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numeric>
#include <random>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

using namespace tandril;
using Steady = std::chrono::steady_clock;

namespace {

double nsSince(Steady::time_point start, std::size_t calls)
{
    return std::chrono::duration<double, std::nano>(Steady::now() - start).count()
           / static_cast<double>(calls);
}

double msSince(Steady::time_point start)
{
    return std::chrono::duration<double, std::milli>(Steady::now() - start).count();
}

long hugeKb()
{
    std::ifstream in("/proc/self/smaps_rollup");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("AnonHugePages:", 0) == 0) {
            return std::strtol(line.c_str() + 14, nullptr, 10);
        }
    }
    return 0;
}

long peakKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind("VmHWM:", 0) == 0) {
            return std::strtol(line.c_str() + 6, nullptr, 10);
        }
    }
    return 0;
}

long long sizeOf(const std::string& path)
{
    struct stat st
    {
    };
    return ::stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

void addressOf(std::size_t i, char* out)
{
    std::snprintf(out, 16, "10.%zu.%zu.%zu", (i >> 16) & 255, (i >> 8) & 255, i & 255);
}

std::vector<std::size_t> shuffled(std::size_t n)
{
    std::vector<std::size_t> order(n);
    std::iota(order.begin(), order.end(), 0);
    std::shuffle(order.begin(), order.end(), std::mt19937_64(42));
    return order;
}

// Fetches every entry in the given order, in rounds until at least 2,000,000 fetches were
// made; returns ns per fetch.
double fetchAll(LookupCache& cache, const std::vector<std::size_t>& order)
{
    // The texts are made beforehand: the figure is the fetch's, not the formatting's.
    std::vector<std::array<char, 16>> texts(order.size());
    for (std::size_t i = 0; i < order.size(); ++i) {
        addressOf(order[i], texts[i].data());
    }
    char name[600];
    std::size_t hits = 0;
    std::size_t calls = 0;
    const auto start = Steady::now();
    do {
        for (const auto& text : texts) {
            hits += cache.fetchName(text.data(), name, sizeof name);
        }
        calls += order.size();
    } while (calls < 2'000'000);
    const double ns = nsSince(start, calls);
    if (hits != calls) {
        std::fprintf(stderr, "only %zu of %zu fetches hit\n", hits, calls);
        std::exit(1);
    }
    return ns;
}

template <class Body> void inChild(Body body)
{
    std::fflush(stdout);
    const pid_t pid = ::fork();
    if (pid == 0) {
        body();
        std::fflush(stdout);
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
        std::fprintf(stderr, "child failed\n");
        std::exit(1);
    }
}

void cacheRun(std::size_t n)
{
    ManualClock manual(static_cast<std::int64_t>(std::time(nullptr)));
    LookupCache cache(manual);
    cache.ensureCacheFile();
    const std::string path = cache.path();
    char address[20];
    char name[64];

    // Stores, then the end-of-operation write of them all (appended to the header).
    auto start = Steady::now();
    for (std::size_t i = 0; i < n; ++i) {
        addressOf(i, address);
        std::snprintf(name, sizeof name, "host-%zu.bench.test", i);
        cache.storeName(address, name);
    }
    std::printf("store_%zu %.0f ns\n", n, nsSince(start, n));
    start = Steady::now();
    profileFlushAll();
    std::printf("flush_%zu_new %.1f ms\n", n, msSince(start));
    const long long fileSize = sizeOf(path);
    std::printf("file_size_%zu %lld bytes\n", n, fileSize);

    const auto order = shuffled(n);
    std::vector<std::size_t> sequential(n);
    std::iota(sequential.begin(), sequential.end(), 0);
    fetchAll(cache, order); // warm
    std::printf("fetch_%zu %.0f ns\n", n, fetchAll(cache, order));
    std::printf("fetch_in_store_order_%zu %.0f ns\n", n, fetchAll(cache, sequential));
    const long peakStored = peakKb();
    std::printf("peak_memory_stored_%zu %ld kB\n", n, peakStored);
    std::printf("huge_pages_stored_%zu %ld kB\n", n, hugeKb());

    if (n == 1'000'000) {
        // A small operation on a large cache: its write must not rewrite the file.
        profileBeginOperation();
        for (std::size_t i = n; i < n + 10; ++i) {
            addressOf(i + (1u << 24), address);
            cache.storeName(address, "new.bench.test");
        }
        start = Steady::now();
        profileFlushAll();
        std::printf("flush_10_new_on_%zu %.2f ms\n", n, msSince(start));
        // One existing entry changed (a new name of about the same length, a new time): its
        // values are patched in place.
        manual.set(manual.now() + 1);
        addressOf(5, address);
        cache.storeName(address, "changed.bench.test");
        start = Steady::now();
        profileFlushAll();
        std::printf("flush_1_changed_on_%zu %.2f ms\n", n, msSince(start));
        // Ten expired entries stored again, spread over the file.
        manual.set(manual.now() + 1);
        for (std::size_t i = 0; i < 10; ++i) {
            addressOf(i * (n / 10) + 7, address);
            std::snprintf(name, sizeof name, "host-%zu.bench.test", i * (n / 10) + 7);
            cache.storeName(address, name);
        }
        start = Steady::now();
        profileFlushAll();
        std::printf("flush_10_restored_on_%zu %.2f ms\n", n, msSince(start));
        // A name that does not fit its line's room: the fallback rewrite of the whole file.
        addressOf(6, address);
        cache.storeName(address, "a-much-longer-name-than-the-one-before.bench.test");
        start = Steady::now();
        profileFlushAll();
        std::printf("flush_1_grown_on_%zu %.1f ms\n", n, msSince(start));
    }
}

void loadRun(std::size_t n)
{
    ManualClock manual(static_cast<std::int64_t>(std::time(nullptr)));
    LookupCache cache(manual);
    const long before = peakKb();
    auto start = Steady::now();
    cache.ensureCacheFile(); // the first call reads the file
    std::printf("load_%zu %.1f ms\n", n, msSince(start));
    const auto order = shuffled(n);
    fetchAll(cache, order);
    std::printf("fetch_loaded_%zu %.0f ns\n", n, fetchAll(cache, order));
    const long peak = peakKb();
    const long long fileSize = sizeOf(cache.path());
    std::printf("peak_memory_loaded_%zu %ld kB\n", n, peak);
    std::printf("peak_memory_per_file_size_%zu %.2f x\n", n,
                static_cast<double>(peak - before) * 1024.0 / static_cast<double>(fileSize));
}

void countRun()
{
    constexpr std::size_t kKeys = 1'000'000;
    constexpr std::size_t kIncrements = 10'000'000;
    OccurrenceStore store;
    store.createWorkFiles();
    store.resetCounts();
    std::mt19937_64 random(7);
    std::vector<std::uint32_t> keys(kIncrements);
    for (auto& k : keys) {
        k = static_cast<std::uint32_t>(random() % kKeys);
    }
    char address[20];
    const auto start = Steady::now();
    for (std::uint32_t k : keys) {
        addressOf(k, address);
        store.incrementAddressCount(address);
    }
    std::printf("increment_%zu_over_%zu %.0f ns\n", kIncrements, kKeys,
                nsSince(start, kIncrements));
    // The end of an operation: the count file written from the counts, then the flush.
    auto flushStart = Steady::now();
    store.writeCounts();
    profileFlushAll();
    std::printf("flush_counts_%zu %.1f ms\n", kKeys, msSince(flushStart));
    const auto readStart = Steady::now();
    long total = 0;
    for (std::size_t i = 0; i < kKeys; ++i) {
        addressOf(i, address);
        total += store.addressCount(address);
    }
    std::printf("count_read_%zu %.0f ns\n", kKeys, nsSince(readStart, kKeys));
    std::printf("peak_memory_counts_%zu %ld kB\n", kKeys, peakKb());
    std::printf("count_file_size_%zu %lld bytes\n", kKeys, sizeOf(store.countFilePath()));
    if (total != static_cast<long>(kIncrements)) {
        std::fprintf(stderr, "counts add up to %ld\n", total);
        std::exit(1);
    }

    // The increment alone, as the scan calls it with the text already in its buffer: the
    // texts are made beforehand (and read in order), over 1,000,000 keys and over the
    // 65,536 of the batch bench's logs.
    for (const std::size_t distinct : {kKeys, std::size_t{65'536}}) {
        store.resetCounts();
        constexpr std::size_t kTexts = 2'000'000;
        std::vector<std::array<char, 16>> texts(kTexts);
        for (std::size_t i = 0; i < kTexts; ++i) {
            addressOf(keys[i] % distinct, texts[i].data());
        }
        const auto alone = Steady::now();
        for (std::size_t done = 0; done < kIncrements; done += kTexts) {
            for (const auto& text : texts) {
                store.incrementAddressCount(text.data());
            }
        }
        std::printf("increment_preformatted_%zu_over_%zu %.0f ns\n", kIncrements, distinct,
                    nsSince(alone, kIncrements));
    }
    store.deleteWorkFiles();
}

} // namespace

// Arguments: the sizes to run (default 1000 100000 1000000); "counts" adds the increments.
int main(int argc, char** argv)
{
    std::vector<std::size_t> sizes;
    bool counts = argc < 2;
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "counts") == 0) {
            counts = true;
        } else {
            sizes.push_back(std::strtoul(argv[i], nullptr, 10));
        }
    }
    if (argc < 2) {
        sizes = {1'000, 100'000, 1'000'000};
    }
    const char* base = std::getenv("TMPDIR");
    std::string dir = std::string(base && *base ? base : "/tmp") + "/tandril-bench-XXXXXX";
    if (!::mkdtemp(dir.data()) || ::chdir(dir.c_str()) != 0) {
        std::perror("bench directory");
        return 1;
    }
    for (std::size_t n : sizes) {
        std::filesystem::remove(dir + "/~cache2.ini");
        inChild([n] { cacheRun(n); });
        inChild([n] { loadRun(n); });
    }
    if (counts) {
        inChild([] { countRun(); });
    }
    std::filesystem::remove_all(dir);
    return 0;
}
