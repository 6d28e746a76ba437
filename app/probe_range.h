// The walk of a probe: how many addresses a range covers and whether it would pass
// 255.255.255.255, read from the range texts exactly as the probe reads its two fields.
#pragma once

#include <cstdint>
#include <string>

namespace tandril {

struct ProbeWalk
{
    std::uint32_t start = 0; // host order, as read
    std::uint32_t end = 0;   // the first address not probed
    std::uint64_t count = 0; // addresses the walk hands out
    // Counting on from start, the walk would go past 255.255.255.255 to 0.0.0.0 before it
    // meets end: end lies below start (an end of 0.0.0.0 stops right after 255.255.255.255).
    bool wraps = false;
};

// The walk from start up to end (excluded), counting on modulo 2^32 as the probe does.
ProbeWalk probeWalkOf(std::uint32_t start, std::uint32_t end);

// Why the probe refuses a range text ("" when it takes it): the texts of the slash form's
// range options and of the window's fields. option names the field in the message.
std::string rangeTextRefusal(const char* option, const std::string& text);

// The walk of two range texts that rangeTextRefusal accepts, read as the probe reads them:
// normalised ("010" is octal), then each group clamped into 0..255 (127.0.0.300 is read as
// 127.0.0.255).
ProbeWalk probeWalkOfTexts(const std::string& startText, const std::string& endText);

// The refusal of a wrapping walk, naming both texts as written, what each was read as when
// that differs, and the number of addresses the walk would take:
// "tandril: the probe from 127.0.0.20 to 127.0.0.0 would pass 255.255.255.255 and walk
// 4294967276 addresses; the end (itself not probed) must lie above the start".
std::string
wrapRefusal(const std::string& startText, const std::string& endText, const ProbeWalk& walk);

// Why the probe refuses an IPv6 range ("" when it takes it, or when neither text holds a
// colon): two texts of different families, a text that is no IPv6 address, an end not above
// the start, or more than kMaxIpv6ProbeAddresses addresses. startName and endName name the
// two texts ("START", "/probestartaddr"); the message has no "tandril: " in front.
std::string ipv6RangeRefusal(const char* startName,
                             const char* endName,
                             const std::string& startText,
                             const std::string& endText);

// a.b.c.d of a host-order address.
std::string dottedText(std::uint32_t address);

} // namespace tandril
