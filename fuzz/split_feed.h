// A scanner fed one text in random splits, with its receiver asking at random moments to stop,
// against the items a model reads from the whole text: the same items in the same order with
// the same character counts. Shared by the scanner targets.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace tandril::fuzzing {

struct Item
{
    std::string text;
    std::uint64_t charactersRead;
    bool operator==(const Item&) const = default;
};

// xorshift32: the splits and stops follow from two input bytes, so a find replays.
struct Random
{
    std::uint32_t state;
    std::uint32_t next()
    {
        state ^= state << 13;
        state ^= state >> 17;
        state ^= state << 5;
        return state;
    }
};

[[noreturn]] inline void fail(const char* target, const char* what, std::size_t index)
{
    std::fprintf(stderr, "%s: %s (item %zu)\n", target, what, index);
    std::abort();
}

struct SplitFeed
{
    const char* target;      // named in a failure
    std::uint32_t longEvery; // one buffer in this many is a long one
    std::size_t longLimit;   // a long buffer holds fewer bytes than this
};

// checkItem(text, length, index) fails the target for an item that must not be taken.
template <class Scanner, class CheckItem>
void checkSplitFeed(const SplitFeed& how,
                    Scanner& scanner,
                    const std::uint8_t* data,
                    std::size_t size,
                    Random& random,
                    const std::vector<Item>& expected,
                    CheckItem checkItem)
{
    std::vector<Item> got;
    bool stopAsked = false;
    const auto onItem = [&](const char* text, std::size_t length, std::uint64_t read) {
        if (std::strlen(text) != length) {
            fail(how.target, "the text's length is not the length reported", got.size());
        }
        checkItem(text, length, got.size());
        got.push_back({std::string(text, length), read});
        stopAsked = random.next() % 5 == 0;
        return !stopAsked;
    };
    std::size_t position = 0;
    while (position < size) {
        // Mostly small buffers, sometimes long ones (the scanners' block paths), sometimes
        // empty ones.
        const std::uint32_t r = random.next();
        std::size_t chunk = r % how.longEvery == 0 ? r / 4 % how.longLimit : r / 4 % 9;
        chunk = std::min(chunk, size - position);
        stopAsked = false;
        const std::size_t before = got.size();
        const std::size_t handled = scanner.feed(data + position, chunk, onItem);
        if (handled > chunk || (handled < chunk && !stopAsked)
            || (stopAsked && got.size() == before)) {
            fail(how.target, "the feed's count does not match its stop", got.size());
        }
        position += handled;
        if (scanner.charactersRead() != position) {
            fail(how.target, "the bytes counted are not the bytes handled", got.size());
        }
    }
    stopAsked = false;
    scanner.finish([&](const char* text, std::size_t length, std::uint64_t read) {
        onItem(text, length, read);
    });
    if (scanner.charactersRead() != size) {
        fail(how.target, "not every byte was counted", got.size());
    }
    for (std::size_t i = 0; i < std::max(got.size(), expected.size()); ++i) {
        if (i >= got.size() || i >= expected.size() || !(got[i] == expected[i])) {
            fail(how.target,
                 i >= got.size()        ? "an item is missing"
                 : i >= expected.size() ? "an extra item"
                                        : "an item differs",
                 i);
        }
    }
}

} // namespace tandril::fuzzing
