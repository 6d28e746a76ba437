// Issuing lookups into claimed slots, confirming results in the opposite direction, and
// finishing them when the name service's completion arrives on the UI thread.
//
// A slot is written without TaskTableLock by the thread that owns it: the worker until the
// request is handed to the name service, the UI thread from then on. So every path sets the
// slot's kind before it starts a request and touches the slot no more once the request has
// started. Requests use message kCompletionMessageBase + slot and the reply buffer the slot
// holds while it is claimed (one request of a slot is in flight at a time, and each reply is
// read before the next request starts); nothing is allocated per lookup.
//
// Each slot keeps the DNS outcome of its item's own request (ownOutcome, which JSON lines
// report): what the completion of that request carries, NoError for a cache answer (the cache
// keeps only what was found), NotAsked when no request was made.
//
// listOnlyFound leaves out only items whose own lookup said that no name (or address)
// exists, 11001 or 11004: a timeout, a failing or refusing server still writes its line, so a
// dead server never silently empties a report. Forward runs apply it the same way.
#include "engine/lookup_engine.h"

#include "address/address.h"
#include "address/ipv6.h"
#include "engine/result_line.h"
#include "engine/status_words.h"
#include "engine/task_table.h"
#include "nameservice/name_service.h"
#include "output/line_writer.h"
#include "output/output_options.h"
#include "stores/lookup_cache.h"
#include "window/dialog_host.h"
#include "window/run_control.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <cstring>

namespace tandril {

namespace {

// The feed holds as many items as the table has slots, within these bounds: enough that the
// worker sleeps through many completions (it refills a half-empty feed; with 32 items at 25
// in flight it woke every 16 and took a fifth of the run's context switches), few enough to
// stay small (256 items are 152 KiB, whatever the lookups in flight).
constexpr int kMinFeedItems = 256;
constexpr int kMaxFeedItems = 1024;
// The feed holds its items back while this many requests already wait in the name service
// for room in a server's window (an eighth of the lookups in flight, within these bounds,
// plus those the service takes ahead): with 10,000 allowed and a server that takes 500, the
// rest would only hold slots, buffers and cache lines. Each completion refills again, so the
// service never runs dry.
constexpr int kMinWaitingRequests = 32;
constexpr int kMaxWaitingRequests = 256;

// Scratch capacity of confirmReverseResult's cache fetch.
constexpr std::size_t kScratchAddressCapacity = 90;

void copyText(char* destination, std::size_t capacity, const char* source)
{
    const std::size_t n = strnlen(source, capacity - 1);
    std::memcpy(destination, source, n);
    destination[n] = '\0';
}

template <std::size_t N> void setText(char (&destination)[N], const char* source)
{
    copyText(destination, N, source);
}

template <std::size_t N> void setText(char (&destination)[N], StatusWord word)
{
    copyText(destination, N, statusText(word));
}

const OutputOptions& optionsOf(const LookupTask& t)
{
    static const OutputOptions kDefaults;
    return t.options ? *t.options : kDefaults;
}

bool verification(const LookupTask& t) { return optionsOf(t).verifyResultValidity != 0; }

unsigned messageOf(int slot) { return kCompletionMessageBase + static_cast<unsigned>(slot); }

// "No such name or address": the only outcomes listOnlyFound may leave out.
bool reportsNothingExists(int error) { return error == kErrHostNotFound || error == kErrNoData; }

enum class OfficialName { None, Whole, Cut };

// The official name of a reply into a name field. An empty name is no name (a PTR to the
// root). A name longer than the field is cut between escapes, never inside one.
OfficialName takeOfficialName(const unsigned char* reply, char (&destination)[kNameCapacity])
{
    const char* name = hostEntryName(reply, kTaskReplyCapacity);
    if (!name || name[0] == '\0') {
        return OfficialName::None;
    }
    // Never read past the reply buffer, even if the entry were not terminated.
    const auto* end = reinterpret_cast<const char*>(reply) + kTaskReplyCapacity;
    const std::size_t n = strnlen(name, static_cast<std::size_t>(end - name));
    return copyEscapedName(name, n, destination, kNameCapacity) ? OfficialName::Whole
                                                                : OfficialName::Cut;
}

// The slot's address becomes an IPv6 one: its canonical text and its 32 hex digits.
void takeIpv6Address(LookupTask& t, const Ipv6Address& address)
{
    t.ipv6 = true;
    t.address6 = address;
    formatIpv6(address, t.address6Text, sizeof t.address6Text);
    formatIpv6Hex(address, t.hexText, sizeof t.hexText);
    t.addressText[0] = '\0';
    t.address = 0;
}

// The text the cache and the comparisons know the slot's address by.
const char* itemAddress(const LookupTask& t) { return t.ipv6 ? t.address6Text : t.addressText; }

} // namespace

// Reverse run, kind Reverse: the item's own address-to-name reply.
void LookupEngine::reverseOwnReply(int slot, int error)
{
    LookupTask& t = m_tasks.task(slot);
    t.ownError = error;
    if (error != 0) {
        setText(t.hostName, StatusWord::NotFound);
        setText(t.reverseName, StatusWord::NotFound);
        m_tasks.raiseCompletedCount();
        if (!(optionsOf(t).listOnlyFound && reportsNothingExists(error))) {
            writeLine(slot);
        } else {
            tally(slot);
        }
        m_tasks.releaseTask(slot);
        return;
    }
    t.kind.store(LookupKind::Forward);
    const OfficialName name = takeOfficialName(t.reply, t.reverseName);
    if (name == OfficialName::None) {
        setText(t.hostName, StatusWord::NotFoundNull);
        setText(t.reverseName, StatusWord::NotFoundNull);
        setText(t.statusText, StatusWord::Failed);
        writeAndRelease(slot);
        m_tasks.raiseCompletedCount();
        return;
    }
    setText(t.hostName, t.reverseName);
    if (name == OfficialName::Cut) {
        // Not the name the server gave: never cached, never confirmed.
        setText(t.statusText, StatusWord::NameTooLong);
        writeAndRelease(slot);
        m_tasks.raiseCompletedCount();
        return;
    }
    setText(t.statusText, StatusWord::Ok);
    if (!verification(t)) {
        m_cache.storeName(itemAddress(t), t.reverseName);
        writeAndRelease(slot);
        m_tasks.raiseCompletedCount();
        return;
    }
    ConfirmingResult confirmed;
    if (t.confirmChained && readConfirmingResult(t.reply, kTaskReplyCapacity, &confirmed)
        && confirmed.asked) {
        // The name service asked for the name already, as the request below would.
        confirmAddress(slot, confirmed.error, confirmed.addressCount > 0, confirmed.firstAddress);
        return;
    }
    if (cancelPending()) {
        m_tasks.releaseTask(slot);
        m_tasks.raiseCompletedCount();
        return;
    }
    sendNextFirst();
    if (startNameRequest(slot, t.reverseName, t.ipv6) == 0) {
        setText(t.statusText, StatusWord::AsyncCallFailed);
        writeAndRelease(slot);
        m_tasks.raiseCompletedCount();
    }
}

// Reverse run, kind Forward: the confirming name-to-address reply.
void LookupEngine::reverseConfirmingReply(int slot, int error)
{
    LookupTask& t = m_tasks.task(slot);
    if (!t.ipv6) {
        std::uint32_t first = 0;
        const bool has = error == 0 && hostEntryFirstAddress(t.reply, kTaskReplyCapacity, &first);
        confirmAddress(slot, error, has, first);
        return;
    }
    setText(t.statusText, StatusWord::Failed);
    Ipv6Address first6;
    if (error != 0) {
        setText(t.statusText, StatusWord::FailedNameLookup);
    } else {
        // The first AAAA address must be the item's; "::" confirms nothing.
        char firstText[kIpv6TextCapacity];
        if (!hostEntryFirstAddress6(t.reply, kTaskReplyCapacity, &first6)) {
            setText(t.statusText, StatusWord::NullPtrReturn);
        } else if (formatIpv6(first6, firstText, sizeof firstText) > 0 && !isUnspecified(first6)
                   && std::strcmp(firstText, t.address6Text) == 0) {
            setText(t.statusText, StatusWord::Ok);
            m_cache.storeAddress6(t.hostName, t.address6Text);
        } else {
            setText(t.statusText, StatusWord::FailedFwd);
        }
    }
    m_tasks.raiseCompletedCount();
    writeAndRelease(slot);
}

void LookupEngine::confirmAddress(int slot, int error, bool hasAddress, std::uint32_t first)
{
    LookupTask& t = m_tasks.task(slot);
    if (error != 0) {
        setText(t.statusText, StatusWord::FailedNameLookup);
    } else if (!hasAddress) {
        setText(t.statusText, StatusWord::NullPtrReturn);
    } else {
        char firstText[kAddressTextCapacity];
        formatAddress(first, firstText, sizeof firstText);
        // 0.0.0.0 confirms nothing, nor does any address but the item's.
        if (first != 0 && std::strcmp(firstText, t.addressText) == 0) {
            setText(t.statusText, StatusWord::Ok);
            m_cache.storeAddress(t.hostName, t.addressText);
        } else {
            setText(t.statusText, StatusWord::FailedFwd);
        }
    }
    m_tasks.raiseCompletedCount();
    writeAndRelease(slot);
}

// Forward run, kind Forward: the item's own name-to-address reply.
void LookupEngine::forwardOwnReply(int slot, int error)
{
    LookupTask& t = m_tasks.task(slot);
    t.ownError = error;
    if (error == kErrNoData && !t.asksAaaa && m_family.load() == ForwardFamily::Any
        && !cancelPending()) {
        // No A record: the name's first AAAA record answers instead.
        t.kind.store(LookupKind::Forward);
        sendNextFirst();
        if (startAaaaRequest(slot) == 0) {
            setText(t.statusText, StatusWord::AsyncCallFailed);
            finishTask(slot);
        }
        return;
    }
    if (error != 0) {
        setText(t.statusText, StatusWord::FailedNameLookup);
        if (optionsOf(t).listOnlyFound && reportsNothingExists(error)) {
            tally(slot);
            m_tasks.releaseTask(slot);
            m_tasks.raiseCompletedCount();
            return;
        }
        finishTask(slot);
        return;
    }
    if (t.asksAaaa) {
        forwardOwnAaaaReply(slot);
        return;
    }
    std::uint32_t first = 0;
    if (!hostEntryFirstAddress(t.reply, kTaskReplyCapacity, &first)) {
        setText(t.statusText, StatusWord::NullPtrReturn);
        finishTask(slot);
        return;
    }
    formatAddress(first, t.addressText, sizeof t.addressText);
    t.address = first;
    formatAddressHex(t.address, t.hexText, sizeof t.hexText);
    if (t.address == 0) {
        finishTask(slot);
        return;
    }
    setText(t.statusText, StatusWord::Ok);
    m_cache.storeAddress(t.hostName, t.addressText);
    if (verification(t)) {
        confirmForwardResult(slot);
        return;
    }
    finishTask(slot);
}

// Forward run: the name's first AAAA address, as forwardOwnReply takes its first A address.
void LookupEngine::forwardOwnAaaaReply(int slot)
{
    LookupTask& t = m_tasks.task(slot);
    Ipv6Address first;
    if (!hostEntryFirstAddress6(t.reply, kTaskReplyCapacity, &first)) {
        setText(t.statusText, StatusWord::NullPtrReturn);
        finishTask(slot);
        return;
    }
    takeIpv6Address(t, first);
    if (isUnspecified(first)) {
        finishTask(slot);
        return;
    }
    setText(t.statusText, StatusWord::Ok);
    m_cache.storeAddress6(t.hostName, t.address6Text);
    if (verification(t)) {
        confirmForwardResult(slot);
        return;
    }
    finishTask(slot);
}

// Forward run, kind Reverse: the confirming address-to-name reply.
void LookupEngine::forwardConfirmingReply(int slot, int error)
{
    LookupTask& t = m_tasks.task(slot);
    if (error != 0) {
        setText(t.reverseName, StatusWord::NotFound);
        std::snprintf(t.statusText, sizeof t.statusText, "%s%ld", statusText(StatusWord::FailedRev),
                      static_cast<long>(error));
        finishTask(slot);
        return;
    }
    const OfficialName name = takeOfficialName(t.reply, t.reverseName);
    if (name == OfficialName::None) {
        setText(t.reverseName, StatusWord::NotFoundNull);
        setText(t.statusText, StatusWord::Failed);
        finishTask(slot);
        return;
    }
    if (name == OfficialName::Cut) {
        setText(t.statusText, StatusWord::NameTooLong);
        finishTask(slot);
        return;
    }
    setText(t.statusText, StatusWord::Ok);
    m_cache.storeName(itemAddress(t), t.reverseName);
    if (std::strcmp(t.hostName, t.reverseName) != 0) {
        setText(t.statusText, StatusWord::RevFailedMatch);
    }
    finishTask(slot);
}

void LookupEngine::issueReverseLookup(DialogHost* window,
                                      int slot,
                                      const char* addressText,
                                      OutputFile* outputFile,
                                      const OutputOptions& options,
                                      long count)
{
    if (!m_tasks.validSlot(slot)) {
        return;
    }
    LookupTask& t = m_tasks.task(slot);
    setUp(t, window, outputFile, options, count, LookupKind::Reverse);
    const char* text = addressText ? addressText : "";
    setText(t.addressText, text);

    // An IPv6 item (only texts with a colon can be one) is looked up by its canonical text;
    // one that does not read as an address is settled as a malformed IPv4 text is.
    Ipv6Address address6;
    if (std::strchr(text, ':') && parseIpv6(text, address6) && !isUnspecified(address6)) {
        takeIpv6Address(t, address6);
    } else {
        // A dotted text of 20 characters or more (leading zeros) does not fit addressText:
        // it is settled like any malformed item, with the text cut to the field.
        const bool fits = strnlen(text, kAddressTextCapacity) < kAddressTextCapacity;
        if (!fits || !isDottedQuadText(t.addressText)) {
            setText(t.hostName, StatusWord::WrongFormat);
            setText(t.reverseName, StatusWord::WrongFormat);
            writeAndRelease(slot);
            return;
        }
        t.address = parseAddress(t.addressText);
        formatAddressHex(t.address, t.hexText, sizeof t.hexText);
        if (t.address == kAddressNone) {
            setText(t.hostName, StatusWord::BadFormat);
            setText(t.reverseName, StatusWord::BadFormat);
            writeAndRelease(slot);
            return;
        }
    }
    if (m_cache.fetchName(itemAddress(t), t.hostName, sizeof t.hostName)) {
        setText(t.reverseName, t.hostName);
        finishFromCache(slot, &LookupEngine::confirmReverseResult);
        return;
    }
    if (cancelPending()) {
        m_tasks.releaseTask(slot);
        return;
    }
    if (startOwnAddressRequest(slot) == 0) {
        setText(t.hostName, StatusWord::AsyncCallFailed);
        setText(t.statusText, StatusWord::AsyncCallFailed);
        writeAndRelease(slot);
    }
}

void LookupEngine::finishFromCache(int slot, void (LookupEngine::*confirm)(int))
{
    LookupTask& t = m_tasks.task(slot);
    t.fromCache = true;
    t.ownOutcome = ReplyOutcome::NoError; // the cache keeps only answers that were found
    if (verification(t)) {
        (this->*confirm)(slot);
        return;
    }
    setText(t.statusText, StatusWord::Ok);
    m_tasks.raiseCompletedCount();
    writeAndRelease(slot);
}

void LookupEngine::issueForwardLookup(DialogHost* window,
                                      int slot,
                                      const char* hostName,
                                      OutputFile* outputFile,
                                      const OutputOptions& options,
                                      long count)
{
    if (!m_tasks.validSlot(slot)) {
        return;
    }
    LookupTask& t = m_tasks.task(slot);
    setUp(t, window, outputFile, options, count, LookupKind::Forward);
    setText(t.hostName, hostName ? hostName : "");
    setText(t.addressText, "0.0.0.0");
    std::memset(t.reverseOrderName, 0, sizeof t.reverseOrderName);
    std::memset(t.reverseName, 0, sizeof t.reverseName);

    if (!hasNoDoubleDot(t.hostName)) {
        setText(t.statusText, StatusWord::WrongFormat);
        writeAndRelease(slot);
        return;
    }
    const ForwardFamily family = m_family.load();
    if (family == ForwardFamily::Ipv6) {
        // Only the name's cached AAAA answer answers an IPv6 run.
        char cached[kIpv6TextCapacity];
        Ipv6Address address6;
        if (m_cache.fetchAddress6(t.hostName, cached, sizeof cached)
            && parseIpv6(cached, address6)) {
            takeIpv6Address(t, address6);
            finishFromCache(slot, &LookupEngine::confirmForwardResult);
            return;
        }
        if (cancelPending()) {
            m_tasks.releaseTask(slot);
            return;
        }
        if (startAaaaRequest(slot) == 0) {
            setText(t.statusText, StatusWord::AsyncCallFailed);
            writeAndRelease(slot);
        }
        return;
    }
    // Any: a cached A answer; without one the name service is asked (A, then AAAA), since an
    // IPv6 entry alone does not say that the name has no A record.
    if (m_cache.fetchAddress(t.hostName, t.addressText, sizeof t.addressText)) {
        t.address = parseAddress(t.addressText);
        formatAddressHex(t.address, t.hexText, sizeof t.hexText);
        finishFromCache(slot, &LookupEngine::confirmForwardResult);
        return;
    }
    if (cancelPending()) {
        m_tasks.releaseTask(slot);
        return;
    }
    if (startNameRequest(slot, t.hostName, false) == 0) {
        setText(t.statusText, StatusWord::AsyncCallFailed);
        writeAndRelease(slot);
    }
}

void LookupEngine::confirmReverseResult(int slot)
{
    if (!m_tasks.validSlot(slot)) {
        return;
    }
    LookupTask& t = m_tasks.task(slot);
    char scratch[kScratchAddressCapacity] = {};
    const bool cached = t.ipv6 ? m_cache.fetchAddress6(t.hostName, scratch, sizeof scratch)
                               : m_cache.fetchAddress(t.hostName, scratch, sizeof scratch);
    if (cached && std::strcmp(scratch, "unknown") != 0 && std::strcmp(scratch, "0.0.0.0") != 0) {
        setText(t.statusText, std::strcmp(scratch, itemAddress(t)) == 0
                                  ? StatusWord::Ok
                                  : StatusWord::IPaddrMismatch);
        finishTask(slot);
        return;
    }
    if (cancelPending()) {
        m_tasks.releaseTask(slot);
        m_tasks.raiseCompletedCount();
        return;
    }
    t.kind.store(LookupKind::Forward);
    sendNextFirst();
    if (startNameRequest(slot, t.reverseName, t.ipv6) == 0) {
        setText(t.statusText, StatusWord::FwdAsyncCallFailed);
        finishTask(slot);
    }
}

void LookupEngine::confirmForwardResult(int slot)
{
    if (!m_tasks.validSlot(slot)) {
        return;
    }
    LookupTask& t = m_tasks.task(slot);
    if (m_cache.fetchName(itemAddress(t), t.reverseName, sizeof t.reverseName)) {
        setText(t.statusText, std::strcmp(t.hostName, t.reverseName) == 0
                                  ? StatusWord::Ok
                                  : StatusWord::RevFailedMatch);
        finishTask(slot);
        return;
    }
    if (cancelPending()) {
        m_tasks.releaseTask(slot);
        return;
    }
    t.kind.store(LookupKind::Reverse);
    sendNextFirst();
    if (startAddressRequest(slot) == 0) {
        setText(t.reverseName, StatusWord::AsyncCallFailed);
        setText(t.statusText, StatusWord::AsyncCallFailed);
        finishTask(slot);
    }
}

void LookupEngine::finishTask(int slot)
{
    writeLine(slot);
    m_tasks.releaseTask(slot);
    m_tasks.raiseCompletedCount();
}

const LookupEngine::CompletionRoute LookupEngine::kReverseRun = {
    LookupKind::Reverse, &LookupEngine::reverseOwnReply, &LookupEngine::reverseConfirmingReply};
const LookupEngine::CompletionRoute LookupEngine::kForwardRun = {
    LookupKind::Forward, &LookupEngine::forwardOwnReply, &LookupEngine::forwardConfirmingReply};

void LookupEngine::handleReverseRunCompletion(int slot, std::uintptr_t requestHandle, long lParam)
{
    complete(kReverseRun, slot, requestHandle, lParam);
}

void LookupEngine::handleForwardRunCompletion(int slot, std::uintptr_t requestHandle, long lParam)
{
    complete(kForwardRun, slot, requestHandle, lParam);
}

// Both directions: a handle of 0 or a slot outside the table is reported and touches no slot;
// a slot waiting for the item's own reply or for the confirming one gets its step; any other
// slot (a Free one, a strange kind) is only released.
void LookupEngine::complete(const CompletionRoute& route,
                            int slot,
                            std::uintptr_t requestHandle,
                            long lParam)
{
    if (requestHandle == 0) {
        errorBox("Got NULL Task handle");
        return;
    }
    if (!m_tasks.validSlot(slot)) {
        char text[64];
        std::snprintf(text, sizeof text, "Async routine got invalid task handle: %08lx",
                      static_cast<unsigned long>(requestHandle));
        errorBox(text);
        return;
    }
    const int error = completionError(lParam);
    const LookupKind kind = m_tasks.task(slot).kind.load();
    // A request a cancel withdrew leaves its item out: its slot is only released.
    const bool answered = error != kErrWithdrawn;
    if (answered && kind == route.ownKind) {
        m_tasks.task(slot).ownOutcome = completionOutcome(lParam);
        (this->*route.ownReply)(slot, error);
    } else if (answered && (kind == LookupKind::Reverse || kind == LookupKind::Forward)) {
        (this->*route.confirmingReply)(slot, error);
    } else {
        m_tasks.releaseTask(slot);
    }
    // The slot this completion freed takes the next waiting item here, on this thread.
    pumpFeed();
}

void LookupEngine::openFeed(IssueStep issue,
                            DialogHost* window,
                            OutputFile* outputFile,
                            const OutputOptions& options)
{
    auto feed = m_feed.lock();
    const int capacity = std::clamp(m_tasks.size(), kMinFeedItems, kMaxFeedItems);
    if (feed->capacity != capacity) {
        feed->items = std::make_unique<FeedItem[]>(static_cast<std::size_t>(capacity));
        feed->capacity = capacity;
    }
    const int ahead = m_tasks.size() - m_lookupsInFlight;
    feed->waitingLimit =
        std::clamp(m_lookupsInFlight / 8, kMinWaitingRequests, kMaxWaitingRequests) + ahead;
    feed->open = true;
    feed->issue = issue;
    feed->window = window;
    feed->outputFile = outputFile;
    feed->options = &options;
    feed->head = 0;
    feed->count = 0;
}

bool LookupEngine::feedItem(const char* text, long count)
{
    auto feed = m_feed.lock();
    if (!feed->open || feed->count == feed->capacity) {
        return false;
    }
    FeedItem& item =
        feed->items[static_cast<std::size_t>((feed->head + feed->count) % feed->capacity)];
    copyText(item.text, sizeof item.text, text ? text : "");
    item.count = count;
    ++feed->count;
    return true;
}

void LookupEngine::waitForFeedRoom(std::chrono::milliseconds bound)
{
    auto feed = m_feed.lock();
    ++feed->waiters;
    feed.waitFor(m_feedRoom, bound,
                 [&] { return !feed->open || feed->count <= feed->capacity / 2; });
    --feed->waiters;
}

int LookupEngine::feedLength() { return m_feed.lock()->count; }

void LookupEngine::pumpFeed()
{
    bool batchOpen = false;
    for (;;) {
        FeedItem item;
        IssueStep issue = nullptr;
        DialogHost* window = nullptr;
        OutputFile* outputFile = nullptr;
        const OutputOptions* options = nullptr;
        int slot = -1;
        bool wake = false;
        {
            auto feed = m_feed.lock();
            if (!feed->open || feed->count == 0) {
                break;
            }
            if (cancelPending() || (feed->outputFile && feed->outputFile->failed())) {
                // Never issued: the run stops as it would have before reading them.
                feed->count = 0;
                feed->head = 0;
                wake = feed->waiters > 0;
            } else {
                if (m_names && m_names->requestsWaiting() >= feed->waitingLimit) {
                    break;
                }
                // Claimed under the feed's lock: a worker that queues an item after this
                // look then finds the slot free itself.
                slot = m_tasks.claimTask();
                if (slot < 0) {
                    break;
                }
                const FeedItem& front = feed->items[static_cast<std::size_t>(feed->head)];
                std::memcpy(item.text, front.text, strnlen(front.text, sizeof item.text - 1) + 1);
                item.count = front.count;
                feed->head = (feed->head + 1) % feed->capacity;
                --feed->count;
                wake = feed->waiters > 0 && feed->count <= feed->capacity / 2;
                issue = feed->issue;
                window = feed->window;
                outputFile = feed->outputFile;
                options = feed->options;
            }
        }
        if (wake) {
            m_feedRoom.notify_all();
        }
        if (slot < 0) {
            break;
        }
        if (!batchOpen) {
            beginIssueBatch();
            batchOpen = true;
        }
        (this->*issue)(window, slot, item.text, outputFile, *options, item.count);
    }
    if (batchOpen) {
        endIssueBatch();
    }
}

void LookupEngine::sendNextFirst()
{
    if (m_names) {
        m_names->sendNextFirst();
    }
}

void LookupEngine::withdrawWaiting()
{
    if (m_names) {
        m_names->withdrawWaiting();
    }
}

void LookupEngine::closeFeed()
{
    {
        auto feed = m_feed.lock();
        feed->open = false;
        feed->count = 0;
        feed->head = 0;
    }
    m_feedRoom.notify_all();
}

LookupEngine::LookupEngine(LookupCache& cache,
                           NameService* names,
                           const RunControl& run,
                           WindowSystem* windows,
                           int slotCount)
    : m_cache(cache), m_names(names), m_run(run), m_windows(windows), m_tasks(slotCount),
      m_lookupsInFlight(m_tasks.size())
{
}

bool LookupEngine::cancelPending() const { return m_run.cancelRequested.load() != 0; }

void LookupEngine::errorBox(const char* text)
{
    if (m_windows) {
        m_windows->messageBox(text, "ERROR", BoxIcon::Error);
    }
}

bool LookupEngine::prepareRun(int lookupsInFlight)
{
    const int inFlight = std::clamp(lookupsInFlight, kMinLookupsInFlight, kMaxLookupsInFlight);
    const int ahead =
        m_names ? std::clamp(m_names->requestsAhead(inFlight), 0, kMaxRequestsAhead) : 0;
    if (!m_tasks.resize(inFlight + ahead)) {
        return false;
    }
    m_lookupsInFlight = inFlight;
    if (m_names) {
        m_names->setLookupsInFlight(inFlight);
    }
    return true;
}

void LookupEngine::beginIssueBatch()
{
    if (m_names) {
        m_names->beginBatch();
    }
}

void LookupEngine::endIssueBatch()
{
    if (m_names) {
        m_names->endBatch();
    }
}

std::uintptr_t LookupEngine::startAddressRequest(int slot)
{
    LookupTask& t = m_tasks.task(slot);
    if (!m_names || !t.window || !t.reply) {
        return 0;
    }
    if (t.ipv6) {
        return m_names->asyncGetHostByAddr6(t.window, messageOf(slot), t.address6, t.reply,
                                            kTaskReplyCapacity);
    }
    return m_names->asyncGetHostByAddr(t.window, messageOf(slot), t.address, t.reply,
                                       kTaskReplyCapacity);
}

std::uintptr_t LookupEngine::startOwnAddressRequest(int slot)
{
    LookupTask& t = m_tasks.task(slot);
    if (m_names && t.window && t.reply && !t.ipv6 && verification(t)) {
        const std::uintptr_t handle = m_names->asyncGetHostByAddrConfirmed(
            t.window, messageOf(slot), t.address, t.reply, kTaskReplyCapacity, kNameCapacity);
        if (handle != 0) {
            t.confirmChained = true;
            return handle;
        }
    }
    return startAddressRequest(slot);
}

std::uintptr_t LookupEngine::startNameRequest(int slot, const char* name, bool aaaa)
{
    LookupTask& t = m_tasks.task(slot);
    if (!m_names || !t.window || !t.reply) {
        return 0;
    }
    if (aaaa) {
        return m_names->asyncGetHostByName6(t.window, messageOf(slot), name, t.reply,
                                            kTaskReplyCapacity);
    }
    return m_names->asyncGetHostByName(t.window, messageOf(slot), name, t.reply,
                                       kTaskReplyCapacity);
}

std::uintptr_t LookupEngine::startAaaaRequest(int slot)
{
    LookupTask& t = m_tasks.task(slot);
    t.asksAaaa = true;
    takeIpv6Address(t, Ipv6Address{});
    return startNameRequest(slot, t.hostName, true);
}

void LookupEngine::setUp(LookupTask& t,
                         DialogHost* window,
                         OutputFile* outputFile,
                         const OutputOptions& options,
                         long count,
                         LookupKind kind)
{
    const auto digits = std::to_chars(t.countText, t.countText + sizeof t.countText - 1, count);
    if (digits.ec == std::errc{}) {
        *digits.ptr = '\0';
    } else {
        std::snprintf(t.countText, sizeof t.countText, "%ld", count); // cut as it always was
    }
    t.options = &options;
    t.window = window;
    t.outputFile = outputFile;
    t.kind.store(kind);
    setText(t.hexText, "00000000");
}

void LookupEngine::writeLine(int slot)
{
    tally(slot);
    writeResultLine(m_tasks.task(slot), m_tasks.completedCount.load());
}

void LookupEngine::tally(int slot)
{
    const LookupTask& t = m_tasks.task(slot);
    m_outcomes.addItem(classifyOutcome({t.statusText, t.hostName, t.reverseName, t.ownError}),
                       t.fromCache);
}

void LookupEngine::writeAndRelease(int slot)
{
    writeLine(slot);
    m_tasks.releaseTask(slot);
}

} // namespace tandril
