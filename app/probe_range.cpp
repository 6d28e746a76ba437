// Probe ranges: acceptance, reading and the wrap rule, kept beside the probe's own reading
// (batch/batch_runs.h) so that a refusal speaks of the addresses the probe would walk.
#include "app/probe_range.h"

#include "address/address.h"
#include "app/arguments.h"
#include "batch/batch_runs.h"
#include "window/run_control.h"

#include <algorithm>
#include <cstring>

namespace tandril {

namespace {

// A field holds at most kRangeTextCapacity - 1 characters; the probe reads no more.
std::uint32_t readAsTheProbeDoes(const std::string& text)
{
    char field[kRangeTextCapacity] = {};
    // Taking one less than the field's size leaves room for the terminating NUL, so a longer text
    // is cut rather than overrunning the field.
    const std::size_t length = std::min(text.size(), sizeof field - 1);
    std::memcpy(field, text.data(), length);
    field[length] = '\0';
    // Normalising must come before the value is taken, the order ProbeRun::takeRange keeps;
    // otherwise a group with a leading zero would be read here as decimal.
    normalizeDottedQuad(field, sizeof field);
    return rangeTextValue(field);
}

std::string withReading(const std::string& text, std::uint32_t value)
{
    const std::string read = dottedText(value);
    return read == text ? text : text + " (read as " + read + ")";
}

} // namespace

std::string dottedText(std::uint32_t address)
{
    return std::to_string(address >> 24) + "." + std::to_string((address >> 16) & 255) + "."
           + std::to_string((address >> 8) & 255) + "." + std::to_string(address & 255);
}

ProbeWalk probeWalkOf(std::uint32_t start, std::uint32_t end)
{
    ProbeWalk walk;
    walk.start = start;
    walk.end = end;
    walk.count = static_cast<std::uint32_t>(end - start);
    walk.wraps = end < start && end != 0;
    return walk;
}

// The checks run from the most specific to the most general, and the first that fails gives the
// message.
std::string rangeTextRefusal(const char* option, const std::string& text)
{
    const std::string head = std::string("tandril: ") + option + ": '" + shownText(text) + "' ";
    if (text.empty()) {
        return std::string("tandril: ") + option + ": the address is empty";
    }
    const std::size_t other = text.find_first_not_of("0123456789.");
    if (other != std::string::npos) {
        if (text[other] == '/') {
            return head
                   + "is a CIDR block; give the first address and the end address, or "
                     "run tandril probe CIDR";
        }
        return head + "is not an address: only digits and dots are taken";
    }
    // rangeTextAccepted turns down a double dot as well, so this test has to come first for the
    // message to name the real cause.
    if (text.find("..") != std::string::npos) {
        return head + "is not an address: two dots with no digits between them";
    }
    if (!rangeTextAccepted(text.c_str())) {
        return head + "is not an address: it needs four groups a.b.c.d";
    }
    // The probe would read such a group as 255: a typo, never a range anyone meant.
    std::size_t run = 0;
    // The digits since the last dot are counted, not their value: "0300" is refused at its fourth
    // digit, while "300" passes and is clamped to 255 when read.
    for (const char c : text) {
        run = c == '.' ? 0 : run + 1;
        if (run > 3) {
            return head + "is not an address: a group has more than three digits";
        }
    }
    return {};
}

std::string ipv6RangeRefusal(const char* startName,
                             const char* endName,
                             const std::string& startText,
                             const std::string& endText)
{
    Ipv6Range range;
    const auto quoted = [](const std::string& text) { return "'" + shownText(text) + "'"; };
    const std::string both = std::string(startName) + " " + quoted(startText) + " and " + endName
                             + " " + quoted(endText);
    // The verdict comes from the function ProbeRun itself calls, so this refusal and the probe
    // agree. The range it fills in is not used here.
    switch (readIpv6Range(startText.c_str(), endText.c_str(), range)) {
    // An empty result therefore does not prove the range is IPv6: two texts without a colon also
    // end here and still need rangeTextRefusal.
    case Ipv6RangeVerdict::NotIpv6:
    case Ipv6RangeVerdict::Ok:
        return {};
    case Ipv6RangeVerdict::MixedFamilies:
        return both + " are not of one family: both IPv4 or both IPv6";
    case Ipv6RangeVerdict::StartUnread:
        return std::string(startName) + " " + quoted(startText) + " is not an IPv6 address";
    case Ipv6RangeVerdict::EndUnread:
        return std::string(endName) + " " + quoted(endText) + " is not an IPv6 address";
    case Ipv6RangeVerdict::EndNotAbove:
        return both + ": the end (itself not probed) must lie above the start";
    case Ipv6RangeVerdict::TooLarge:
        return both + " hold more than " + std::to_string(kMaxIpv6ProbeAddresses)
               + " addresses, the most one probe walks";
    }
    return {};
}

ProbeWalk probeWalkOfTexts(const std::string& startText, const std::string& endText)
{
    return probeWalkOf(readAsTheProbeDoes(startText), readAsTheProbeDoes(endText));
}

// Does not look at walk.wraps; the caller tests that first and passes the walk made from these
// same two texts.
std::string
wrapRefusal(const std::string& startText, const std::string& endText, const ProbeWalk& walk)
{
    return "tandril: the probe from " + withReading(startText, walk.start) + " to "
           + withReading(endText, walk.end) + " would pass 255.255.255.255 and walk "
           + std::to_string(walk.count)
           + " addresses; the end (itself not probed) must lie above the start";
}

} // namespace tandril
