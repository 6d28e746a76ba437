// The three item scanners against a byte-by-byte reading of their rules: the same items, in
// the same order, with the same character counts, however the input is split into buffers and
// wherever the receiver of an item asks the feed to stop.
//
// Input: byte 0 picks the rules, bytes 1 and 2 seed the splits and stops, the rest is the text.
#include "batch/item_scan.h"
#include "fuzz/split_feed.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using tandril::fuzzing::checkSplitFeed;
using tandril::fuzzing::Item;
using tandril::fuzzing::Random;

using tandril::ItemRules;
using tandril::ItemScanner;

bool letter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool digit(unsigned char c) { return c >= '0' && c <= '9'; }

// One byte at a time, as the rules are written: an address item is a run of digits and dots
// with exactly three dots, none adjacent; a name item starts at a letter (any name character
// when reading the work file) and goes on over letters, digits, dots and hyphens, without two
// adjacent dots. An item that reaches 599 characters is dropped and reading goes on at once
// (a name waits for its next letter). The byte that ends an item is counted with it.
std::vector<Item> model(ItemRules rules, const unsigned char* data, std::size_t size)
{
    const auto extends = [&](unsigned char c) {
        return rules == ItemRules::Address ? digit(c) || c == '.'
                                           : letter(c) || digit(c) || c == '.' || c == '-';
    };
    const auto starts = [&](unsigned char c) {
        return rules == ItemRules::NameScan ? letter(c) : extends(c);
    };
    const auto accepted = [&](const std::string& item) {
        if (item.empty() || item.find("..") != std::string::npos) {
            return false;
        }
        return rules != ItemRules::Address || std::count(item.begin(), item.end(), '.') == 3;
    };
    std::vector<Item> items;
    std::string item;
    bool started = false;
    for (std::size_t i = 0; i < size; ++i) {
        const unsigned char c = data[i];
        if (!started) {
            if (!starts(c)) {
                continue;
            }
            started = true;
        }
        if (extends(c)) {
            item += static_cast<char>(c);
            if (item.size() == tandril::kItemDropLength) {
                item.clear();
                started = rules != ItemRules::NameScan;
            }
            continue;
        }
        if (accepted(item)) {
            items.push_back({item, i + 1});
        }
        item.clear();
        started = false;
    }
    if (accepted(item)) {
        items.push_back({item, size});
    }
    return items;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size < 3) {
        return 0;
    }
    const auto rules = static_cast<ItemRules>(data[0] % 3);
    Random random{0x9e3779b9u ^ (static_cast<std::uint32_t>(data[1]) << 8 | data[2])};
    data += 3;
    size -= 3;
    const std::vector<Item> expected = model(rules, data, size);

    ItemScanner scanner(rules);
    checkSplitFeed({"item_scanners", 4, 300}, scanner, data, size, random, expected,
                   [](const char*, std::size_t, std::size_t) {});
    return 0;
}
