// The reverse and forward batches (one run procedure, two rule sets) and the range probe.
//
// A batch makes two passes: the scan counts every candidate item of the input and lists each
// distinct one in the item work file; the lookup pass reads that file back and hands each
// item with its count to the lookup engine, at most the run's lookups in flight at a time.
// The probe hands out generated addresses instead. All three report through the status
// display and end with running = 0, then ready = 1.
//
// Tuning, in milliseconds of the injectable clock:
//   kSlotWaitMs 440     a worker whose feed is full waits this long at most; the feed's
//                       draining to half ends the wait at once
//   kDrainWaitMs 220    the batches' drain waits this long for the next completion
//   kProbeDrainWaitMs 440
//   kDonePauseMs 1200   the pause after "DONE - Checked:" before the files are closed
// Items go through the engine's feed: one finds a free slot at once, or waits there until a
// completion frees a slot and the UI thread issues it. A worker whose feed is full sleeps
// until it has drained to half, so it wakes once per many items, not once per release; the
// requests it issues between two sleeps go to the name service as one batch.
// Input and the item file are read in kReadChunk (64 KiB) blocks, so a cancel is noticed
// within one item or one block.
#include "batch/batch_runs.h"

#include "address/address.h"
#include "address/ipv6.h"
#include "batch/address_scan.h"
#include "batch/item_scan.h"
#include "batch/resume.h"
#include "batch/shard.h"
#include "engine/lookup_engine.h"
#include "engine/task_table.h"
#include "output/line_writer.h"
#include "stores/input_file.h"
#include "stores/lookup_cache.h"
#include "stores/occurrence_store.h"
#include "stores/profile.h"
#include "stores/settings.h"
#include "stores/system_reason.h"
#include "window/clock.h"
#include "window/control_ids.h"
#include "window/dialog_host.h"
#include "window/lock_guarded.h"
#include "window/run_control.h"
#include "window/status_display.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <pthread.h>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tandril {

static_assert(kItemCapacity <= kNameCapacity, "an item fits the engine's feed");

namespace {

constexpr int kSlotWaitMs = 440;
constexpr int kDrainWaitMs = 220;
constexpr int kProbeDrainWaitMs = 440;
constexpr int kDonePauseMs = 1200;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;

// Integer percent of part in whole, computed in 64 bits and kept within 0..100; 0 when the
// whole is not positive.
int percentOf(std::int64_t part, std::int64_t whole)
{
    if (whole <= 0 || part <= 0) {
        return 0;
    }
    if (part >= whole) {
        return 100;
    }
    return static_cast<int>(part * 100 / whole);
}

int scanPercent(std::uint64_t charactersRead, long long inputLength)
{
    if (inputLength <= 0) {
        return 0;
    }
    if (charactersRead >= static_cast<std::uint64_t>(inputLength)) {
        return 100;
    }
    // inputLength < 2^63 / 100 for any real file; divide first when it is not.
    const auto len = static_cast<std::uint64_t>(inputLength);
    if (len > (~std::uint64_t{0}) / 100) {
        return static_cast<int>(charactersRead / (len / 100));
    }
    return static_cast<int>(charactersRead * 100 / len);
}

// Shows the percentage only when the label or the number differs from what this run last
// showed, so the hot loops pay nothing for an unchanged display.
class Progress
{
public:
    Progress(const StatusDisplay& status, DialogHost* window) : m_status(status), m_window(window)
    {
    }
    void show(const char* label, int percent)
    {
        if (m_label && std::strcmp(m_label, label) == 0 && m_percent == percent) {
            return;
        }
        m_label = label;
        m_percent = percent;
        m_status.ShowProgress(m_window, label, percent, kIdPercent);
    }
    // An input of unknown size (a pipe, a device): the bytes read so far instead of a
    // percentage, the bar left at 0.
    void showBytes(const char* label, std::uint64_t bytes)
    {
        if (m_label == nullptr && m_bytes == bytes) {
            return;
        }
        m_label = nullptr;
        m_bytes = bytes;
        if (m_window) {
            char text[64];
            std::snprintf(text, sizeof text, "%llu bytes %s",
                          static_cast<unsigned long long>(bytes), label);
            m_window->setText(kIdPercent, text);
        }
    }

private:
    const StatusDisplay& m_status;
    DialogHost* m_window;
    const char* m_label = nullptr;
    int m_percent = -1;
    std::uint64_t m_bytes = ~std::uint64_t{0};
};

constexpr const char* kCannotOpen = "Cannot open file: ";
constexpr const char* kCannotOpenCaption = "Can't open";
constexpr const char* kCannotWrite = "Cannot write file: ";
constexpr const char* kCannotWriteCaption = "Can't write";

void showBox(DialogHost* window, const char* prefix, const char* path, const char* caption)
{
    if (!window) {
        return;
    }
    std::string text = std::string(prefix) + path;
    window->messageBox(text.c_str(), caption, BoxIcon::Warning);
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The reasons a console run gives beside a box for a file the run will not write.
constexpr const char* kIsTheInput = "is the input file";
constexpr const char* kIsOwnFile = "is the program's own file";

// Why writing path would destroy the run's input or one of the program's own files (work
// files, cache, the settings files), or nullptr. Compared by device and inode when the file
// exists, by the resolved path when it does not exist yet, so links and ".." are seen through.
using OwnFiles = std::array<const std::string*, 5>;

const char* protectedFileReason(const char* path, const struct stat* input, const OwnFiles& own)
{
    struct stat target
    {
    };
    const bool exists = ::stat(path, &target) == 0;
    if (exists && input && S_ISREG(target.st_mode) && sameFile(target, *input)) {
        return kIsTheInput;
    }
    std::error_code ec;
    std::filesystem::path resolved;
    if (!exists) {
        resolved = std::filesystem::weakly_canonical(std::filesystem::absolute(path, ec), ec);
    }
    for (const std::string* p : own) {
        if (p->empty()) {
            continue;
        }
        if (exists) {
            struct stat other
            {
            };
            if (::stat(p->c_str(), &other) == 0 && sameFile(target, other)) {
                return kIsOwnFile;
            }
        } else if (!resolved.empty()) {
            std::error_code ec2;
            auto theirs =
                std::filesystem::weakly_canonical(std::filesystem::absolute(*p, ec2), ec2);
            if (!ec2 && theirs == resolved) {
                return kIsOwnFile;
            }
        }
    }
    return nullptr;
}

// Why an output file could not be created where path points, found before anything is read
// or written: a folder, a missing folder on the way, or no write permission; "" when it
// looks creatable (its open may still fail, and says so then).
std::string outputPlaceRefusal(const char* path)
{
    struct stat st
    {
    };
    if (::stat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return systemReason(EISDIR);
        }
        return ::access(path, W_OK) == 0 ? std::string() : systemReason(errno);
    }
    if (errno != ENOENT) {
        return systemReason(errno);
    }
    std::filesystem::path folder = std::filesystem::path(path).parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    if (::stat(folder.c_str(), &st) != 0) {
        return systemReason(errno);
    }
    if (!S_ISDIR(st.st_mode)) {
        return systemReason(ENOTDIR);
    }
    return ::access(folder.c_str(), W_OK) == 0 ? std::string() : systemReason(errno);
}

// A descriptor closed on scope exit.
class Fd
{
public:
    Fd() = default;
    explicit Fd(int fd) : m_fd(fd) {}
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd() { close(); }
    int get() const { return m_fd; }
    bool isOpen() const { return m_fd >= 0; }
    void reset(int fd)
    {
        close();
        m_fd = fd;
    }
    bool close()
    {
        bool ok = true;
        if (m_fd >= 0) {
            ok = ::close(m_fd) == 0;
            m_fd = -1;
        }
        return ok;
    }

private:
    int m_fd = -1;
};

// Reads up to size bytes; -1 on an error other than an interruption.
long readSome(int fd, unsigned char* buffer, std::size_t size)
{
    for (;;) {
        ssize_t n = ::read(fd, buffer, size);
        if (n >= 0 || errno != EINTR) {
            return static_cast<long>(n);
        }
    }
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

// The item work file, written through a buffer: each item followed by CR LF.
class ItemFileWriter
{
public:
    explicit ItemFileWriter(int fd) : m_fd(fd), m_buffer(new char[kWriteChunk]) {}
    void add(const char* item, std::size_t length)
    {
        if (m_used + length + 2 > kWriteChunk) {
            flush();
        }
        if (length + 2 > kWriteChunk) {
            m_ok = m_ok && writeAll(m_fd, item, length) && writeAll(m_fd, "\r\n", 2);
            return;
        }
        std::memcpy(m_buffer.get() + m_used, item, length);
        m_buffer[m_used + length] = '\r';
        m_buffer[m_used + length + 1] = '\n';
        m_used += length + 2;
    }
    bool flush()
    {
        if (m_used > 0) {
            m_ok = m_ok && writeAll(m_fd, m_buffer.get(), m_used);
            m_used = 0;
        }
        return m_ok;
    }

private:
    int m_fd;
    std::unique_ptr<char[]> m_buffer;
    std::size_t m_used = 0;
    bool m_ok = true;
};

enum class ScanStatus {
    Done,
    ReadFailed,
    WriteFailed,
};

// Accepted items on their way from the reading thread to the counting one.
struct ItemBatch
{
    static constexpr std::size_t kTextBytes = 256 * 1024;
    static constexpr std::size_t kMaxItems = 8192;
    char text[kTextBytes];
    std::uint32_t offset[kMaxItems];
    std::uint32_t length[kMaxItems];
    std::uint64_t charactersRead[kMaxItems];
    std::size_t count = 0;
    std::size_t used = 0;

    bool fits(std::size_t n) const { return count < kMaxItems && used + n + 1 <= kTextBytes; }
    void add(const char* item, std::size_t n, std::uint64_t charsRead)
    {
        std::memcpy(text + used, item, n + 1);
        offset[count] = static_cast<std::uint32_t>(used);
        length[count] = static_cast<std::uint32_t>(n);
        charactersRead[count] = charsRead;
        ++count;
        used += n + 1;
    }
};

// A bounded hand-over of batches between the reader and the counter.
class BatchQueue
{
public:
    static constexpr int kBatches = 3;
    BatchQueue()
    {
        auto state = m_state.lock();
        for (auto& b : m_storage) {
            b = std::make_unique<ItemBatch>();
            state->free.push_back(b.get());
        }
    }
    // Reader: a batch to fill, nullptr once the counter stopped.
    ItemBatch* takeFree()
    {
        auto state = m_state.lock();
        state.wait(m_changed, [&] { return state->stopped || !state->free.empty(); });
        if (state->stopped) {
            return nullptr;
        }
        ItemBatch* b = state->free.back();
        state->free.pop_back();
        b->count = 0;
        b->used = 0;
        return b;
    }
    void publish(ItemBatch* b)
    {
        m_state.lock()->filled.push_back(b);
        m_changed.notify_all();
    }
    // Reader: no more batches; status tells why.
    void finish(ScanStatus status)
    {
        {
            auto state = m_state.lock();
            state->finished = true;
            state->status = status;
        }
        m_changed.notify_all();
    }
    // Counter: the next filled batch, nullptr at the end (readStatus() then says why) or,
    // with a bound, when none came within it (*waited is then set).
    ItemBatch* takeFilled(int boundMs = -1, bool* waited = nullptr)
    {
        auto state = m_state.lock();
        auto ready = [&] { return state->finished || !state->filled.empty(); };
        if (boundMs < 0) {
            state.wait(m_changed, ready);
        } else if (!state.waitFor(m_changed, std::chrono::milliseconds(boundMs), ready)) {
            *waited = true;
            return nullptr;
        }
        if (state->filled.empty()) {
            return nullptr;
        }
        ItemBatch* b = state->filled.front();
        state->filled.erase(state->filled.begin());
        return b;
    }
    void giveBack(ItemBatch* b)
    {
        m_state.lock()->free.push_back(b);
        m_changed.notify_all();
    }
    // Counter: stop the reader (a cancel).
    void stop()
    {
        m_state.lock()->stopped = true;
        m_changed.notify_all();
    }
    bool stopped() const { return m_state.lock()->stopped; }
    ScanStatus readStatus() const { return m_state.lock()->status; }
    // Reader: bytes read so far.
    std::atomic<std::uint64_t> bytesRead{0};

private:
    struct State
    {
        std::vector<ItemBatch*> free;
        std::vector<ItemBatch*> filled;
        bool finished = false;
        bool stopped = false;
        ScanStatus status = ScanStatus::Done;
    };
    std::unique_ptr<ItemBatch> m_storage[kBatches];
    LockGuarded<State> m_state;
    std::condition_variable m_changed;
};

// The reading half of the scan: blocks of the input through the scanner, accepted items in
// batches to the counter. It stops at the end of the input, at a read error, or when the
// counter stops it or a cancel is requested (checked at every block and while a pipe is
// silent).
template <class Scanner>
void readItemsWith(BatchQueue& queue, Scanner& scanner, InputFile& input, const RunControl& run)
{
    struct Watch
    {
        const BatchQueue& queue;
        const RunControl& run;
    } watch{queue, run};
    const StopCheck stop{[](const void* w) {
                             const auto* watch = static_cast<const Watch*>(w);
                             return watch->run.cancelRequested.load() != 0
                                    || watch->queue.stopped();
                         },
                         &watch};
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadChunk]);
    ItemBatch* batch = queue.takeFree();
    auto onItem = [&](const char* item, std::size_t length, std::uint64_t charsRead) {
        if (!batch->fits(length)) {
            queue.publish(batch);
            batch = queue.takeFree();
            if (!batch) {
                return false;
            }
        }
        batch->add(item, length, charsRead);
        return true;
    };
    ScanStatus status = ScanStatus::Done;
    while (batch && !queue.stopped() && run.cancelRequested.load() == 0) {
        const long n = input.readSome(buffer.get(), kReadChunk, stop);
        if (n == InputFile::kStopped) {
            break;
        }
        if (n < 0) {
            status = ScanStatus::ReadFailed;
            break;
        }
        if (n == 0) {
            scanner.finish(onItem);
            break;
        }
        queue.bytesRead.fetch_add(static_cast<std::uint64_t>(n), std::memory_order_relaxed);
        scanner.feed(buffer.get(), static_cast<std::size_t>(n), onItem);
    }
    if (batch) {
        queue.publish(batch);
    }
    queue.finish(status);
}

// Addresses (IPv6 ones too with ipv6) or names, by the batch's rules.
void readItems(
    BatchQueue& queue, ItemRules scanRules, bool ipv6, InputFile& input, const RunControl& run)
{
    if (scanRules == ItemRules::Address) {
        AddressScanner scanner(ipv6);
        readItemsWith(queue, scanner, input, run);
    } else {
        ItemScanner scanner(scanRules);
        readItemsWith(queue, scanner, input, run);
    }
}

// The item file read back with IPv6 on: one item per line, since an IPv6 item's colons would
// split it for the dotted-quad reading. An IPv4 line reads as that reading reads it.
class LineItemReader
{
public:
    template <class OnItem>
    std::size_t feed(const unsigned char* data, std::size_t length, OnItem&& onItem)
    {
        for (std::size_t i = 0; i < length; ++i) {
            const unsigned char c = data[i];
            if (c == '\r' || c == '\n') {
                if (!endItem(onItem)) {
                    return i + 1;
                }
            } else if (m_length < kItemDropLength) {
                m_item[m_length++] = static_cast<char>(c);
            }
        }
        return length;
    }
    template <class OnItem> void finish(OnItem&& onItem) { endItem(onItem); }

private:
    template <class OnItem> bool endItem(OnItem& onItem)
    {
        if (m_length == 0) {
            return true;
        }
        m_item[m_length] = '\0';
        const std::size_t n = m_length;
        m_length = 0;
        return onItem(static_cast<const char*>(m_item), n, std::uint64_t{0});
    }

    char m_item[kItemCapacity] = {};
    std::size_t m_length = 0;
};

// What the scan counts with: the occurrence store and the increment of the batch's items.
struct Counting
{
    OccurrenceStore& store;
    void (OccurrenceStore::*increment)(const char* const*, std::size_t, long*);
};

// Which distinct items the scan lists for the lookup pass: those of this run's shard that
// the output file does not hold yet. The counting sees every item, so a count field stays the
// number of occurrences in the whole input in every shard and after a resume.
struct ListFilter
{
    ShardChoice shard;
    const DoneItems* done = nullptr;
    bool names = false; // the key is the case-folded name, not the normalised address

    bool active() const { return shard.count > 1 || (done != nullptr && !done->empty()); }
    // item: as the scan read it, NUL-terminated.
    bool keeps(const char* item, std::size_t length) const
    {
        char key[kItemCapacity];
        const char* k = item;
        std::size_t n = length;
        if (!names && !std::memchr(item, ':', length)) {
            // The same form the lookup pass gives the item (and its line shows); an IPv6 item
            // comes from the scan in its RFC 5952 text already.
            std::memcpy(key, item, length + 1);
            normalizeDottedQuad(key, sizeof key);
            k = key;
            n = std::strlen(key);
        }
        if (shard.count > 1) {
            const std::uint64_t part =
                names ? shardOfName(k, n, shard.count) : shardOfAddress(k, n, shard.count);
            if (part != shard.index) {
                return false;
            }
        }
        return done == nullptr || !done->contains(std::string_view(k, n));
    }
};

// The scan: counts every accepted item of the input and lists each distinct one in the item
// file. Reading and picking out items runs on a thread of its own, so that it overlaps the
// counting; the counting (and with it everything the run shows) stays on the worker, item
// by item in input order. A cancel stops it before the item in hand is counted. An input of
// unknown size shows the bytes read, refreshed at least every kBytesShownMs.
ScanStatus scanInput(Progress& progress,
                     ItemRules scanRules,
                     bool ipv6,
                     Counting counting,
                     const RunControl& run,
                     InputFile& input,
                     int workFd,
                     long long inputLength,
                     std::int64_t& uniqueItemCount,
                     const ListFilter& filter = {})
{
    const bool filtering = filter.active();
    constexpr int kBytesShownMs = 250;
    BatchQueue queue;
    std::thread reader(
        [&queue, scanRules, ipv6, &input, &run] { readItems(queue, scanRules, ipv6, input, run); });
    pthread_setname_np(reader.native_handle(), "tandril-scan"); // for top -H and debuggers
    ItemFileWriter items(workFd);
    bool canceled = false;
    const bool sizeKnown = input.sizeKnown();
    for (;;) {
        bool waited = false;
        ItemBatch* batch = queue.takeFilled(sizeKnown ? -1 : kBytesShownMs, &waited);
        if (!sizeKnown) {
            progress.showBytes("Scanned", queue.bytesRead.load(std::memory_order_relaxed));
            if (run.cancelRequested.load() != 0 && !canceled) {
                canceled = true;
                queue.stop();
            }
        }
        if (!batch) {
            if (waited) {
                continue;
            }
            break;
        }
        // Counted kAtOnce at a time: one lock of the counts for many items.
        constexpr std::size_t kAtOnce = 64;
        const char* texts[kAtOnce];
        long counts[kAtOnce];
        for (std::size_t from = 0; from < batch->count && !canceled; from += kAtOnce) {
            if (run.cancelRequested.load() != 0) {
                canceled = true;
                break;
            }
            const std::size_t n = std::min(kAtOnce, batch->count - from);
            for (std::size_t i = 0; i < n; ++i) {
                texts[i] = batch->text + batch->offset[from + i];
            }
            (counting.store.*counting.increment)(texts, n, counts);
            for (std::size_t i = 0; i < n; ++i) {
                const std::uint64_t charsRead = batch->charactersRead[from + i];
                if (inputLength > 0 && charsRead % 5 == 0) {
                    progress.show("Scanned", scanPercent(charsRead, inputLength));
                }
                if (counts[i] == 1
                    && (!filtering || filter.keeps(texts[i], batch->length[from + i]))) {
                    items.add(texts[i], batch->length[from + i]);
                    ++uniqueItemCount;
                }
            }
        }
        queue.giveBack(batch);
        if (canceled) {
            queue.stop();
        }
    }
    reader.join();
    ScanStatus status = canceled ? ScanStatus::Done : queue.readStatus();
    if (!items.flush() && status == ScanStatus::Done) {
        status = ScanStatus::WriteFailed;
    }
    return status;
}

// What distinguishes the two batches.
struct BatchRules
{
    ItemRules scanRules;
    ItemRules workFileRules;
    void (OccurrenceStore::*increment)(const char* const*, std::size_t, long*);
    void (OccurrenceStore::*count)(const char* const*, std::size_t, long*) const;
    bool normalize;
    bool names; // items are host names: their key is the case-folded name
    void (LookupEngine::*issue)(
        DialogHost*, int, const char*, OutputFile*, const OutputOptions&, long);
};

const BatchRules kReverseRules = {ItemRules::Address,
                                  ItemRules::Address,
                                  &OccurrenceStore::incrementAddressCounts,
                                  &OccurrenceStore::addressCounts,
                                  true,
                                  false,
                                  &LookupEngine::issueReverseLookup};
const BatchRules kForwardRules = {ItemRules::NameScan,
                                  ItemRules::NameWorkFile,
                                  &OccurrenceStore::incrementNameCounts,
                                  &OccurrenceStore::nameCounts,
                                  false,
                                  true,
                                  &LookupEngine::issueForwardLookup};

// Line ends of a run's output, by its output form and the settings.
LineEnd lineEndOf(const OutputForm& form, const SettingsFile& settings)
{
    const bool jsonLines = form.jsonLines.value_or(settings.outputJsonl());
    return form.standardOutput || form.lfLineEnds || settings.lineEndLf() || jsonLines
               ? LineEnd::Lf
               : LineEnd::CrLf;
}

// A group n (1..4) read as decimal digits after the (n-1)-th dot, clamped into 0..255.
std::uint32_t groupValue(int n, const char* text)
{
    const char* p = text;
    for (int dots = 0; dots < n - 1 && *p; ++p) {
        if (*p == '.') {
            ++dots;
        }
    }
    std::uint32_t value = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        value = value * 10 + static_cast<std::uint32_t>(*p - '0');
        if (value > 255) {
            return 255;
        }
    }
    return value;
}

} // namespace

// What every run does between its start and its end: the progress shown, the cancel
// checks, the slot claims and the drain.
class RunBase
{
protected:
    RunBase(BatchRuns& runs, DialogHost* window)
        : m_runs(runs), m_window(window), m_tasks(runs.m_engine.tasks()),
          m_progress(runs.m_status, window)
    {
        profileBeginOperation();
        runs.m_cache.beginOperation();
        runs.m_cache.takeWriteFailure(); // a failure of an earlier run is reported already
        runs.m_engine.outcomes().reset();
        runs.m_itemsInRun = -1;
        runs.setFailure({}, {});
        // The table sized for this run: the settings as they are when it starts.
        runs.m_engine.prepareRun(runs.m_settings.lookupsInFlight());
    }
    ~RunBase() { closeIssueBatch(); }
    RunBase(const RunBase&) = delete;
    RunBase& operator=(const RunBase&) = delete;

    bool cancelPending() const { return m_runs.m_run.cancelRequested.load() != 0; }
    const StatusDisplay& status() const { return m_runs.m_status; }

    OwnFiles ownFiles() const
    {
        return {&m_runs.m_occurrences.countFilePath(), &m_runs.m_occurrences.itemFilePath(),
                &m_runs.m_cache.path(), &m_runs.m_settings.path(), &m_runs.m_settings.loadedPath()};
    }

    // Hands the item to the engine's feed, waiting while the feed is full and refreshing the
    // percentage at each attempt (with a label); false when a cancel ended the wait. Items
    // that find a free slot are issued here, as one batch of requests until the next wait.
    bool feedWaiting(const char* item, long count, const char* label, std::int64_t divisor)
    {
        if (!m_issueBatchOpen) {
            m_runs.m_engine.beginIssueBatch();
            m_issueBatchOpen = true;
        }
        while (!m_runs.m_engine.feedItem(item, count)) {
            if (cancelPending()) {
                return false;
            }
            closeIssueBatch();
            if (label) {
                m_progress.show(label, percentOf(m_tasks.completedCount.load(), divisor));
            }
            m_runs.m_engine.waitForFeedRoom(m_runs.m_clock.waitBound(kSlotWaitMs));
            m_runs.m_engine.beginIssueBatch();
            m_issueBatchOpen = true;
        }
        // With every slot in use the slot that comes free next takes the item: whoever
        // releases one pumps the feed after the release, and the feed's lock, which this
        // thread just held, makes a release before it visible here.
        if (m_tasks.anyFreeNow()) {
            m_runs.m_engine.pumpFeed();
        }
        return true;
    }

    // The requests of the open batch handed over.
    void closeIssueBatch()
    {
        if (m_issueBatchOpen) {
            m_issueBatchOpen = false;
            m_runs.m_engine.endIssueBatch();
        }
    }

    void showCanceling()
    {
        if (!m_withdrawn) {
            // Only the lookups a server works on are waited for.
            m_withdrawn = true;
            m_runs.m_engine.withdrawWaiting();
        }
        char text[32];
        std::snprintf(text, sizeof text, "CANCELING: %d", m_tasks.countTasksInUse());
        status().ShowState(m_window, text);
    }

    // Waits until every slot is released, showing progress and the cancel count.
    void drain(std::int64_t divisor, int waitMs)
    {
        closeIssueBatch();
        std::int32_t last = m_tasks.completedCount.load();
        if (cancelPending()) {
            showCanceling();
        }
        // Whatever still waits in the feed goes out as slots come free (or is dropped by a
        // cancel); none is left behind with every slot free. The feed is looked at first: an
        // item leaves it already claiming its slot.
        m_runs.m_engine.pumpFeed();
        while (m_runs.m_engine.feedLength() > 0 || m_tasks.countTasksInUse() > 0) {
            if (m_tasks.countTasksInUse() == 0) {
                m_runs.m_engine.pumpFeed();
            }
            const std::int32_t now = m_tasks.completedCount.load();
            if (now != last) {
                m_progress.show("Complete", percentOf(now, divisor));
                last = now;
            } else {
                m_tasks.waitForCompletion(last, m_runs.m_clock.waitBound(waitMs));
            }
            if (cancelPending()) {
                showCanceling();
            }
        }
        // Closed here, before the run ends: the next run's worker may start as soon as this
        // one says it is ready, and opens the feed for itself.
        m_runs.m_engine.closeFeed();
    }

    // Line ends and header of the output, by the run's output form and the settings. JSON
    // lines end in LF wherever they go, as the format has it.
    LineEnd lineEnd() const { return lineEndOf(m_runs.m_form, m_runs.m_settings); }

    // This run goes on with its output file: a named file and --resume.
    bool resuming() const { return m_runs.m_part.resume && !m_runs.m_form.standardOutput; }

    // The output file read back to go on with it; false when it is refused or cannot be
    // read, with reason (the system's when err is set).
    bool readToResume(const char* path,
                      const OutputOptions& options,
                      FieldKind itemField,
                      std::string& reason,
                      int& err)
    {
        m_resume = readResumeFile(path, options, lineEnd(), itemField, &m_done, jsonLines());
        err = m_resume.err;
        reason = m_resume.reason;
        return m_resume.result != ResumeFile::Result::Refused
               && m_resume.result != ResumeFile::Result::ReadFailed;
    }

    // The run writes JSON lines: the command line says so, or else the settings.
    bool jsonLines() const
    {
        return m_runs.m_form.jsonLines.value_or(m_runs.m_settings.outputJsonl());
    }

    // Opens the run's output (standard output or the named file) without a header line.
    bool openOutput(OutputFile& output, const char* path) const
    {
        output.setJsonLines(jsonLines());
        if (m_runs.m_form.standardOutput) {
            return output.adopt(::dup(STDOUT_FILENO), lineEnd());
        }
        if (resuming()) {
            return output.openToResume(path, m_resume.keepBytes, lineEnd());
        }
        return output.open(path, lineEnd());
    }

    // A resumed file keeps the header it has.
    void writeHeader(OutputFile& output, const OutputOptions& options) const
    {
        if (m_runs.m_form.header && !output.jsonLines()
            && !(resuming() && m_resume.result == ResumeFile::Result::GoOn)) {
            writeHeaderLine(&output, options);
        }
    }

    // The common end of a run that got through: the stores written out (a failure there
    // fails the run, naming the file), 100 %, "DONE - Checked:", the spinner stopped, the
    // pause, and the last acts.
    void endDone()
    {
        if (!m_runs.flushStores()) {
            const RunFailure failure = m_runs.lastFailure();
            m_runs.m_status.StopSpinner(m_window);
            status().ShowState(m_window, "IDLE");
            showBox(m_window, kCannotWrite, failure.path.c_str(), kCannotWriteCaption);
            m_runs.endRun(RunOutcome::Failed);
            return;
        }
        m_progress.show("Complete", 100);
        const unsigned cancels = m_runs.m_run.cancelsShown.load();
        status().ShowState(m_window, "DONE - Checked:");
        m_runs.m_status.StopSpinner(m_window);
        m_runs.m_clock.sleepMs(kDonePauseMs);
        // A Cancel in the pause still found the run running and showed "CANCELING" over its
        // last words, which would stay on an idle window: they come back.
        if (m_runs.m_run.cancelsShown.load() != cancels) {
            status().ShowState(m_window, "DONE - Checked:");
        }
        m_runs.endRun(RunOutcome::Done);
    }

    BatchRuns& m_runs;
    DialogHost* m_window;
    TaskTable& m_tasks;
    Progress m_progress;
    bool m_issueBatchOpen = false;
    bool m_withdrawn = false; // a cancel withdrew the requests no server was asked yet
    // What a resumed output file holds: where its whole lines end and the items they list.
    ResumeFile m_resume;
    DoneItems m_done;
};

// One reverse or forward batch, phase by phase. Each phase returns false when the run
// failed; it has then been reported and ended.
class BatchRun : RunBase
{
public:
    BatchRun(BatchRuns& runs, DialogHost* window, const BatchRules& rules, const BatchInputs& in)
        : RunBase(runs, window), m_rules(rules), m_in(in),
          m_itemPath(runs.m_occurrences.itemFilePath()),
          m_ipv6(&rules == &kReverseRules && runs.ipv6ForRun())
    {
        if (&rules == &kForwardRules) {
            runs.m_engine.setForwardFamily(runs.m_family);
        }
    }

    void run()
    {
        if (openInput() && checkOutput() && scan() && openLookupPass()) {
            lookUpItems();
            drain(m_uniqueItemCount + 1, kDrainWaitMs);
            if (closeOutput()) {
                endDone();
            }
        }
    }

private:
    // The batches' failure: every file closed, "IDLE", the spinner stopped, the box naming
    // the file, and the last acts.
    bool fail(const char* prefix,
              const char* path,
              const char* caption,
              std::string reason,
              int error = 0)
    {
        m_runs.setFailure(path, std::move(reason), error);
        m_input.close();
        m_work.close();
        status().ShowState(m_window, "IDLE");
        m_runs.m_status.StopSpinner(m_window);
        showBox(m_window, prefix, path, caption);
        m_runs.endRun(RunOutcome::Failed);
        return false;
    }
    // err: the errno of the failed call, 0 when there is none to tell.
    bool cannotOpen(const char* path, int err)
    {
        return fail(kCannotOpen, path, kCannotOpenCaption, err != 0 ? systemReason(err) : "");
    }
    bool cannotOpen(const char* path, std::string reason)
    {
        return fail(kCannotOpen, path, kCannotOpenCaption, std::move(reason));
    }
    bool cannotWrite(const char* path, int err)
    {
        return fail(kCannotWrite, path, kCannotWriteCaption, err != 0 ? systemReason(err) : "",
                    err);
    }

    // The input measured and opened. A directory is refused here: it opens, but cannot be read.
    // A FIFO opens without waiting for its writer.
    bool openInput()
    {
        if (m_runs.m_form.standardInput) {
            // Read to its end by the scan, before any lookup: the counts need all of it.
            m_inputLength = 0;
            if (!m_input.adopt(::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 0))) {
                return cannotOpen(m_in.inputPath, errno);
            }
        } else {
            m_inputLength = fileLength(m_in.inputPath);
            if (!m_input.open(m_in.inputPath)) {
                return cannotOpen(m_in.inputPath, errno);
            }
        }
        if (::fstat(m_input.fd(), &m_inputStat) != 0) {
            return cannotOpen(m_in.inputPath, errno);
        }
        return true;
    }

    // An output that cannot be written is refused before the scan reads the input: the
    // input itself, the program's own files, a folder, a missing folder on the way.
    bool checkOutput()
    {
        if (m_runs.m_form.standardOutput) {
            return true;
        }
        if (const char* reason = protectedFileReason(m_in.outputPath, &m_inputStat, ownFiles())) {
            return cannotOpen(m_in.outputPath, reason);
        }
        std::string reason = outputPlaceRefusal(m_in.outputPath);
        if (!reason.empty()) {
            return cannotOpen(m_in.outputPath, std::move(reason));
        }
        if (resuming()) {
            int err = 0;
            m_done = DoneItems(m_rules.names);
            if (!readToResume(m_in.outputPath, m_in.options,
                              m_rules.names ? FieldKind::Hostname : FieldKind::DecimalAddress,
                              reason, err)) {
                return err != 0 ? cannotOpen(m_in.outputPath, err)
                                : cannotOpen(m_in.outputPath, std::move(reason));
            }
        }
        return true;
    }

    // The counts emptied, then every item of the input counted and the distinct ones listed
    // in the item file.
    bool scan()
    {
        m_runs.m_occurrences.resetCounts();
        m_work.reset(::open(m_itemPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
        if (!m_work.isOpen()) {
            return cannotOpen(m_in.inputPath,
                              "the work file " + m_itemPath + ": " + systemReason(errno));
        }
        status().ShowState(m_window, "SCANNING");
        m_progress.show("Scanned", 0);
        status().ShowElapsed(m_window, "Elapsed:", 0, kIdElapsed);
        ListFilter filter;
        filter.shard = m_runs.m_part.shard;
        filter.done = resuming() ? &m_done : nullptr;
        filter.names = m_rules.names;
        const ScanStatus scanned =
            scanInput(m_progress, m_rules.scanRules, m_ipv6,
                      Counting{m_runs.m_occurrences, m_rules.increment}, m_runs.m_run, m_input,
                      m_work.get(), m_inputLength, m_uniqueItemCount, filter);
        const bool closed = m_work.close();
        m_input.close();
        if (scanned == ScanStatus::ReadFailed) {
            return cannotOpen(m_in.inputPath, 0);
        }
        if (scanned == ScanStatus::WriteFailed || !closed) {
            return cannotWrite(m_itemPath.c_str(), 0);
        }
        m_runs.m_itemsInRun = m_uniqueItemCount;
        return true;
    }

    // The item file opened for reading and the output created with its header line. The
    // output must not be the input or one of the program's own files: checked before
    // anything is truncated.
    bool openLookupPass()
    {
        m_work.reset(::open(m_itemPath.c_str(), O_RDONLY | O_CLOEXEC));
        status().ShowState(m_window, "RUNNING");
        m_tasks.completedCount = 0;
        m_progress.show("Complete", 0);
        if (!m_work.isOpen()) {
            return cannotOpen(m_in.inputPath,
                              "the work file " + m_itemPath + ": " + systemReason(errno));
        }
        if (!m_runs.m_form.standardOutput) {
            if (const char* reason =
                    protectedFileReason(m_in.outputPath, &m_inputStat, ownFiles())) {
                return cannotOpen(m_in.outputPath, reason);
            }
        }
        if (!openOutput(m_output, m_in.outputPath)) {
            return cannotOpen(m_in.outputPath, errno);
        }
        writeHeader(m_output, m_in.options);
        return true;
    }

    // Every listed item with its count handed to the engine in a slot of its own. Stops at a
    // cancel, a failed output write or a failed read of the item file.
    void lookUpItems()
    {
        if (m_ipv6) {
            LineItemReader reader;
            lookUpItemsWith(reader);
        } else {
            ItemScanner reader(m_rules.workFileRules);
            lookUpItemsWith(reader);
        }
    }

    template <class Reader> void lookUpItemsWith(Reader& reader)
    {
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadChunk]);
        // Items are counted kAtOnce at a time (one lock of the counts), then handed on.
        constexpr std::size_t kAtOnce = 64;
        std::unique_ptr<char[]> held(new char[kAtOnce * kItemCapacity]);
        const char* items[kAtOnce];
        long counts[kAtOnce];
        std::size_t holding = 0;
        m_runs.m_engine.openFeed(m_rules.issue, m_window, &m_output, m_in.options);
        auto handOn = [&] {
            (m_runs.m_occurrences.*m_rules.count)(items, holding, counts);
            const std::size_t n = std::exchange(holding, 0);
            for (std::size_t i = 0; i < n; ++i) {
                if (cancelPending()) {
                    return false;
                }
                if (m_output.failed()) {
                    m_writeFailed = true;
                    return false;
                }
                if (feedWaiting(items[i], counts[i], "Complete", m_uniqueItemCount)) {
                    m_progress.show("Complete",
                                    percentOf(m_tasks.completedCount.load(), m_uniqueItemCount));
                }
            }
            return true;
        };
        auto onItem = [&](const char* text, std::size_t length, std::uint64_t) {
            if (cancelPending()) {
                return false;
            }
            char* item = held.get() + holding * kItemCapacity;
            std::memcpy(item, text, length + 1);
            if (m_rules.normalize && !std::memchr(item, ':', length)) {
                normalizeDottedQuad(item, kItemCapacity);
            }
            items[holding++] = item;
            return holding < kAtOnce || handOn();
        };
        while (!cancelPending()) {
            const long n = readSome(m_work.get(), buffer.get(), kReadChunk);
            if (n < 0) {
                m_readFailed = true;
                break;
            }
            if (n == 0) {
                reader.finish(onItem);
                break;
            }
            if (reader.feed(buffer.get(), static_cast<std::size_t>(n), onItem)
                < static_cast<std::size_t>(n)) {
                break;
            }
        }
        // Those read before the end, or before a failed read, go out too.
        if (holding > 0 && !cancelPending()) {
            handOn();
        }
    }

    // Every slot is released, so every line is in: the output is complete and is flushed
    // and closed before the run says it is done.
    bool closeOutput()
    {
        const bool outputOk = m_output.close() && !m_writeFailed;
        m_work.close();
        if (!outputOk) {
            return cannotWrite(m_in.outputPath, m_output.error());
        }
        if (m_readFailed) {
            return cannotOpen(m_in.inputPath, 0);
        }
        return true;
    }

    const BatchRules& m_rules;
    const BatchInputs& m_in;
    const std::string& m_itemPath;
    InputFile m_input;
    Fd m_work;
    struct stat m_inputStat
    {
    };
    long long m_inputLength = 0;
    std::int64_t m_uniqueItemCount = 0;
    OutputFile m_output;
    bool m_readFailed = false;
    bool m_writeFailed = false;
    const bool m_ipv6; // a reverse batch that takes IPv6 items
};

// One probe: the range's addresses handed out one after another.
class ProbeRun : RunBase
{
public:
    ProbeRun(BatchRuns& runs, DialogHost* window, ProbeInputs& in) : RunBase(runs, window), m_in(in)
    {
    }

    void run()
    {
        m_tasks.completedCount = 0;
        if (m_runs.ipv6ForRun()) {
            Ipv6Range range;
            const Ipv6RangeVerdict verdict =
                readIpv6Range(m_in.rangeStartText, m_in.rangeEndText, range);
            if (verdict != Ipv6RangeVerdict::NotIpv6) {
                runIpv6(verdict, range);
                return;
            }
        }
        if (!rangeTextAccepted(m_in.rangeStartText) || !rangeTextAccepted(m_in.rangeEndText)) {
            m_runs.m_status.StopSpinner(m_window);
            status().ShowState(m_window, "IDLE");
            m_runs.endRun(RunOutcome::Failed);
            return;
        }
        takeRange();
        if (!openLog()) {
            return;
        }
        if (partial() && !countOwnAddresses()) {
            m_log.close(); // a cancel while counting: nothing was looked up
            endDone();
            return;
        }
        handOutAddresses();
        drain(m_divisor, kProbeDrainWaitMs);
        if (!m_log.close() || m_writeFailed) {
            cannotWriteLog();
            return;
        }
        endDone();
    }

private:
    // An IPv6 range: refused as an unreadable IPv4 text is, or walked as the IPv4 one.
    void runIpv6(Ipv6RangeVerdict verdict, const Ipv6Range& range)
    {
        if (verdict != Ipv6RangeVerdict::Ok) {
            m_runs.m_status.StopSpinner(m_window);
            status().ShowState(m_window, "IDLE");
            m_runs.endRun(RunOutcome::Failed);
            return;
        }
        formatIpv6(range.start, m_in.rangeStartText, sizeof m_in.rangeStartText);
        formatIpv6(range.end, m_in.rangeEndText, sizeof m_in.rangeEndText);
        if (m_window) {
            m_window->setText(kIdProbeStart, m_in.rangeStartText);
            m_window->setText(kIdProbeEnd, m_in.rangeEndText);
        }
        m_divisor = static_cast<std::int64_t>(range.count) + 1;
        m_runs.m_itemsInRun = static_cast<long long>(range.count);
        if (!openLog()) {
            return;
        }
        const bool filtering = partial();
        if (filtering && !countOwnIpv6Addresses(range)) {
            m_log.close(); // a cancel while counting: nothing was looked up
            endDone();
            return;
        }
        char item[kIpv6TextCapacity];
        Ipv6Address current = range.start;
        m_runs.m_engine.openFeed(&LookupEngine::issueReverseLookup, m_window, &m_log, m_in.options);
        for (std::uint64_t i = 0; i < range.count && !cancelPending(); ++i, nextIpv6(current)) {
            formatIpv6(current, item, sizeof item);
            if (filtering && !ownIpv6Address(item)) {
                continue;
            }
            if (m_log.failed()) {
                m_writeFailed = true;
                break;
            }
            showPercent();
            feedWaiting(item, 1, nullptr, m_divisor);
            showPercent();
        }
        drain(m_divisor, kProbeDrainWaitMs);
        if (!m_log.close() || m_writeFailed) {
            cannotWriteLog();
            return;
        }
        endDone();
    }

    // A write to the log failed; its errno, when it told one, is the reason.
    void cannotWriteLog()
    {
        const int err = m_log.error();
        fail(kCannotWrite, kCannotWriteCaption, err != 0 ? systemReason(err) : "", err);
    }

    // The probe's failure: the spinner stopped, the box naming the log, "IDLE", and the last
    // acts.
    void fail(const char* prefix, const char* caption, std::string reason, int error = 0)
    {
        m_runs.setFailure(m_in.outputPath, std::move(reason), error);
        m_runs.m_status.StopSpinner(m_window);
        showBox(m_window, prefix, m_in.outputPath, caption);
        status().ShowState(m_window, "IDLE");
        m_runs.endRun(RunOutcome::Failed);
    }

    // Both range texts normalised and shown in their fields, and the values they give.
    void takeRange()
    {
        normalizeDottedQuad(m_in.rangeStartText, sizeof m_in.rangeStartText);
        normalizeDottedQuad(m_in.rangeEndText, sizeof m_in.rangeEndText);
        m_startValue = rangeTextValue(m_in.rangeStartText);
        if (m_window) {
            m_window->setText(kIdProbeStart, m_in.rangeStartText);
        }
        m_endValue = rangeTextValue(m_in.rangeEndText);
        if (m_window) {
            m_window->setText(kIdProbeEnd, m_in.rangeEndText);
        }
        // The walk covers start <= address < end counting upward modulo 2^32, so it hands
        // out (end - start) mod 2^32 addresses; one more than that is the divisor, which is
        // never zero nor negative, whether the end lies below the start or the span is 2^31
        // or more.
        m_divisor = static_cast<std::int64_t>(m_endValue - m_startValue) + 1;
        m_runs.m_itemsInRun = m_divisor - 1;
    }

    // The log created with its header line, unless it names one of the program's own files.
    bool openLog()
    {
        if (!m_runs.m_form.standardOutput) {
            if (const char* reason = protectedFileReason(m_in.outputPath, nullptr, ownFiles())) {
                fail(kCannotOpen, kCannotOpenCaption, reason);
                return false;
            }
            std::string reason = outputPlaceRefusal(m_in.outputPath);
            if (!reason.empty()) {
                fail(kCannotOpen, kCannotOpenCaption, std::move(reason));
                return false;
            }
            int err = 0;
            if (resuming()
                && !readToResume(m_in.outputPath, m_in.options, FieldKind::DecimalAddress, reason,
                                 err)) {
                fail(kCannotOpen, kCannotOpenCaption, err != 0 ? systemReason(err) : reason);
                return false;
            }
        }
        if (!openOutput(m_log, m_in.outputPath)) {
            fail(kCannotOpen, kCannotOpenCaption, systemReason(errno));
            return false;
        }
        writeHeader(m_log, m_in.options);
        status().ShowElapsed(m_window, "Elapsed:", 0, kIdElapsed);
        m_progress.show("Complete", 0);
        status().ShowState(m_window, "PROBING");
        return true;
    }

    // Only some addresses of the range are this run's: another shard's, or done already.
    bool partial() const { return m_runs.m_part.shard.count > 1 || !m_done.empty(); }

    // The address (host order) is this run's to look up.
    bool ownAddress(AddressShards& shards, std::uint32_t value) const
    {
        const ShardChoice& shard = m_runs.m_part.shard;
        if (shard.count > 1 && shards.shardOf(value) != shard.index) {
            return false;
        }
        return m_done.empty() || !m_done.containsAddress(value);
    }

    // An IPv6 address, as its RFC 5952 text, is this run's to look up.
    bool ownIpv6Address(const char* text) const
    {
        const std::size_t length = std::strlen(text);
        const ShardChoice& shard = m_runs.m_part.shard;
        if (shard.count > 1 && shardOfAddress(text, length, shard.count) != shard.index) {
            return false;
        }
        return m_done.empty() || !m_done.contains(std::string_view(text, length));
    }

    // countOwnAddresses() for an IPv6 range.
    bool countOwnIpv6Addresses(const Ipv6Range& range)
    {
        char item[kIpv6TextCapacity];
        Ipv6Address current = range.start;
        std::int64_t own = 0;
        for (std::uint64_t i = 0; i < range.count; ++i, nextIpv6(current)) {
            if ((i & 0xFFFF) == 0xFFFF && cancelPending()) {
                return false;
            }
            formatIpv6(current, item, sizeof item);
            own += ownIpv6Address(item) ? 1 : 0;
        }
        m_divisor = own + 1;
        m_runs.m_itemsInRun = own;
        return true;
    }

    // The run's addresses counted before the walk, so that the percentage and the items of
    // the run are this run's: a few nanoseconds per address (bench/shards). False when a
    // cancel ended the count.
    bool countOwnAddresses()
    {
        AddressShards shards(m_runs.m_part.shard.count);
        std::int64_t own = 0;
        std::uint32_t seen = 0;
        for (std::uint32_t current = m_startValue; current != m_endValue; ++current) {
            if ((++seen & 0xFFFF) == 0 && cancelPending()) {
                return false;
            }
            own += ownAddress(shards, current) ? 1 : 0;
        }
        m_divisor = own + 1;
        m_runs.m_itemsInRun = own;
        return true;
    }

    // Each address of the range in a slot of its own, until the end, a cancel or a failed
    // write of the log.
    void handOutAddresses()
    {
        char item[100];
        const bool filtering = partial();
        AddressShards shards(m_runs.m_part.shard.count);
        m_runs.m_engine.openFeed(&LookupEngine::issueReverseLookup, m_window, &m_log, m_in.options);
        for (std::uint32_t current = m_startValue; current != m_endValue && !cancelPending();
             ++current) {
            if (filtering && !ownAddress(shards, current)) {
                continue;
            }
            if (m_log.failed()) {
                m_writeFailed = true;
                break;
            }
            showPercent();
            std::snprintf(item, sizeof item, "%u.%u.%u.%u", current >> 24, (current >> 16) & 255,
                          (current >> 8) & 255, current & 255);
            feedWaiting(item, 1, nullptr, m_divisor);
            showPercent();
        }
    }

    void showPercent()
    {
        m_progress.show("Complete", percentOf(m_tasks.completedCount.load(), m_divisor));
    }

    ProbeInputs& m_in;
    std::uint32_t m_startValue = 0;
    std::uint32_t m_endValue = 0;
    std::int64_t m_divisor = 1;
    OutputFile m_log;
    bool m_writeFailed = false;
};

BatchRuns::BatchRuns(LookupEngine& engine,
                     OccurrenceStore& occurrences,
                     LookupCache& cache,
                     const SettingsFile& settings,
                     RunControl& run,
                     StatusDisplay& status,
                     Clock& clock)
    : m_engine(engine), m_occurrences(occurrences), m_cache(cache), m_settings(settings),
      m_run(run), m_status(status), m_clock(clock)
{
}

bool BatchRuns::flushStores()
{
    if (m_countFileWritten && !m_occurrences.writeCounts()) {
        setFailure(m_occurrences.countFilePath(), {});
        profileFlushAll();
        return false;
    }
    const bool flushed = profileFlushAll();
    if (m_cache.takeWriteFailure() || !flushed) {
        setFailure(m_cache.path(), {});
        return false;
    }
    return true;
}

void BatchRuns::setFailure(std::string path, std::string reason, int error)
{
    std::lock_guard lock(m_failureMutex);
    m_failure = {std::move(path), std::move(reason), error};
}

RunFailure BatchRuns::lastFailure() const
{
    std::lock_guard lock(m_failureMutex);
    return m_failure;
}

std::optional<long long> BatchRuns::itemsInRun() const
{
    const long long n = m_itemsInRun.load();
    return n >= 0 ? std::optional<long long>(n) : std::nullopt;
}

void BatchRuns::endRun(RunOutcome outcome)
{
    // A run that got through has written its stores already (endDone); writing again costs
    // nothing then. A failure here after another failure adds nothing the user can act on.
    if (m_countFileWritten) {
        m_occurrences.writeCounts();
    }
    profileFlushAll();
    m_lastOutcome = outcome;
    m_run.running = 0;
    m_run.ready = 1;
}

void BatchRuns::runReverseBatch(DialogHost* window, const BatchInputs& inputs)
{
    BatchRun(*this, window, kReverseRules, inputs).run();
}

void BatchRuns::runForwardBatch(DialogHost* window, const BatchInputs& inputs)
{
    BatchRun(*this, window, kForwardRules, inputs).run();
}

void BatchRuns::runRangeProbe(DialogHost* window, ProbeInputs inputs)
{
    ProbeRun(*this, window, inputs).run();
}

bool BatchRuns::ipv6ForRun() const { return m_ipv6.value_or(m_settings.ipv6()); }

std::string
BatchRuns::resumeRefusal(RunKind kind, const char* path, const OutputOptions& options) const
{
    if (!m_part.resume || m_form.standardOutput) {
        return {};
    }
    const ResumeFile file =
        readResumeFile(path, options, lineEndOf(m_form, m_settings), resumeItemField(kind), nullptr,
                       m_form.jsonLines.value_or(m_settings.outputJsonl()));
    return file.result == ResumeFile::Result::Refused ? file.reason : std::string();
}

long long BatchRuns::scanPassOnly(const char* inputPath, bool names, bool ipv6)
{
    InputFile input;
    if (!input.open(inputPath)) {
        return -1;
    }
    m_occurrences.resetCounts();
    Fd work(::open(m_occurrences.itemFilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC,
                   0666));
    if (!work.isOpen()) {
        return -1;
    }
    Progress progress(m_status, nullptr);
    std::int64_t unique = 0;
    const BatchRules& rules = names ? kForwardRules : kReverseRules;
    const ScanStatus status = scanInput(progress, rules.scanRules, ipv6 && !names,
                                        Counting{m_occurrences, rules.increment}, m_run, input,
                                        work.get(), fileLength(inputPath), unique);
    return status == ScanStatus::Done && work.close() ? unique : -1;
}

Ipv6RangeVerdict readIpv6Range(const char* startText, const char* endText, Ipv6Range& out)
{
    const bool startColon = std::strchr(startText, ':') != nullptr;
    const bool endColon = std::strchr(endText, ':') != nullptr;
    if (!startColon && !endColon) {
        return Ipv6RangeVerdict::NotIpv6;
    }
    if (startColon != endColon) {
        return Ipv6RangeVerdict::MixedFamilies;
    }
    if (!parseIpv6(startText, out.start)) {
        return Ipv6RangeVerdict::StartUnread;
    }
    if (!parseIpv6(endText, out.end)) {
        return Ipv6RangeVerdict::EndUnread;
    }
    if (!(out.start < out.end)) {
        return Ipv6RangeVerdict::EndNotAbove;
    }
    if (!ipv6Difference(out.start, out.end, out.count) || out.count > kMaxIpv6ProbeAddresses) {
        out.count = 0;
        return Ipv6RangeVerdict::TooLarge;
    }
    return Ipv6RangeVerdict::Ok;
}

bool rangeTextAccepted(const char* text)
{
    return countDots(text) >= 3 && hasOnlyDigitsAndDots(text) && hasNoDoubleDot(text);
}

std::uint32_t rangeTextValue(const char* text)
{
    return groupValue(1, text) << 24 | groupValue(2, text) << 16 | groupValue(3, text) << 8
           | groupValue(4, text);
}

} // namespace tandril
