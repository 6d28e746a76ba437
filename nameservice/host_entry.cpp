// Host entries inside reply buffers, the escaping of names from the network, and the
// process-wide name service.
#include "nameservice/name_service.h"

#include <atomic>
#include <cstdio>
#include <cstring>

namespace tandril {

namespace {

// Packs a name and a list of addresses into one flat buffer, reads them back, and turns raw name
// bytes into text with \DDD escapes. buildEntry writes a header, then the addresses, then the
// terminated name. Places are kept as offsets from the buffer's start, so a byte copy of the
// buffer reads the same. The IPv4 and IPv6 functions share this layout and differ in the address
// size, which the header records. A ConfirmingResult can take the last bytes of the same buffer,
// and confirmedEntryLength tells how much is then left for the entry.
constexpr std::size_t kHeaderSize = sizeof(HostEntryHeader);

// Letters, digits, '-', '_' and '/': the bytes a name keeps as they are.
struct PlainBytes
{
    bool plain[256] = {};
    constexpr PlainBytes()
    {
        for (int c = 0; c < 256; ++c) {
            // Dot and backslash are not in the set. A raw backslash therefore becomes \092, so
            // each backslash in the output opens an escape, which copyEscapedName relies on when
            // it cuts.
            plain[c] = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')
                       || c == '-' || c == '_' || c == '/';
        }
    }
};
constexpr PlainBytes kPlainBytes{};

bool isPlainHostByte(unsigned char c) { return kPlainBytes.plain[c]; }

void terminate(char* out, std::size_t capacity, std::size_t used)
{
    if (used < capacity) {
        out[used] = '\0';
    }
}

// Appends one byte, escaped as \DDD when it is not plain; out is terminated only when this
// fails (the caller terminates it after its last byte).
bool appendByte(unsigned char c, bool plain, char* out, std::size_t capacity, std::size_t* used)
{
    // Both branches keep one byte free for the terminator: with capacity 5 and nothing used, one
    // escape of four characters still fits, with capacity 4 it does not.
    if (plain) {
        if (*used + 1 >= capacity) {
            terminate(out, capacity, *used);
            return false;
        }
        out[(*used)++] = static_cast<char>(c);
        return true;
    }
    if (*used + 4 >= capacity) {
        terminate(out, capacity, *used);
        return false;
    }
    char* at = out + *used;
    at[0] = '\\';
    // Three digits with leading zeros, so an escape has a fixed width: a dot, byte 46, gives 0, 4,
    // 6 and reads \046.
    at[1] = static_cast<char>('0' + c / 100);
    at[2] = static_cast<char>('0' + c / 10 % 10);
    at[3] = static_cast<char>('0' + c % 10);
    *used += 4;
    return true;
}

} // namespace

namespace {

bool buildEntry(unsigned char* buffer,
                std::size_t length,
                const char* name,
                const void* addresses,
                std::size_t addressCount,
                std::size_t addressLength)
{
    if (length < kHeaderSize) {
        return false;
    }
    // An entry with no name and no addresses goes in first. If the size check below fails, the
    // readers find an empty entry instead of the buffer's old bytes. A buffer shorter than the
    // header is left untouched.
    HostEntryHeader header{0, 0, 0, static_cast<std::uint32_t>(addressLength)};
    std::memcpy(buffer, &header, kHeaderSize);
    const std::size_t addressBytes = addressCount * addressLength;
    const std::size_t nameBytes = name ? std::strlen(name) + 1 : 0;
    if (kHeaderSize + addressBytes + nameBytes > length) {
        return false;
    }
    header.addressCount = static_cast<std::uint32_t>(addressCount);
    header.addressOffset = static_cast<std::uint32_t>(kHeaderSize);
    if (addressBytes) {
        std::memcpy(buffer + kHeaderSize, addresses, addressBytes);
    }
    // A null name leaves nameOffset 0, which hostEntryName reports as no name; an empty string
    // still stores its zero byte and comes back as "". With two IPv4 addresses the name starts 8
    // bytes after the header.
    if (name) {
        header.nameOffset = static_cast<std::uint32_t>(kHeaderSize + addressBytes);
        std::memcpy(buffer + header.nameOffset, name, nameBytes);
    }
    std::memcpy(buffer, &header, kHeaderSize);
    return true;
}

// The first address of addressLength bytes into out.
bool firstAddress(const unsigned char* buffer,
                  std::size_t length,
                  std::size_t addressLength,
                  void* out)
{
    if (length < kHeaderSize) {
        return false;
    }
    HostEntryHeader header;
    // Copied out rather than cast, since a byte buffer need not be aligned for the header.
    std::memcpy(&header, buffer, kHeaderSize);
    // The recorded size tells the families apart: an entry built with 16-byte addresses yields no
    // IPv4 address.
    if (header.addressLength != addressLength || header.addressCount == 0
        || header.addressOffset < kHeaderSize || header.addressOffset + addressLength > length) {
        return false;
    }
    std::memcpy(out, buffer + header.addressOffset, addressLength);
    return true;
}

} // namespace

bool buildHostEntry(unsigned char* buffer,
                    std::size_t length,
                    const char* name,
                    const std::uint32_t* addresses,
                    std::size_t addressCount)
{
    return buildEntry(buffer, length, name, addresses, addressCount, sizeof(std::uint32_t));
}

bool buildHostEntry6(unsigned char* buffer,
                     std::size_t length,
                     const char* name,
                     const Ipv6Address* addresses,
                     std::size_t addressCount)
{
    static_assert(sizeof(Ipv6Address) == 16);
    return buildEntry(buffer, length, name, addresses, addressCount, sizeof(Ipv6Address));
}

// The result points into the buffer, so it lasts only as long as the buffer's contents do.
const char* hostEntryName(const unsigned char* buffer, std::size_t length)
{
    if (length < kHeaderSize) {
        return nullptr;
    }
    HostEntryHeader header;
    std::memcpy(&header, buffer, kHeaderSize);
    if (header.nameOffset == 0 || header.nameOffset >= length) {
        return nullptr;
    }
    const char* name = reinterpret_cast<const char*>(buffer + header.nameOffset);
    // A name must end inside the buffer; otherwise it is not a name we built.
    if (!std::memchr(name, '\0', length - header.nameOffset)) {
        return nullptr;
    }
    return name;
}

bool hostEntryFirstAddress(const unsigned char* buffer, std::size_t length, std::uint32_t* address)
{
    return firstAddress(buffer, length, sizeof(std::uint32_t), address);
}

bool hostEntryFirstAddress6(const unsigned char* buffer, std::size_t length, Ipv6Address* address)
{
    return firstAddress(buffer, length, sizeof(Ipv6Address), address->bytes);
}

// 0 means the buffer cannot hold both a header and the result. An entry built with the full length
// instead of this one could overlap the result.
std::size_t confirmedEntryLength(std::size_t length)
{
    return length >= kHeaderSize + sizeof(ConfirmingResult) ? length - sizeof(ConfirmingResult) : 0;
}

bool readConfirmingResult(const unsigned char* buffer, std::size_t length, ConfirmingResult* out)
{
    const std::size_t at = confirmedEntryLength(length);
    if (at == 0) {
        return false;
    }
    std::memcpy(out, buffer + at, sizeof *out);
    return true;
}

bool writeConfirmingResult(unsigned char* buffer, std::size_t length, const ConfirmingResult& in)
{
    const std::size_t at = confirmedEntryLength(length);
    if (at == 0) {
        return false;
    }
    std::memcpy(buffer + at, &in, sizeof in);
    return true;
}

// Appends at *used without resetting it, so escapeName can build a name label by label and write
// the separators itself. On failure the bytes that did fit stay in out, terminated.
bool appendEscapedLabel(const unsigned char* label,
                        std::size_t labelLength,
                        char* out,
                        std::size_t capacity,
                        std::size_t* used)
{
    if (capacity == 0) {
        return false;
    }
    for (std::size_t i = 0; i < labelLength; ++i) {
        if (!appendByte(label[i], isPlainHostByte(label[i]), out, capacity, used)) {
            return false;
        }
    }
    terminate(out, capacity, *used);
    return true;
}

bool escapeHostName(const unsigned char* raw,
                    std::size_t rawLength,
                    char* out,
                    std::size_t capacity)
{
    if (capacity == 0) {
        return false;
    }
    out[0] = '\0';
    std::size_t used = 0;
    for (std::size_t i = 0; i < rawLength; ++i) {
        const unsigned char c = raw[i];
        // A dot stands as a separator only between two labels: a leading dot, a doubled dot or
        // a trailing one would change how the name reads.
        const bool separator =
            c == '.' && i > 0 && i + 1 < rawLength && raw[i - 1] != '.' && raw[i + 1] != '.';
        if (!appendByte(c, separator || isPlainHostByte(c), out, capacity, &used)) {
            return false;
        }
    }
    out[used] = '\0';
    return true;
}

// False means the name was cut, yet out then still holds a terminated prefix, unless capacity is
// 0.
bool copyEscapedName(const char* name, std::size_t nameLength, char* out, std::size_t capacity)
{
    if (capacity == 0) {
        return false;
    }
    if (nameLength < capacity) {
        std::memcpy(out, name, nameLength);
        out[nameLength] = '\0';
        return true;
    }
    // Every backslash of escaped text opens an escape of four characters ("\092" is a
    // backslash itself), so whole escapes are found by walking from the start.
    const std::size_t limit = capacity - 1;
    std::size_t keep = 0;
    for (std::size_t i = 0; i < nameLength;) {
        const std::size_t step = name[i] == '\\' ? 4 : 1;
        // With capacity 6 the limit is 5: for "ab\092c" the escape would end at 6, so only "ab" is
        // kept.
        if (i + step > limit) {
            break;
        }
        i += step;
        keep = i;
    }
    // A cut just after a separator would leave a trailing dot: "ab.cd" at capacity 4 becomes "ab".
    // Escaped dots end in a digit and are not touched.
    while (keep > 0 && name[keep - 1] == '.') {
        --keep;
    }
    std::memcpy(out, name, keep);
    out[keep] = '\0';
    return false;
}

} // namespace tandril
