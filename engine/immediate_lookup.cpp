// The immediate lookups of one address (button 512) or one name (button 511) on a worker
// thread of their own, and the local host's display, all with the name service's blocking
// calls and outside the task table.
#include "engine/immediate_lookup.h"

#include "address/address.h"
#include "engine/status_words.h"
#include "nameservice/name_service.h"
#include "window/control_ids.h"
#include "window/dialog_host.h"
#include "window/run_control.h"
#include "window/status_display.h"

#include <cstring>
#include <unistd.h>

namespace tandril {

namespace {

constexpr std::size_t kResultCapacity = 600;
constexpr std::size_t kLocalNameCapacity = 600;
constexpr std::size_t kDottedCapacity = 20; // inet_ntoa's text and its terminator fit

void copyText(char* destination, std::size_t capacity, const char* source)
{
    if (capacity == 0) {
        return;
    }
    const std::size_t n = strnlen(source, capacity - 1);
    std::memcpy(destination, source, n);
    destination[n] = '\0';
}

} // namespace

ImmediateLookups::ImmediateLookups(NameService* names, RunControl& run, StatusDisplay& status)
    : m_names(names), m_run(run), m_status(status)
{
}

// Running cleared and ready set as the very last acts, so that a start which joins this
// thread never waits for one of its updates.
void ImmediateLookups::end(DialogHost* window)
{
    m_status.ShowState(window, "DONE");
    m_status.ShowProgress(window, "Complete", 100, kIdPercent);
    m_status.StopSpinner(window);
    m_run.running = 0;
    m_run.ready = 1;
}

bool ImmediateLookups::lookupAddressNow(DialogHost* window,
                                        const char* address,
                                        char* result,
                                        std::size_t capacity) const
{
    if (!window || !address || !result || capacity == 0) {
        return false;
    }
    if (!isDottedQuadText(address)) {
        copyText(result, capacity, statusText(StatusWord::WrongFormat));
        return false;
    }
    const std::uint32_t value = parseAddress(address);
    if (value == kAddressNone) {
        copyText(result, capacity, statusText(StatusWord::BadFormat));
        return false;
    }
    if (m_names && m_names->getHostByAddr(value, result, capacity)) {
        return true;
    }
    copyText(result, capacity, statusText(StatusWord::NotFound));
    return false;
}

bool ImmediateLookups::lookupNameNow(DialogHost* window,
                                     const char* name,
                                     char* result,
                                     std::size_t capacity) const
{
    if (!window || !name || !result || capacity == 0) {
        return false;
    }
    std::uint32_t value = 0;
    if (m_names && m_names->getHostByName(name, &value)) {
        char dotted[kDottedCapacity];
        formatAddress(value, dotted, sizeof dotted);
        copyText(result, capacity, dotted);
    } else {
        copyText(result, capacity, statusText(StatusWord::Unknown));
    }
    return true;
}

void ImmediateLookups::singleAddressWorker(DialogHost* window, LookupText text)
{
    window->setText(kIdAddressResult, " ");
    normalizeDottedQuad(text.data(), text.size());
    char result[kResultCapacity] = {};
    lookupAddressNow(window, text.data(), result, sizeof result);
    window->setText(kIdAddressResult, result);
    end(window);
}

void ImmediateLookups::singleNameWorker(DialogHost* window, const LookupText& text)
{
    window->setText(kIdNameResult, " ");
    char result[kResultCapacity] = {};
    lookupNameNow(window, text.data(), result, sizeof result);
    window->setText(kIdNameResult, result);
    end(window);
}

void ImmediateLookups::showLocalHost(DialogHost* window) const
{
    if (!window) {
        return;
    }
    char localName[kLocalNameCapacity] = {};
    if (gethostname(localName, sizeof localName - 1) != 0) {
        return;
    }
    localName[sizeof localName - 1] = '\0';
    window->setText(kIdLastHostName, localName);
    m_status.ShowState(window, "Local Host");

    char address[kResultCapacity] = {};
    lookupNameNow(window, localName, address, sizeof address);
    window->setText(kIdLastAddress, address);
    window->setText(kIdAddressInput, address);
    window->setText(kIdNameResult, address);
    window->setText(kIdAddressResult, localName);
    window->setText(kIdNameInput, localName);

    normalizeDottedQuad(address, sizeof address);
    // The probe range of the local network: the address without its last group, then ".1"
    // and ".255" (".1" and ".255" when the name did not resolve: "Unknown" has no dot).
    char* lastDot = std::strrchr(address, '.');
    const std::size_t keep = lastDot ? static_cast<std::size_t>(lastDot - address) : 0;
    char range[kResultCapacity + 4];
    std::memcpy(range, address, keep);
    std::memcpy(range + keep, ".1", 3);
    window->setText(kIdProbeStart, range);
    std::memcpy(range + keep + 1, "255", 4);
    window->setText(kIdProbeEnd, range);
}

} // namespace tandril
