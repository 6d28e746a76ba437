// Dotted-quad address texts. The reading of groups follows the "%i" conversion (a leading 0
// means octal) without calling sscanf, so every shape the tests admit has a defined result.
#include "address/address.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cstring>

namespace tandril {

namespace {

bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool hasDottedShape(const char* text)
{
    return countDots(text) == 3 && hasOnlyDigitsAndDots(text) && hasNoDoubleDot(text);
}

// Reads one integer the way "%i" does on a text of digits: "0" followed by octal digits is
// octal, anything else decimal. Stops at the first digit the base does not allow. Returns the
// number of characters used (0 when none), or -1 when the value does not fit a signed 32-bit int.
int readGroup(const char* p, long long& value)
{
    int base = 10;
    int i = 0;
    if (p[0] == '0') {
        base = 8;
    }
    value = 0;
    while (isDigit(p[i]) && (p[i] - '0') < base) {
        value = value * base + (p[i] - '0');
        if (value > 0x7fffffffLL) {
            return -1;
        }
        ++i;
    }
    return i;
}

} // namespace

int countDots(const char* text)
{
    int n = 0;
    for (; *text; ++text) {
        n += *text == '.';
    }
    return n;
}

bool hasOnlyDigitsAndDots(const char* text)
{
    for (; *text; ++text) {
        if (!isDigit(*text) && *text != '.') {
            return false;
        }
    }
    return true;
}

bool hasNoDoubleDot(const char* text)
{
    for (; *text; ++text) {
        if (text[0] == '.' && text[1] == '.') {
            return false;
        }
    }
    return true;
}

bool startsAndEndsWithDigit(const char* text)
{
    const std::size_t n = std::strlen(text);
    return n > 0 && isDigit(text[0]) && isDigit(text[n - 1]);
}

bool isDottedQuadText(const char* text)
{
    // One pass (a batch asks this of every item): four non-empty digit groups, single dots.
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        if (!isDigit(*p)) {
            return false;
        }
        while (isDigit(*p)) {
            ++p;
        }
        if (*p != (group < 3 ? '.' : '\0')) {
            return false;
        }
        ++p;
    }
    return true;
}

bool normalizedDottedQuad(const char* text, char* out, std::size_t outCapacity)
{
    // Four plain decimal groups (no leading 0, at most nine digits, so no overflow) read
    // back as themselves: the usual item costs one pass and a copy. Only a group that may be
    // octal or overflow needs the full reading; any other text that is not four groups
    // between single dots has no normal form.
    std::size_t plain = 0;
    for (int group = 0; group < 4; ++group) {
        const std::size_t start = plain;
        while (isDigit(text[plain]) && plain - start < 10) {
            ++plain;
        }
        const std::size_t digits = plain - start;
        if (digits > 9 || (digits > 1 && text[start] == '0')) {
            plain = 0;
            break;
        }
        if (digits == 0 || text[plain] != (group < 3 ? '.' : '\0')) {
            return false;
        }
        ++plain;
    }
    if (plain != 0) {
        const std::size_t n = plain - 1;
        if (n >= outCapacity) {
            return false;
        }
        std::memcpy(out, text, n + 1);
        return true;
    }
    if (!hasDottedShape(text)) {
        return false;
    }
    long long groups[4];
    const char* p = text;
    for (int g = 0; g < 4; ++g) {
        const int used = readGroup(p, groups[g]);
        if (used <= 0) {
            return false; // nothing readable (a leading or trailing dot) or a 32-bit overflow
        }
        p += used;
        // An octal reading that stopped at 8 or 9 leaves digits unread: keep the text rather
        // than turn 1.2.3.08 into another address.
        if (*p != (g < 3 ? '.' : '\0')) {
            return false;
        }
        ++p;
    }
    // Written by hand rather than with snprintf: a batch normalises every address it scans.
    char built[64];
    char* end = built;
    for (int g = 0; g < 4; ++g) {
        if (g > 0) {
            *end++ = '.';
        }
        end = std::to_chars(end, built + sizeof built, groups[g]).ptr;
    }
    const auto n = static_cast<std::size_t>(end - built);
    if (n >= outCapacity) {
        return false;
    }
    std::memcpy(out, built, n);
    out[n] = '\0';
    return true;
}

void normalizeDottedQuad(char* text, std::size_t capacity)
{
    if (capacity < 16) {
        return;
    }
    char out[64];
    if (normalizedDottedQuad(text, out, std::min(sizeof out, capacity))) {
        std::memcpy(text, out, std::strlen(out) + 1);
    }
}

void padAddressText(char* text, std::size_t capacity)
{
    if (capacity < 16 || !hasDottedShape(text)) {
        return;
    }
    std::size_t n = std::strlen(text);
    while (n < 15) {
        text[n++] = ' ';
    }
    text[15] = '\0';
}

// Both formats are written by hand (each finished lookup takes them), cut to capacity as
// snprintf would.
void formatAddressHex(std::uint32_t networkOrderAddress, char* out, std::size_t capacity)
{
    if (capacity == 0) {
        return;
    }
    const std::uint32_t v = ntohl(networkOrderAddress);
    char text[8];
    for (int i = 0; i < 8; ++i) {
        text[i] = "0123456789abcdef"[(v >> (28 - 4 * i)) & 15];
    }
    const std::size_t n = std::min<std::size_t>(sizeof text, capacity - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

std::uint32_t parseAddress(const char* text)
{
    // Four decimal groups of 0..255 without a leading 0 read the same in inet_addr; only
    // the other forms (octal, hex, fewer parts) go to it.
    std::uint32_t value = 0;
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        unsigned v = 0;
        int digits = 0;
        while (isDigit(*p) && digits < 4) {
            v = v * 10 + static_cast<unsigned>(*p - '0');
            ++digits;
            ++p;
        }
        if (digits == 0 || digits > 3 || v > 255 || (digits > 1 && p[-digits] == '0')
            || *p != (group < 3 ? '.' : '\0')) {
            return inet_addr(text);
        }
        value = value << 8 | v;
        ++p;
    }
    return htonl(value);
}

void formatAddress(std::uint32_t networkOrderAddress, char* out, std::size_t capacity)
{
    if (capacity == 0) {
        return;
    }
    const auto* b = reinterpret_cast<const unsigned char*>(&networkOrderAddress);
    char text[INET_ADDRSTRLEN];
    std::size_t length = 0;
    for (int i = 0; i < 4; ++i) {
        const unsigned v = b[i];
        if (i > 0) {
            text[length++] = '.';
        }
        if (v >= 100) {
            text[length++] = static_cast<char>('0' + v / 100);
        }
        if (v >= 10) {
            text[length++] = static_cast<char>('0' + v / 10 % 10);
        }
        text[length++] = static_cast<char>('0' + v % 10);
    }
    const std::size_t n = std::min(length, capacity - 1);
    std::memcpy(out, text, n);
    out[n] = '\0';
}

} // namespace tandril
