// The reverse batch's candidates: dotted-quad addresses (item_scan.h) and, with IPv6 on, IPv6
// addresses (ipv6_scan.h) picked out of the same blocks. Both kinds reach the caller in input
// order, by the byte that settled each, so an input's items and their first occurrences do
// not depend on where its blocks end; each IPv6 item arrives as its RFC 5952 text. With IPv6
// off this is the dotted-quad scanner alone, byte for byte.
#pragma once

#include "address/ipv6.h"
#include "batch/ipv6_scan.h"
#include "batch/item_scan.h"

#include <cstddef>
#include <cstdint>
#include <vector>

namespace tandril {

class AddressScanner
{
public:
    explicit AddressScanner(bool ipv6) : m_quads(ItemRules::Address), m_ipv6(ipv6) {}

    // Feeds bytes; onItem(text, length, charactersRead) as ItemScanner's. When onItem returns
    // false the feed stops, and the scanner is not fed again.
    template <class OnItem>
    std::size_t feed(const unsigned char* data, std::size_t length, OnItem&& onItem)
    {
        if (!m_ipv6) {
            return m_quads.feed(data, length, onItem);
        }
        // The block's IPv6 items first, held with their positions, then handed on between
        // the dotted-quad items as the positions fall.
        clearHeld();
        m_colons.feed(data, length, [this](const char* text, std::size_t n, std::uint64_t read) {
            hold(text, n, read);
            return true;
        });
        bool go = true;
        std::size_t next = 0;
        const std::size_t handled =
            m_quads.feed(data, length, [&](const char* text, std::size_t n, std::uint64_t read) {
                go = handOn(next, read, onItem);
                return go && onItem(text, n, read);
            });
        if (go && handled == length) {
            handOn(next, ~std::uint64_t{0}, onItem);
        }
        return handled;
    }

    // The end of the input settles the last item of each kind.
    template <class OnItem> void finish(OnItem&& onItem)
    {
        if (!m_ipv6) {
            m_quads.finish(onItem);
            return;
        }
        clearHeld();
        m_colons.finish([this](const char* text, std::size_t n, std::uint64_t read) {
            hold(text, n, read);
            return true;
        });
        std::size_t next = 0;
        bool go = true;
        m_quads.finish([&](const char* text, std::size_t n, std::uint64_t read) {
            go = handOn(next, read, onItem) && onItem(text, n, read);
            return go;
        });
        if (go) {
            handOn(next, ~std::uint64_t{0}, onItem);
        }
    }

private:
    struct Held
    {
        std::size_t offset;
        std::size_t length;
        std::uint64_t read;
    };

    void clearHeld()
    {
        m_text.clear();
        m_held.clear();
    }

    // One IPv6 item kept as its canonical text (the scanner took it, so it parses).
    void hold(const char* text, std::size_t length, std::uint64_t read)
    {
        Ipv6Address address;
        if (!parseIpv6(text, length, address)) {
            return;
        }
        char canonical[kIpv6TextCapacity];
        const std::size_t n = formatIpv6(address, canonical, sizeof canonical);
        const std::size_t offset = m_text.size();
        m_text.insert(m_text.end(), canonical, canonical + n + 1);
        m_held.push_back({offset, n, read});
    }

    // The held items settled at or before upTo handed on from next; false once onItem stops.
    template <class OnItem> bool handOn(std::size_t& next, std::uint64_t upTo, OnItem& onItem)
    {
        while (next < m_held.size() && m_held[next].read <= upTo) {
            const Held& h = m_held[next++];
            if (!onItem(static_cast<const char*>(m_text.data() + h.offset), h.length, h.read)) {
                return false;
            }
        }
        return true;
    }

    ItemScanner m_quads;
    Ipv6Scanner m_colons;
    bool m_ipv6;
    // The IPv6 items of the block in hand; their storage is kept from block to block.
    std::vector<char> m_text;
    std::vector<Held> m_held;
};

} // namespace tandril
