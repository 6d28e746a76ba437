// The section name of an address in the cache and the count file: its normalised form.
#pragma once

#include <cstddef>

namespace tandril {

// Room for an address key: the normal form of any text, however long (a text that does not
// normalise is its own key).
inline constexpr std::size_t kAddressKeyCapacity = 64;

// True when normalizeDottedQuad would give the text back unchanged because it already is
// four plain decimal groups ("0" or up to nine digits without a leading zero).
bool isCanonicalDottedQuad(const char* text);

// The key of an address text: the text after normalizeDottedQuad, built in out (capacity
// kAddressKeyCapacity); the text itself when it is canonical or does not normalise. A text
// with a colon that reads as an IPv6 address is keyed by its RFC 5952 text instead.
const char* addressKey(const char* text, char* out);

} // namespace tandril
