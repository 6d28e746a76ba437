// DNS answer parsing for the c-ares backend. c-ares hands over the raw answer; its own
// parsers would expand names into dotted text, where a dot inside a label can no longer be
// told from a separator. Here names stay label sequences until escapeName turns them into
// text that can never split an output line.
#include "nameservice/dns_message.h"

#include "nameservice/name_service.h"

#include <cstring>

namespace tandril::dns {
namespace {

constexpr std::uint16_t kTypeA = 1;
constexpr std::uint16_t kTypeCname = 5;
constexpr std::uint16_t kTypePtr = 12;
constexpr std::uint16_t kTypeAaaa = 28;
constexpr std::uint16_t kClassIn = 1;
constexpr std::size_t kHeaderSize = 12;
constexpr int kMaxPointerHops = 64;
constexpr int kMaxCnameSteps = 16;

// The bytes of name text that stand for themselves: all but the end, a dot and a backslash.
struct OrdinaryText
{
    bool ordinary[256] = {};
    constexpr OrdinaryText()
    {
        for (int c = 1; c < 256; ++c) {
            ordinary[c] = c != '.' && c != '\\';
        }
    }
};
constexpr OrdinaryText kOrdinaryText{};

std::uint16_t read16(const unsigned char* p)
{
    return static_cast<std::uint16_t>(p[0] << 8 | p[1]);
}

unsigned char fold(unsigned char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

struct Record
{
    WireName owner;
    std::uint16_t type;
    std::uint16_t rclass;
    std::size_t rdata; // offset of RDATA in the message
    std::uint16_t rdlength;
};

// Checks the header, skips the question section and leaves *offset at the first answer.
int readHeader(const unsigned char* message,
               std::size_t length,
               WireName* question,
               std::size_t* offset,
               std::uint16_t* answers)
{
    if (length < kHeaderSize || (message[2] & 0x80) == 0) {
        return kErrNoRecovery;
    }
    if (int rcode = message[3] & 0x0f) {
        return errorForRcode(rcode);
    }
    const std::uint16_t questions = read16(message + 4);
    *answers = read16(message + 6);
    if (questions == 0) {
        return kErrNoRecovery;
    }
    *offset = kHeaderSize;
    WireName name;
    for (std::uint16_t i = 0; i < questions; ++i) {
        if (!readName(message, length, offset, i == 0 ? question : &name) || *offset + 4 > length) {
            return kErrNoRecovery;
        }
        *offset += 4;
    }
    return 0;
}

bool readRecord(const unsigned char* message, std::size_t length, std::size_t* offset, Record* r)
{
    if (!readName(message, length, offset, &r->owner) || *offset + 10 > length) {
        return false;
    }
    r->type = read16(message + *offset);
    r->rclass = read16(message + *offset + 2);
    r->rdlength = read16(message + *offset + 8);
    r->rdata = *offset + 10;
    if (r->rdata + r->rdlength > length) {
        return false;
    }
    *offset = r->rdata + r->rdlength;
    return true;
}

// Reads a name inside a record's RDATA; it must not run past the RDATA.
bool readRdataName(const unsigned char* message, std::size_t length, const Record& r, WireName* out)
{
    std::size_t offset = r.rdata;
    return readName(message, length, &offset, out) && offset <= r.rdata + r.rdlength;
}

} // namespace

bool readName(const unsigned char* message, std::size_t length, std::size_t* offset, WireName* out)
{
    std::size_t pos = *offset;
    std::size_t end = 0;
    bool jumped = false;
    int hops = 0;
    out->length = 0;
    for (;;) {
        if (pos >= length) {
            return false;
        }
        const unsigned char c = message[pos];
        if ((c & 0xc0) == 0xc0) {
            if (pos + 1 >= length) {
                return false;
            }
            const std::size_t target = static_cast<std::size_t>((c & 0x3f) << 8 | message[pos + 1]);
            if (!jumped) {
                end = pos + 2;
                jumped = true;
            }
            // Only backwards, and a bounded number of times: no loops.
            if (target >= pos || ++hops > kMaxPointerHops) {
                return false;
            }
            pos = target;
            continue;
        }
        if ((c & 0xc0) != 0) {
            return false; // extended label types (RFC 6891) are not names we accept
        }
        if (c == 0) {
            out->bytes[out->length++] = 0;
            if (!jumped) {
                end = pos + 1;
            }
            break;
        }
        // The whole name, with its final zero byte, holds at most 255 bytes.
        if (pos + 1 + c > length || out->length + 1 + c + 1 > 255) {
            return false;
        }
        std::memcpy(out->bytes + out->length, message + pos, 1 + static_cast<std::size_t>(c));
        out->length += 1 + static_cast<std::size_t>(c);
        pos += 1 + static_cast<std::size_t>(c);
    }
    *offset = end;
    return true;
}

bool sameName(const WireName& a, const WireName& b)
{
    if (a.length != b.length) {
        return false;
    }
    if (std::memcmp(a.bytes, b.bytes, a.length) == 0) {
        return true; // the usual answer: the question's own bytes, through a pointer
    }
    for (std::size_t i = 0; i < a.length; ++i) {
        if (fold(a.bytes[i]) != fold(b.bytes[i])) {
            return false;
        }
    }
    return true;
}

bool escapeName(const WireName& name, char* out, std::size_t capacity)
{
    if (capacity == 0) {
        return false;
    }
    out[0] = '\0';
    std::size_t used = 0;
    std::size_t pos = 0;
    while (pos < name.length && name.bytes[pos] != 0) {
        const std::size_t labelLength = name.bytes[pos];
        if (pos != 0) {
            if (used + 1 >= capacity) {
                return false;
            }
            out[used++] = '.';
        }
        // Inside a label every byte outside the hostname set is escaped, a dot too, so it can
        // never pass for a separator.
        if (!appendEscapedLabel(name.bytes + pos + 1, labelLength, out, capacity, &used)) {
            return false;
        }
        pos += 1 + labelLength;
    }
    return true;
}

bool encodeName(const char* text, WireName* out, bool* absolute, int* separators)
{
    out->length = 0;
    *absolute = false;
    *separators = 0;
    if (!text || text[0] == '\0') {
        return false;
    }
    if (text[0] == '.' && text[1] == '\0') {
        out->bytes[out->length++] = 0; // the root
        *absolute = true;
        return true;
    }
    std::size_t labelStart = 0; // where the current label's length byte goes
    std::size_t used = 1;
    for (const char* p = text;; ++p) {
        // Most bytes are neither a separator, an escape nor the end: copied in a tight run.
        while (kOrdinaryText.ordinary[static_cast<unsigned char>(*p)]) {
            if (used + 1 >= 255) {
                return false; // room for this byte and the final zero: 255 wire bytes in all
            }
            out->bytes[used++] = static_cast<unsigned char>(*p++);
        }
        if (*p == '.' || *p == '\0') {
            const std::size_t labelLength = used - labelStart - 1;
            if (labelLength == 0) {
                // Only the end may follow a final separator; any other empty label is refused.
                if (*p == '\0' && *absolute) {
                    break;
                }
                return false;
            }
            if (labelLength > 63) {
                return false;
            }
            out->bytes[labelStart] = static_cast<unsigned char>(labelLength);
            if (*p == '\0') {
                break;
            }
            ++*separators;
            *absolute = p[1] == '\0';
            labelStart = used++;
            if (used > 255) {
                return false;
            }
            continue;
        }
        unsigned byte = static_cast<unsigned char>(*p);
        if (*p == '\\') {
            const auto digit = [](char c) { return c >= '0' && c <= '9'; };
            if (p[1] == '\0') {
                return false;
            }
            if (digit(p[1]) && digit(p[2]) && digit(p[3])) {
                byte = static_cast<unsigned>((p[1] - '0') * 100 + (p[2] - '0') * 10 + (p[3] - '0'));
                if (byte > 255) {
                    return false;
                }
                p += 3;
            } else {
                byte = static_cast<unsigned char>(p[1]);
                p += 1;
            }
        }
        // Room for this byte and the final zero: 255 wire bytes in all.
        if (used + 1 >= 255) {
            return false;
        }
        out->bytes[used++] = static_cast<unsigned char>(byte);
    }
    if (*absolute) {
        *separators -= 1; // the final dot ends the name, it separates nothing
        used -= 1;        // the empty label it opened is the root's zero byte
    }
    out->bytes[used++] = 0;
    out->length = used;
    return used <= 255;
}

std::size_t
buildQuery(const WireName& name, std::uint16_t type, unsigned char* out, std::size_t capacity)
{
    const std::size_t length = kHeaderSize + name.length + 4;
    if (name.length == 0 || length > capacity) {
        return 0;
    }
    const unsigned char header[kHeaderSize] = {0, 0, 0x01, 0, 0, 1,
                                               0, 0, 0,    0, 0, 0}; // RD, QDCOUNT 1
    std::memcpy(out, header, kHeaderSize);
    std::memcpy(out + kHeaderSize, name.bytes, name.length);
    unsigned char* tail = out + kHeaderSize + name.length;
    tail[0] = static_cast<unsigned char>(type >> 8);
    tail[1] = static_cast<unsigned char>(type & 0xff);
    tail[2] = 0;
    tail[3] = static_cast<unsigned char>(kClassIn);
    return length;
}

int errorForRcode(int rcode)
{
    switch (rcode) {
    case 0:
        return 0;
    case 2: // SERVFAIL
        return kErrTryAgain;
    case 3: // NXDOMAIN
        return kErrHostNotFound;
    default: // FORMERR, NOTIMP, REFUSED and the rest
        return kErrNoRecovery;
    }
}

int parsePtrAnswer(const unsigned char* message,
                   std::size_t length,
                   char* name,
                   std::size_t capacity)
{
    WireName current;
    std::size_t offset = 0;
    std::uint16_t answers = 0;
    if (int error = readHeader(message, length, &current, &offset, &answers)) {
        return error;
    }
    // A CNAME chain (classless delegation, RFC 2317) leads from the question to the PTR.
    int cnameSteps = 0;
    for (std::uint16_t i = 0; i < answers; ++i) {
        Record r;
        if (!readRecord(message, length, &offset, &r)) {
            return kErrNoRecovery;
        }
        if (r.rclass != kClassIn || !sameName(r.owner, current)) {
            continue;
        }
        if (r.type == kTypeCname && ++cnameSteps <= kMaxCnameSteps) {
            if (!readRdataName(message, length, r, &current)) {
                return kErrNoRecovery;
            }
        } else if (r.type == kTypePtr) {
            WireName target;
            if (!readRdataName(message, length, r, &target)
                || !escapeName(target, name, capacity)) {
                return kErrNoRecovery;
            }
            return 0;
        }
    }
    return kErrNoData;
}

namespace {

// The canonical name and the addresses of one type (A: 4 bytes, AAAA: 16) of an answer.
int readAddressAnswer(const unsigned char* message,
                      std::size_t length,
                      std::uint16_t type,
                      std::size_t addressLength,
                      char* name,
                      std::size_t capacity,
                      unsigned char* addresses,
                      std::size_t maxAddresses,
                      std::size_t* addressCount)
{
    WireName current;
    std::size_t offset = 0;
    std::uint16_t answers = 0;
    if (int error = readHeader(message, length, &current, &offset, &answers)) {
        return error;
    }
    WireName canonical;
    int cnameSteps = 0;
    for (std::uint16_t i = 0; i < answers; ++i) {
        Record r;
        if (!readRecord(message, length, &offset, &r)) {
            return kErrNoRecovery;
        }
        if (r.rclass != kClassIn || !sameName(r.owner, current)) {
            continue;
        }
        if (r.type == kTypeCname && *addressCount == 0 && ++cnameSteps <= kMaxCnameSteps) {
            if (!readRdataName(message, length, r, &current)) {
                return kErrNoRecovery;
            }
        } else if (r.type == type) {
            if (r.rdlength != addressLength) {
                return kErrNoRecovery;
            }
            if (*addressCount == 0) {
                // As the server spelt it; only the name's own bytes are copied.
                std::memcpy(canonical.bytes, r.owner.bytes, r.owner.length);
                canonical.length = r.owner.length;
            }
            if (*addressCount < maxAddresses) {
                std::memcpy(addresses + addressLength * (*addressCount)++, message + r.rdata,
                            addressLength);
            }
        }
    }
    if (*addressCount == 0) {
        return kErrNoData;
    }
    // The official name is the canonical one: the owner of the addresses.
    return escapeName(canonical, name, capacity) ? 0 : kErrNoRecovery;
}

} // namespace

int parseAAnswer(const unsigned char* message,
                 std::size_t length,
                 char* name,
                 std::size_t capacity,
                 std::uint32_t* addresses,
                 std::size_t maxAddresses,
                 std::size_t* addressCount)
{
    *addressCount = 0;
    const int error =
        readAddressAnswer(message, length, kTypeA, 4, name, capacity,
                          reinterpret_cast<unsigned char*>(addresses), maxAddresses, addressCount);
    if (error != 0) {
        *addressCount = 0; // addresses read before a fault are not an answer
    }
    return error;
}

int parseAaaaAnswer(const unsigned char* message,
                    std::size_t length,
                    char* name,
                    std::size_t capacity,
                    Ipv6Address* addresses,
                    std::size_t maxAddresses,
                    std::size_t* addressCount)
{
    *addressCount = 0;
    const int error =
        readAddressAnswer(message, length, kTypeAaaa, 16, name, capacity,
                          reinterpret_cast<unsigned char*>(addresses), maxAddresses, addressCount);
    if (error != 0) {
        *addressCount = 0;
    }
    return error;
}

} // namespace tandril::dns
