#include "stores/address_key.h"

#include "address/address.h"
#include "address/ipv6.h"

#include <cstring>

namespace tandril {

bool isCanonicalDottedQuad(const char* text)
{
    const char* p = text;
    for (int group = 0; group < 4; ++group) {
        if (*p < '0' || *p > '9') {
            return false;
        }
        if (*p == '0') {
            ++p; // "0" alone; "01" would be octal
        } else {
            int digits = 0;
            while (*p >= '0' && *p <= '9') {
                if (++digits > 9) {
                    return false; // might overflow: leave it to the full rule
                }
                ++p;
            }
        }
        if (*p != (group < 3 ? '.' : '\0')) {
            return false;
        }
        ++p;
    }
    return true;
}

const char* addressKey(const char* text, char* out)
{
    if (isCanonicalDottedQuad(text)) {
        return text;
    }
    // An IPv6 address is keyed by its canonical text; no dotted text holds a colon, so the
    // two kinds never share a key.
    if (std::strchr(text, ':')) {
        Ipv6Address address;
        if (parseIpv6(text, address) && formatIpv6(address, out, kAddressKeyCapacity) > 0) {
            return out;
        }
        return text;
    }
    // Read from the text itself, whatever its length: the batch normalises its items the
    // same way, so both agree on one key for one address.
    return normalizedDottedQuad(text, out, kAddressKeyCapacity) ? out : text;
}

} // namespace tandril
