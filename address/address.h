// Dotted-quad address texts: tests, normalisation, fixed width and hex form.
// Every operation works in place on NUL-terminated byte strings and allocates nothing.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tandril {

// Number of '.' characters.
int countDots(const char* text);
// Every character is a digit or '.'; true for the empty text.
bool hasOnlyDigitsAndDots(const char* text);
// No '.' is directly followed by another '.'.
bool hasNoDoubleDot(const char* text);
// First and last characters are digits; false for the empty text.
bool startsAndEndsWithDigit(const char* text);
// Four non-empty digit groups separated by single dots.
bool isDottedQuadText(const char* text);

// Rewrites the four groups as plain decimal ("%i" reading: a leading 0 means octal).
// Leaves the text unchanged when capacity < 16, when the shape tests fail, when fewer than
// four integers can be read, or when a group overflows 32 bits. Never writes past capacity.
void normalizeDottedQuad(char* text, std::size_t capacity);
// The same reading of a text of any length, the result built in out (at most 44 characters
// and the NUL, so out needs no more room than that whatever the text's length). False, out
// untouched, where normalizeDottedQuad would leave the text as it is.
bool normalizedDottedQuad(const char* text, char* out, std::size_t outCapacity);

// Pads a dotted text with blanks to exactly 15 characters (cuts a longer one).
// No-op when capacity < 16 or the shape tests of normalizeDottedQuad fail.
void padAddressText(char* text, std::size_t capacity);

// Eight lowercase hex digits of the host-order value; out must hold at least 9 bytes.
void formatAddressHex(std::uint32_t networkOrderAddress, char* out, std::size_t capacity);

// inet_addr with its classic meaning: INADDR_NONE (all ones) when refused.
std::uint32_t parseAddress(const char* text);
// inet_ntoa into a caller buffer (at least 16 bytes).
void formatAddress(std::uint32_t networkOrderAddress, char* out, std::size_t capacity);

inline constexpr std::uint32_t kAddressNone = 0xffffffffu;

} // namespace tandril
