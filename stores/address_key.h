// The section name of an address in the cache and the count file: its normalised form.
#pragma once

#include <cstddef>

namespace tandril {

// Room for an address key; a longer text is used as it stands (it is no address).
inline constexpr std::size_t kAddressKeyCapacity = 256;

// True when normalizeDottedQuad would give the text back unchanged because it already is
// four plain decimal groups ("0" or up to nine digits without a leading zero).
bool isCanonicalDottedQuad(const char* text);

// The key of an address text: the text after normalizeDottedQuad, built in out (capacity
// kAddressKeyCapacity); the text itself when it is canonical or too long.
const char* addressKey(const char* text, char* out);

} // namespace tandril
