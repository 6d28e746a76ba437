// Issuing lookups into claimed slots, confirming results in the opposite direction, and
// finishing them when the name service's completion arrives on the UI thread.
//
// A slot is written without TaskTableLock by the thread that owns it: the worker until the
// request is handed to the name service, the UI thread from then on. So every path sets the
// slot's kind before it starts a request and touches the slot no more once the request has
// started. Requests use message kCompletionMessageBase + slot and the slot's own reply
// buffers; nothing is allocated per lookup.
//
// listOnlyFound leaves out only items whose own lookup said that no name (or address)
// exists, 11001 or 11004: a timeout, a failing or refusing server still writes its line, so a
// dead server never silently empties a report. Forward runs apply it the same way.
#include "engine/lookup_engine.h"

#include "address/address.h"
#include "engine/result_line.h"
#include "engine/task_table.h"
#include "nameservice/name_service.h"
#include "output/line_writer.h"
#include "output/output_options.h"
#include "stores/lookup_cache.h"
#include "window/dialog_host.h"
#include "window/run_control.h"

#include <cstdio>
#include <cstring>

namespace tandril {

namespace {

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

const OutputOptions& optionsOf(const LookupTask& t)
{
    static const OutputOptions defaults;
    return t.optionSet >= 0 && t.optionSet < 3 ? outputOptionSets[t.optionSet] : defaults;
}

bool verification(const LookupTask& t) { return optionsOf(t).verifyResultValidity != 0; }

bool cancelPending() { return runControl().cancelRequested.load() != 0; }

unsigned messageOf(int slot) { return kCompletionMessageBase + static_cast<unsigned>(slot); }

// "No such name or address": the only outcomes listOnlyFound may leave out.
bool reportsNothingExists(int error) { return error == kErrHostNotFound || error == kErrNoData; }

bool validSlot(int slot) { return slot >= 0 && slot < taskSlotCount; }

std::uintptr_t startAddressRequest(int slot)
{
    LookupTask& t = task(slot);
    NameService* service = nameService();
    if (!service || !t.window) {
        return 0;
    }
    return service->asyncGetHostByAddr(t.window, messageOf(slot), t.address, t.addressReply,
                                       kReplyBufferLength);
}

std::uintptr_t startNameRequest(int slot, const char* name)
{
    LookupTask& t = task(slot);
    NameService* service = nameService();
    if (!service || !t.window) {
        return 0;
    }
    return service->asyncGetHostByName(t.window, messageOf(slot), name, t.nameReply,
                                       kReplyBufferLength);
}

enum class OfficialName { None, Whole, Cut };

// The official name of a reply into a name field. An empty name is no name (a PTR to the
// root). A name longer than the field is cut between escapes, never inside one.
OfficialName takeOfficialName(const unsigned char* reply, char (&destination)[kNameCapacity])
{
    const char* name = hostEntryName(reply, kReplyBufferLength);
    if (!name || name[0] == '\0') {
        return OfficialName::None;
    }
    // Never read past the reply buffer, even if the entry were not terminated.
    const auto* end = reinterpret_cast<const char*>(reply) + kReplyBufferSize;
    const std::size_t n = strnlen(name, static_cast<std::size_t>(end - name));
    return copyEscapedName(name, n, destination, kNameCapacity) ? OfficialName::Whole
                                                                : OfficialName::Cut;
}

void setUp(LookupTask& t,
           DialogHost* window,
           OutputFile* outputFile,
           int optionSet,
           long count,
           LookupKind kind)
{
    std::snprintf(t.countText, sizeof t.countText, "%ld", count);
    t.fieldTexts[0] = t.hexText;
    t.fieldTexts[1] = t.addressText;
    t.fieldTexts[2] = t.hostName;
    t.fieldTexts[3] = t.reverseOrderName;
    t.fieldTexts[4] = t.reverseName;
    t.fieldTexts[5] = t.statusText;
    t.fieldTexts[6] = t.countText;
    t.optionSet = optionSet;
    t.window = window;
    t.outputFile = outputFile;
    t.kind.store(kind);
    setText(t.hexText, "00000000");
}

void writeAndRelease(int slot)
{
    writeResultLine(slot);
    releaseTask(slot);
}

void invalidSlotBox(std::uintptr_t requestHandle)
{
    char text[64];
    std::snprintf(text, sizeof text, "Async routine got invalid task handle: %08lx",
                  static_cast<unsigned long>(requestHandle));
    if (WindowSystem* system = windowSystem()) {
        system->messageBox(text, "ERROR", BoxIcon::Error);
    }
}

// Reverse run, kind Reverse: the item's own address-to-name reply.
void reverseOwnReply(int slot, int error)
{
    LookupTask& t = task(slot);
    if (error != 0) {
        setText(t.hostName, "NotFound");
        setText(t.reverseName, "NotFound");
        raiseCompletedCount();
        if (!(optionsOf(t).listOnlyFound && reportsNothingExists(error))) {
            writeResultLine(slot);
        }
        releaseTask(slot);
        return;
    }
    t.kind.store(Forward);
    const OfficialName name = takeOfficialName(t.addressReply, t.reverseName);
    if (name == OfficialName::None) {
        setText(t.hostName, "NotFoundNull");
        setText(t.reverseName, "NotFoundNull");
        setText(t.statusText, "Failed");
        writeAndRelease(slot);
        raiseCompletedCount();
        return;
    }
    setText(t.hostName, t.reverseName);
    if (name == OfficialName::Cut) {
        // Not the name the server gave: never cached, never confirmed.
        setText(t.statusText, "NameTooLong");
        writeAndRelease(slot);
        raiseCompletedCount();
        return;
    }
    setText(t.statusText, "OK");
    if (!verification(t)) {
        storeName(t.addressText, t.reverseName);
        writeAndRelease(slot);
        raiseCompletedCount();
        return;
    }
    if (cancelPending()) {
        releaseTask(slot);
        raiseCompletedCount();
        return;
    }
    if (startNameRequest(slot, t.reverseName) == 0) {
        setText(t.statusText, "AsyncCallFailed");
        writeAndRelease(slot);
        raiseCompletedCount();
    }
}

// Reverse run, kind Forward: the confirming name-to-address reply.
void reverseConfirmingReply(int slot, int error)
{
    LookupTask& t = task(slot);
    setText(t.statusText, "Failed");
    std::uint32_t first = 0;
    if (error != 0) {
        setText(t.statusText, "FailedNameLookup");
    } else if (!hostEntryFirstAddress(t.nameReply, kReplyBufferLength, &first)) {
        setText(t.statusText, "NullPtrReturn");
    } else {
        char firstText[kAddressTextCapacity];
        formatAddress(first, firstText, sizeof firstText);
        if (parseAddress(firstText) == 0) {
            setText(t.statusText, "FailedFwd");
        } else if (std::strcmp(firstText, t.addressText) == 0) {
            setText(t.statusText, "OK");
            storeAddress(t.hostName, t.addressText);
        } else {
            setText(t.statusText, "FailedFwd");
        }
    }
    raiseCompletedCount();
    writeAndRelease(slot);
}

// Forward run, kind Forward: the item's own name-to-address reply.
void forwardOwnReply(int slot, int error)
{
    LookupTask& t = task(slot);
    if (error != 0) {
        setText(t.statusText, "FailedNameLookup");
        if (optionsOf(t).listOnlyFound && reportsNothingExists(error)) {
            releaseTask(slot);
            raiseCompletedCount();
            return;
        }
        finishTask(slot);
        return;
    }
    std::uint32_t first = 0;
    if (!hostEntryFirstAddress(t.nameReply, kReplyBufferLength, &first)) {
        setText(t.statusText, "NullPtrReturn");
        finishTask(slot);
        return;
    }
    formatAddress(first, t.addressText, sizeof t.addressText);
    t.address = parseAddress(t.addressText);
    formatAddressHex(t.address, t.hexText, sizeof t.hexText);
    if (t.address == 0) {
        finishTask(slot);
        return;
    }
    setText(t.statusText, "OK");
    storeAddress(t.hostName, t.addressText);
    if (verification(t)) {
        confirmForwardResult(slot);
        return;
    }
    finishTask(slot);
}

// Forward run, kind Reverse: the confirming address-to-name reply.
void forwardConfirmingReply(int slot, int error)
{
    LookupTask& t = task(slot);
    if (error != 0) {
        setText(t.reverseName, "NotFound");
        std::snprintf(t.statusText, sizeof t.statusText, "FailedRev%ld", static_cast<long>(error));
        finishTask(slot);
        return;
    }
    const OfficialName name = takeOfficialName(t.addressReply, t.reverseName);
    if (name == OfficialName::None) {
        setText(t.reverseName, "NotFoundNull");
        setText(t.statusText, "Failed");
        finishTask(slot);
        return;
    }
    if (name == OfficialName::Cut) {
        setText(t.statusText, "NameTooLong");
        finishTask(slot);
        return;
    }
    setText(t.statusText, "OK");
    storeName(t.addressText, t.reverseName);
    if (std::strcmp(t.hostName, t.reverseName) != 0) {
        setText(t.statusText, "RevFailedMatch");
    }
    finishTask(slot);
}

} // namespace

void issueReverseLookup(DialogHost* window,
                        int slot,
                        const char* addressText,
                        OutputFile* outputFile,
                        int optionSet,
                        long count)
{
    if (!validSlot(slot)) {
        return;
    }
    LookupTask& t = task(slot);
    setUp(t, window, outputFile, optionSet, count, Reverse);
    const char* text = addressText ? addressText : "";
    setText(t.addressText, text);

    // A dotted text of 20 characters or more (leading zeros) does not fit addressText: it is
    // settled like any malformed item, with the text cut to the field.
    const bool fits = strnlen(text, kAddressTextCapacity) < kAddressTextCapacity;
    if (!fits || !isDottedQuadText(t.addressText)) {
        setText(t.hostName, "WrongFormat");
        setText(t.reverseName, "WrongFormat");
        writeAndRelease(slot);
        return;
    }
    t.address = parseAddress(t.addressText);
    formatAddressHex(t.address, t.hexText, sizeof t.hexText);
    if (t.address == kAddressNone) {
        setText(t.hostName, "BadFormat");
        setText(t.reverseName, "BadFormat");
        writeAndRelease(slot);
        return;
    }
    if (fetchName(t.addressText, t.hostName, sizeof t.hostName)) {
        setText(t.reverseName, t.hostName);
        if (verification(t)) {
            confirmReverseResult(slot);
            return;
        }
        setText(t.statusText, "OK");
        raiseCompletedCount();
        writeAndRelease(slot);
        return;
    }
    if (cancelPending()) {
        releaseTask(slot);
        return;
    }
    if (startAddressRequest(slot) == 0) {
        setText(t.hostName, "AsyncCallFailed");
        setText(t.statusText, "AsyncCallFailed");
        writeAndRelease(slot);
    }
}

void issueForwardLookup(DialogHost* window,
                        int slot,
                        const char* hostName,
                        OutputFile* outputFile,
                        int optionSet,
                        long count)
{
    if (!validSlot(slot)) {
        return;
    }
    LookupTask& t = task(slot);
    setUp(t, window, outputFile, optionSet, count, Forward);
    setText(t.hostName, hostName ? hostName : "");
    setText(t.addressText, "0.0.0.0");
    std::memset(t.reverseOrderName, 0, sizeof t.reverseOrderName);
    std::memset(t.reverseName, 0, sizeof t.reverseName);
    std::memset(t.addressReply, 0, sizeof t.addressReply);
    std::memset(t.nameReply, 0, sizeof t.nameReply);

    if (!hasNoDoubleDot(t.hostName)) {
        setText(t.statusText, "WrongFormat");
        writeAndRelease(slot);
        return;
    }
    if (fetchAddress(t.hostName, t.addressText, sizeof t.addressText)) {
        t.address = parseAddress(t.addressText);
        formatAddressHex(t.address, t.hexText, sizeof t.hexText);
        if (verification(t)) {
            confirmForwardResult(slot);
            return;
        }
        setText(t.statusText, "OK");
        raiseCompletedCount();
        writeAndRelease(slot);
        return;
    }
    if (cancelPending()) {
        releaseTask(slot);
        return;
    }
    if (startNameRequest(slot, t.hostName) == 0) {
        setText(t.statusText, "AsyncCallFailed");
        writeAndRelease(slot);
    }
}

void confirmReverseResult(int slot)
{
    if (!validSlot(slot)) {
        return;
    }
    LookupTask& t = task(slot);
    char scratch[kScratchAddressCapacity] = {};
    if (fetchAddress(t.hostName, scratch, sizeof scratch) && std::strcmp(scratch, "unknown") != 0
        && std::strcmp(scratch, "0.0.0.0") != 0) {
        setText(t.statusText, std::strcmp(scratch, t.addressText) == 0 ? "OK" : "IPaddrMismatch");
        finishTask(slot);
        return;
    }
    if (cancelPending()) {
        releaseTask(slot);
        raiseCompletedCount();
        return;
    }
    t.kind.store(Forward);
    if (startNameRequest(slot, t.reverseName) == 0) {
        setText(t.statusText, "FwdAsyncCallFailed");
        finishTask(slot);
    }
}

void confirmForwardResult(int slot)
{
    if (!validSlot(slot)) {
        return;
    }
    LookupTask& t = task(slot);
    if (fetchName(t.addressText, t.reverseName, sizeof t.reverseName)) {
        setText(t.statusText,
                std::strcmp(t.hostName, t.reverseName) == 0 ? "OK" : "RevFailedMatch");
        finishTask(slot);
        return;
    }
    if (cancelPending()) {
        releaseTask(slot);
        return;
    }
    t.kind.store(Reverse);
    if (startAddressRequest(slot) == 0) {
        setText(t.reverseName, "AsyncCallFailed");
        setText(t.statusText, "AsyncCallFailed");
        finishTask(slot);
    }
}

void finishTask(int slot)
{
    writeResultLine(slot);
    releaseTask(slot);
    raiseCompletedCount();
}

void handleReverseRunCompletion(int slot, std::uintptr_t requestHandle, long lParam)
{
    if (requestHandle == 0) {
        return;
    }
    if (!validSlot(slot)) {
        invalidSlotBox(requestHandle);
        return;
    }
    const int error = completionError(lParam);
    switch (task(slot).kind.load()) {
    case Reverse:
        reverseOwnReply(slot, error);
        break;
    case Forward:
        reverseConfirmingReply(slot, error);
        break;
    default:
        releaseTask(slot);
        break;
    }
}

void handleForwardRunCompletion(int slot, std::uintptr_t requestHandle, long lParam)
{
    if (requestHandle == 0) {
        if (WindowSystem* system = windowSystem()) {
            system->messageBox("Got NULL Task handle", "ERROR", BoxIcon::Error);
        }
        return;
    }
    if (!validSlot(slot)) {
        invalidSlotBox(requestHandle);
        return;
    }
    const int error = completionError(lParam);
    switch (task(slot).kind.load()) {
    case Forward:
        forwardOwnReply(slot, error);
        break;
    case Reverse:
        forwardConfirmingReply(slot, error);
        break;
    default:
        releaseTask(slot);
        break;
    }
}

} // namespace tandril
