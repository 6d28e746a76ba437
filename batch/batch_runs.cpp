// The reverse and forward batches (one run procedure, two rule sets) and the range probe.
//
// A batch makes two passes: the scan counts every candidate item of the input and lists each
// distinct one in the item work file; the lookup pass reads that file back and hands each
// item with its count to the lookup engine, at most kTaskSlotCount at a time. The probe hands
// out generated addresses instead. All three report through the status display and end with
// running = 0, then ready = 1.
//
// Tuning, in milliseconds of the injectable clock:
//   kSlotWaitMs 440     a worker that finds every slot in use waits this long at most; a
//                       release ends the wait at once
//   kDrainWaitMs 220    the batches' drain waits this long for the next completion
//   kProbeDrainWaitMs 440
//   kDonePauseMs 1200   the pause after "DONE - Checked:" before the files are closed
// kSlotSpinUs 200: microseconds a worker watches the slots before it sleeps in the slot wait.
// Input and the item file are read in kReadChunk (64 KiB) blocks, so a cancel is noticed
// within one item or one block.
#include "batch/batch_runs.h"

#include "address/address.h"
#include "batch/item_scan.h"
#include "engine/lookup_engine.h"
#include "engine/task_table.h"
#include "output/line_writer.h"
#include "stores/lookup_cache.h"
#include "stores/occurrence_store.h"
#include "stores/profile.h"
#include "stores/settings.h"
#include "window/clock.h"
#include "window/control_ids.h"
#include "window/dialog_host.h"
#include "window/run_control.h"
#include "window/status_display.h"

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace tandril {

namespace {

constexpr int kSlotWaitMs = 440;
constexpr int kSlotSpinUs = 200;
constexpr int kDrainWaitMs = 220;
constexpr int kProbeDrainWaitMs = 440;
constexpr int kDonePauseMs = 1200;
constexpr std::size_t kReadChunk = 64 * 1024;
constexpr std::size_t kWriteChunk = 64 * 1024;

std::atomic<RunOutcome> gLastOutcome{RunOutcome::None};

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
    explicit Progress(DialogHost* window) : m_window(window) {}
    void show(const char* label, int percent)
    {
        if (m_label && std::strcmp(m_label, label) == 0 && m_percent == percent) {
            return;
        }
        m_label = label;
        m_percent = percent;
        if (m_window) {
            ShowProgress(m_window, label, percent, kIdPercent);
        }
    }

private:
    DialogHost* m_window;
    const char* m_label = nullptr;
    int m_percent = -1;
};

bool cancelPending() { return runControl().cancelRequested.load() != 0; }

void showCanceling(DialogHost* window)
{
    char text[32];
    std::snprintf(text, sizeof text, "CANCELING: %d", countTasksInUse());
    ShowState(window, text);
}

void showBox(DialogHost* window, const char* prefix, const char* path, const char* caption)
{
    if (!window) {
        return;
    }
    std::string text = std::string(prefix) + path;
    window->messageBox(text.c_str(), caption, BoxIcon::Warning);
}

// The batches' report: "IDLE", the spinner stopped, then the box.
void reportBatchFailure(DialogHost* window,
                        const char* prefix,
                        const char* path,
                        const char* caption)
{
    ShowState(window, "IDLE");
    StopSpinner(window);
    showBox(window, prefix, path, caption);
}

constexpr const char* kCannotOpen = "Cannot open file: ";
constexpr const char* kCannotOpenCaption = "Can't open";
constexpr const char* kCannotWrite = "Cannot write file: ";
constexpr const char* kCannotWriteCaption = "Can't write";

// The last acts of every run.
void endRun(RunOutcome outcome)
{
    profileFlushAll();
    gLastOutcome = outcome;
    runControl().running = 0;
    runControl().ready = 1;
}

bool sameFile(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// True when writing path would destroy the run's input or one of the program's own files
// (work files, cache, settings). Compared by device and inode when the file exists, by the
// resolved path when it does not exist yet.
bool namesProtectedFile(const char* path, const struct stat* input)
{
    struct stat target
    {
    };
    const bool exists = ::stat(path, &target) == 0;
    if (exists && input && sameFile(target, *input)) {
        return true;
    }
    const std::string* own[] = {&countFilePath(), &itemFilePath(), &cacheFilePath(),
                                &settingsFilePath()};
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
                return true;
            }
        } else if (!resolved.empty()) {
            std::error_code ec2;
            auto theirs =
                std::filesystem::weakly_canonical(std::filesystem::absolute(*p, ec2), ec2);
            if (!ec2 && theirs == resolved) {
                return true;
            }
        }
    }
    return false;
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
        for (auto& b : m_storage) {
            b = std::make_unique<ItemBatch>();
            m_free.push_back(b.get());
        }
    }
    // Reader: a batch to fill, nullptr once the counter stopped.
    ItemBatch* takeFree()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_stopped || !m_free.empty(); });
        if (m_stopped) {
            return nullptr;
        }
        ItemBatch* b = m_free.back();
        m_free.pop_back();
        b->count = 0;
        b->used = 0;
        return b;
    }
    void publish(ItemBatch* b)
    {
        {
            std::lock_guard lock(m_mutex);
            m_filled.push_back(b);
        }
        m_changed.notify_all();
    }
    // Reader: no more batches; status tells why.
    void finish(ScanStatus status)
    {
        {
            std::lock_guard lock(m_mutex);
            m_finished = true;
            m_status = status;
        }
        m_changed.notify_all();
    }
    // Counter: the next filled batch, nullptr at the end (readStatus() then says why).
    ItemBatch* takeFilled()
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return m_finished || !m_filled.empty(); });
        if (m_filled.empty()) {
            return nullptr;
        }
        ItemBatch* b = m_filled.front();
        m_filled.erase(m_filled.begin());
        return b;
    }
    void giveBack(ItemBatch* b)
    {
        {
            std::lock_guard lock(m_mutex);
            m_free.push_back(b);
        }
        m_changed.notify_all();
    }
    // Counter: stop the reader (a cancel).
    void stop()
    {
        {
            std::lock_guard lock(m_mutex);
            m_stopped = true;
        }
        m_changed.notify_all();
    }
    bool stopped()
    {
        std::lock_guard lock(m_mutex);
        return m_stopped;
    }
    ScanStatus readStatus()
    {
        std::lock_guard lock(m_mutex);
        return m_status;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::unique_ptr<ItemBatch> m_storage[kBatches];
    std::vector<ItemBatch*> m_free;
    std::vector<ItemBatch*> m_filled;
    bool m_finished = false;
    bool m_stopped = false;
    ScanStatus m_status = ScanStatus::Done;
};

// The reading half of the scan: blocks of the input through the scanner, accepted items in
// batches to the counter. It stops at the end of the input, at a read error, or when the
// counter stops it (checked at every block).
void readItems(BatchQueue& queue, ItemRules scanRules, int inputFd)
{
    std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadChunk]);
    ItemScanner scanner(scanRules);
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
    while (batch && !queue.stopped() && !cancelPending()) {
        const long n = readSome(inputFd, buffer.get(), kReadChunk);
        if (n < 0) {
            status = ScanStatus::ReadFailed;
            break;
        }
        if (n == 0) {
            scanner.finish(onItem);
            break;
        }
        scanner.feed(buffer.get(), static_cast<std::size_t>(n), onItem);
    }
    if (batch) {
        queue.publish(batch);
    }
    queue.finish(status);
}

// The scan: counts every accepted item of the input and lists each distinct one in the item
// file. Reading and picking out items runs on a thread of its own, so that it overlaps the
// counting; the counting (and with it everything the run shows) stays on the worker, item
// by item in input order. A cancel stops it before the item in hand is counted.
ScanStatus scanInput(Progress& progress,
                     ItemRules scanRules,
                     long (*increment)(const char*),
                     int inputFd,
                     int workFd,
                     long long inputLength,
                     std::int64_t& uniqueItemCount)
{
    BatchQueue queue;
    std::thread reader([&queue, scanRules, inputFd] { readItems(queue, scanRules, inputFd); });
    ItemFileWriter items(workFd);
    bool canceled = false;
    while (ItemBatch* batch = queue.takeFilled()) {
        for (std::size_t i = 0; i < batch->count && !canceled; ++i) {
            if (cancelPending()) {
                canceled = true;
                break;
            }
            const std::uint64_t charsRead = batch->charactersRead[i];
            if (inputLength > 0 && charsRead % 5 == 0) {
                progress.show("Scanned", scanPercent(charsRead, inputLength));
            }
            const char* item = batch->text + batch->offset[i];
            if (increment(item) == 1) {
                items.add(item, batch->length[i]);
                ++uniqueItemCount;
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
    long (*increment)(const char*);
    long (*count)(const char*);
    bool normalize;
    void (*issue)(DialogHost*, int, const char*, OutputFile*, int, long);
    int optionSet;
};

const BatchRules kReverseRules = {
    ItemRules::Address,  ItemRules::Address, &incrementAddressCount, &addressCount, true,
    &issueReverseLookup, RunReverseBatch};
const BatchRules kForwardRules = {
    ItemRules::NameScan, ItemRules::NameWorkFile, &incrementNameCount, &nameCount, false,
    &issueForwardLookup, RunForwardBatch};

// Completions arrive in bursts (answers to requests sent together), and the UI thread frees
// their slots one after another within microseconds. Watching the slots for a moment before
// going to sleep lets the worker take each as it comes free without paying a sleep and a
// wake-up per item, which on a busy or virtualised host costs more than the item itself.
bool slotFreedSoon()
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::microseconds(kSlotSpinUs);
    do {
        for (int i = 0; i < kTaskSlotCount; ++i) {
            if (task(i).kind.load(std::memory_order_relaxed) == Free) {
                return true;
            }
        }
        std::this_thread::yield();
    } while (std::chrono::steady_clock::now() < until);
    return false;
}

// Waits for a slot while all are in use, refreshing the percentage at each attempt.
// -1 when a cancel ended the wait.
int claimWaiting(Progress& progress, const char* label, std::int64_t divisor)
{
    int slot = claimTask();
    while (slot == -1 && !cancelPending()) {
        if (label) {
            progress.show(label, percentOf(completedCount.load(), divisor));
        }
        if (!slotFreedSoon()) {
            waitForFreeSlot(clock().waitBound(kSlotWaitMs));
        }
        slot = claimTask();
    }
    return slot;
}

// Waits until every slot is released, showing progress and the cancel count.
void drain(DialogHost* window, Progress& progress, std::int64_t divisor, int waitMs)
{
    std::int32_t last = completedCount.load();
    if (cancelPending()) {
        showCanceling(window);
    }
    while (countTasksInUse() > 0) {
        const std::int32_t now = completedCount.load();
        if (now != last) {
            progress.show("Complete", percentOf(now, divisor));
            last = now;
        } else {
            waitForCompletion(last, clock().waitBound(waitMs));
        }
        if (cancelPending()) {
            showCanceling(window);
        }
    }
}

void runBatch(DialogHost* window, const BatchRules& rules)
{
    profileBeginOperation();
    cacheBeginOperation();
    RunControl& rc = runControl();
    const char* inputPath = rc.inputPath;
    const char* outputPath = rc.outputPath;
    Progress progress(window);

    // Steps 1-2: measure and open the input. A directory is refused here: it opens, but
    // cannot be read.
    std::int64_t uniqueItemCount = 0;
    const long long inputLength = fileLength(inputPath);
    Fd input(::open(inputPath, O_RDONLY | O_CLOEXEC));
    struct stat inputStat
    {
    };
    if (!input.isOpen() || ::fstat(input.get(), &inputStat) != 0 || S_ISDIR(inputStat.st_mode)) {
        reportBatchFailure(window, kCannotOpen, inputPath, kCannotOpenCaption);
        endRun(RunOutcome::Failed);
        return;
    }

    // Steps 3-4.
    resetCounts();
    const std::string& itemPath = itemFilePath();
    Fd work(::open(itemPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!work.isOpen()) {
        input.close();
        reportBatchFailure(window, kCannotOpen, inputPath, kCannotOpenCaption);
        endRun(RunOutcome::Failed);
        return;
    }

    // Step 5: the scan.
    ShowState(window, "SCANNING");
    progress.show("Scanned", 0);
    ShowElapsed(window, "Elapsed:", 0, kIdElapsed);
    const ScanStatus scanned = scanInput(progress, rules.scanRules, rules.increment, input.get(),
                                         work.get(), inputLength, uniqueItemCount);
    // Step 6.
    const bool closed = work.close();
    input.close();
    if (scanned == ScanStatus::ReadFailed) {
        reportBatchFailure(window, kCannotOpen, inputPath, kCannotOpenCaption);
        endRun(RunOutcome::Failed);
        return;
    }
    if (scanned == ScanStatus::WriteFailed || !closed) {
        reportBatchFailure(window, kCannotWrite, itemPath.c_str(), kCannotWriteCaption);
        endRun(RunOutcome::Failed);
        return;
    }

    // Steps 7-9.
    work.reset(::open(itemPath.c_str(), O_RDONLY | O_CLOEXEC));
    ShowState(window, "RUNNING");
    completedCount = 0;
    progress.show("Complete", 0);
    if (!work.isOpen()) {
        reportBatchFailure(window, kCannotOpen, inputPath, kCannotOpenCaption);
        endRun(RunOutcome::Failed);
        return;
    }

    // Steps 10-11. The output must not be the input or one of the program's own files:
    // checked before anything is truncated.
    OutputFile output;
    if (namesProtectedFile(outputPath, &inputStat) || !output.open(outputPath)) {
        reportBatchFailure(window, kCannotOpen, outputPath, kCannotOpenCaption);
        work.close();
        endRun(RunOutcome::Failed);
        return;
    }
    writeHeaderLine(&output, outputOptionSets[rules.optionSet]);

    // Step 12: the lookup pass.
    bool readFailed = false;
    bool writeFailed = false;
    {
        std::unique_ptr<unsigned char[]> buffer(new unsigned char[kReadChunk]);
        ItemScanner reader(rules.workFileRules);
        char item[kItemCapacity];
        auto onItem = [&](const char* text, std::size_t length, std::uint64_t) {
            if (cancelPending()) {
                return false;
            }
            if (output.failed()) {
                writeFailed = true;
                return false;
            }
            std::memcpy(item, text, length + 1);
            if (rules.normalize) {
                normalizeDottedQuad(item, sizeof item);
            }
            const long count = rules.count(item);
            const int slot = claimWaiting(progress, "Complete", uniqueItemCount);
            if (slot >= 0) {
                if (!cancelPending()) {
                    rules.issue(window, slot, item, &output, rules.optionSet, count);
                    progress.show("Complete", percentOf(completedCount.load(), uniqueItemCount));
                } else {
                    releaseTask(slot);
                }
            }
            return true;
        };
        for (;;) {
            if (cancelPending()) {
                break;
            }
            const long n = readSome(work.get(), buffer.get(), kReadChunk);
            if (n < 0) {
                readFailed = true;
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
    }

    // Steps 13-14.
    drain(window, progress, uniqueItemCount + 1, kDrainWaitMs);

    // Every slot is released, so every line is in: the output is complete and is flushed
    // and closed before the run says it is done.
    const bool outputOk = output.close() && !writeFailed;
    work.close();
    if (!outputOk) {
        reportBatchFailure(window, kCannotWrite, outputPath, kCannotWriteCaption);
        endRun(RunOutcome::Failed);
        return;
    }
    if (readFailed) {
        reportBatchFailure(window, kCannotOpen, inputPath, kCannotOpenCaption);
        endRun(RunOutcome::Failed);
        return;
    }

    // Steps 15-17.
    progress.show("Complete", 100);
    ShowState(window, "DONE - Checked:");
    StopSpinner(window);
    clock().sleepMs(kDonePauseMs);
    endRun(RunOutcome::Done);
}

// Group n (1..4) read as decimal digits after the (n-1)-th dot, clamped into 0..255.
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

bool rangeTextAccepted(const char* text)
{
    return countDots(text) >= 3 && hasOnlyDigitsAndDots(text) && hasNoDoubleDot(text);
}

std::uint32_t rangeTextValue(const char* text)
{
    return groupValue(1, text) << 24 | groupValue(2, text) << 16 | groupValue(3, text) << 8
           | groupValue(4, text);
}

void runReverseBatch(DialogHost* window) { runBatch(window, kReverseRules); }

void runForwardBatch(DialogHost* window) { runBatch(window, kForwardRules); }

void runRangeProbe(DialogHost* window)
{
    profileBeginOperation();
    cacheBeginOperation();
    RunControl& rc = runControl();
    Progress progress(window);

    completedCount = 0;
    if (!rangeTextAccepted(rc.rangeStartText) || !rangeTextAccepted(rc.rangeEndText)) {
        StopSpinner(window);
        ShowState(window, "IDLE");
        endRun(RunOutcome::Failed);
        return;
    }
    normalizeDottedQuad(rc.rangeStartText, sizeof rc.rangeStartText);
    normalizeDottedQuad(rc.rangeEndText, sizeof rc.rangeEndText);
    const std::uint32_t startValue = rangeTextValue(rc.rangeStartText);
    if (window) {
        window->setText(kIdProbeStart, rc.rangeStartText);
    }
    const std::uint32_t endValue = rangeTextValue(rc.rangeEndText);
    if (window) {
        window->setText(kIdProbeEnd, rc.rangeEndText);
    }
    // The walk covers start <= address < end counting upward modulo 2^32, so it hands out
    // (end - start) mod 2^32 addresses; one more than that is the divisor, which is never
    // zero nor negative, whether the end lies below the start or the span is 2^31 or more.
    const std::int64_t divisor = static_cast<std::int64_t>(endValue - startValue) + 1;

    OutputFile log;
    if (namesProtectedFile(rc.outputPath, nullptr) || !log.open(rc.outputPath)) {
        StopSpinner(window);
        showBox(window, kCannotOpen, rc.outputPath, kCannotOpenCaption);
        ShowState(window, "IDLE");
        endRun(RunOutcome::Failed);
        return;
    }
    writeHeaderLine(&log, outputOptionSets[RunProbe]);
    ShowElapsed(window, "Elapsed:", 0, kIdElapsed);
    progress.show("Complete", 0);
    ShowState(window, "PROBING");

    bool writeFailed = false;
    char item[100];
    for (std::uint32_t current = startValue; current != endValue && !cancelPending(); ++current) {
        if (log.failed()) {
            writeFailed = true;
            break;
        }
        progress.show("Complete", percentOf(completedCount.load(), divisor));
        std::snprintf(item, sizeof item, "%u.%u.%u.%u", current >> 24, (current >> 16) & 255,
                      (current >> 8) & 255, current & 255);
        const int slot = claimWaiting(progress, nullptr, divisor);
        progress.show("Complete", percentOf(completedCount.load(), divisor));
        if (slot >= 0) {
            if (!cancelPending()) {
                issueReverseLookup(window, slot, item, &log, RunProbe, 1);
            } else {
                releaseTask(slot);
            }
        }
        progress.show("Complete", percentOf(completedCount.load(), divisor));
    }

    drain(window, progress, divisor, kProbeDrainWaitMs);

    if (!log.close() || writeFailed) {
        StopSpinner(window);
        showBox(window, kCannotWrite, rc.outputPath, kCannotWriteCaption);
        ShowState(window, "IDLE");
        endRun(RunOutcome::Failed);
        return;
    }
    progress.show("Complete", 100);
    ShowState(window, "DONE - Checked:");
    StopSpinner(window);
    clock().sleepMs(kDonePauseMs);
    endRun(RunOutcome::Done);
}

long long scanPassOnly(const char* inputPath, bool names)
{
    Fd input(::open(inputPath, O_RDONLY | O_CLOEXEC));
    if (!input.isOpen()) {
        return -1;
    }
    resetCounts();
    Fd work(::open(itemFilePath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    if (!work.isOpen()) {
        return -1;
    }
    Progress progress(nullptr);
    std::int64_t unique = 0;
    const ScanStatus status = scanInput(progress, names ? ItemRules::NameScan : ItemRules::Address,
                                        names ? &incrementNameCount : &incrementAddressCount,
                                        input.get(), work.get(), fileLength(inputPath), unique);
    return status == ScanStatus::Done && work.close() ? unique : -1;
}

RunOutcome lastRunOutcome() { return gLastOutcome.load(); }

void resetLastRunOutcome() { gLastOutcome = RunOutcome::None; }

} // namespace tandril
