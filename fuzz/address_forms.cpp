// The address text forms on any text: the shape tests agree with their definition, the
// normalisation never writes past its capacity, gives canonical decimal groups, is idempotent,
// means the same address as the text it replaced and is the same into a buffer of its own, padding
// gives 15 characters, and the dotted and hex forms of any address read back to it.
#include "address/address.h"

#include <arpa/inet.h>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

namespace {

using namespace tandril;

constexpr std::size_t kMaxText = 1200; // past the 600 of the batch's item texts

[[noreturn]] void fail(const char* what, const std::string& text)
{
    std::fprintf(stderr, "address_forms: %s for \"%s\"\n", what, text.c_str());
    std::abort();
}

// Four non-empty groups of digits between single dots, written out plainly.
bool dottedQuadModel(const std::string& t)
{
    int groups = 0;
    std::size_t length = 0;
    for (std::size_t i = 0; i <= t.size(); ++i) {
        if (i == t.size() || t[i] == '.') {
            if (length == 0) {
                return false;
            }
            ++groups;
            length = 0;
        } else if (t[i] >= '0' && t[i] <= '9') {
            ++length;
        } else {
            return false;
        }
    }
    return groups == 4;
}

// Decimal groups without leading zeros (but "0"), four of them.
bool canonical(const char* t)
{
    int groups = 0;
    for (const char* p = t;; ++p) {
        const char* start = p;
        while (*p >= '0' && *p <= '9') {
            ++p;
        }
        if (p == start || (p - start > 1 && *start == '0')) {
            return false;
        }
        ++groups;
        if (*p == '\0') {
            return groups == 4;
        }
        if (*p != '.') {
            return false;
        }
    }
}

// A buffer of exactly capacity bytes, so that the address sanitizer sees any byte past it.
std::unique_ptr<char[]> copyInto(const std::string& text, std::size_t capacity)
{
    auto buffer = std::make_unique<char[]>(capacity);
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memcpy(buffer.get(), text.data(), n);
    buffer[n] = '\0';
    return buffer;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 5) {
        return 0;
    }
    std::uint32_t address;
    std::memcpy(&address, data, 4);
    const std::size_t capacity = 16 + data[4] % 48; // 16 to 63: around the fixed widths
    const std::string text(
        reinterpret_cast<const char*>(data + 5),
        strnlen(reinterpret_cast<const char*>(data + 5), std::min(size - 5, kMaxText)));
    const char* t = text.c_str();

    if (isDottedQuadText(t) != dottedQuadModel(text)) {
        fail("isDottedQuadText disagrees with its definition", text);
    }
    if (isDottedQuadText(t)
        != (countDots(t) == 3 && hasOnlyDigitsAndDots(t) && hasNoDoubleDot(t)
            && startsAndEndsWithDigit(t))) {
        fail("isDottedQuadText disagrees with the four tests", text);
    }

    if (parseAddress(t) != inet_addr(t)) {
        fail("parseAddress disagrees with inet_addr", text);
    }

    for (std::size_t cap : {capacity, text.size() + 1, std::size_t{600}}) {
        if (cap < text.size() + 1) {
            continue; // the callers' texts always fit their buffers
        }
        auto once = copyInto(text, cap);
        normalizeDottedQuad(once.get(), cap);
        const std::string normalized = once.get();
        if (normalized != text) {
            if (!canonical(once.get())) {
                fail("normalisation is not canonical", text);
            }
            if (parseAddress(once.get()) != parseAddress(t)) {
                fail("normalisation changed the address", text);
            }
        }
        normalizeDottedQuad(once.get(), cap);
        if (normalized != once.get()) {
            fail("normalisation is not idempotent", text);
        }
    }

    // One normalisation whatever the length: the reading into a buffer of its own gives what
    // the in-place one gives with room for the whole text (and at least the 16 it needs).
    {
        const std::size_t room = std::max<std::size_t>(16, text.size() + 1);
        auto inPlace = copyInto(text, room);
        normalizeDottedQuad(inPlace.get(), room);
        auto out = std::make_unique<char[]>(capacity);
        const bool changed = normalizedDottedQuad(t, out.get(), capacity);
        const bool fits = std::strlen(inPlace.get()) < capacity;
        if (text != inPlace.get() && fits && (!changed || std::strcmp(out.get(), inPlace.get()))) {
            fail("the reading into a buffer disagrees with the one in place", text);
        }
        if (changed && std::strcmp(out.get(), inPlace.get()) != 0) {
            fail("a reading that changed the text gave another result", text);
        }
    }

    auto padded = copyInto(text, std::max(capacity, text.size() + 1));
    padAddressText(padded.get(), std::max(capacity, text.size() + 1));
    if (countDots(t) == 3 && hasOnlyDigitsAndDots(t) && hasNoDoubleDot(t)) {
        const std::string p = padded.get();
        if (p.size() != 15
            || p.compare(0, std::min<std::size_t>(text.size(), 15), text, 0,
                         std::min<std::size_t>(text.size(), 15))
                   != 0) {
            fail("padding is not the text in 15 characters", text);
        }
    } else if (text != padded.get()) {
        fail("padding changed a text of another shape", text);
    }

    char dotted[16];
    formatAddress(address, dotted, sizeof dotted);
    if (parseAddress(dotted) != address || !canonical(dotted)) {
        fail("the dotted form does not read back", dotted);
    }
    char hex[9];
    formatAddressHex(address, hex, sizeof hex);
    char model[9];
    std::snprintf(model, sizeof model, "%08x", ntohl(address));
    if (std::strcmp(hex, model) != 0) {
        fail("the hex form is not eight lower-case digits", hex);
    }
    // A cut hex form never runs past its buffer.
    auto small = std::make_unique<char[]>(1 + data[4] % 9);
    formatAddressHex(address, small.get(), 1 + data[4] % 9);
    formatAddress(address, small.get(), 1 + data[4] % 9);
    return 0;
}
