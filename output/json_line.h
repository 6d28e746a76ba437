// One item as one JSON object on one line (JSON Lines): the fields of an option set under
// their header names, and the DNS outcome of the item's own lookup.
#pragma once

#include "output/line_writer.h"
#include "output/output_options.h"

#include <cstddef>

namespace tandril {

// How the item's own lookup ended, as DNS names it (RFC 1035 4.1.1 RCODEs; NODATA is NOERROR
// without a record of the type asked, RFC 2308; TIMEOUT is no answer at all). None: no lookup
// was made (a malformed item, a request that could not start), written as null.
enum class DnsOutcome {
    NoError,
    NxDomain,
    NoData,
    ServFail,
    Refused,
    Timeout,
    None,
};

// "NOERROR", "NXDOMAIN", "NODATA", "SERVFAIL", "REFUSED", "TIMEOUT"; "" for None and a value
// outside.
const char* dnsOutcomeText(DnsOutcome outcome);

// The longest key ("RevOrderHostname") with its quotes and colon, a value of 599 bytes each
// written as a six-character \u escape, its quotes and a comma, seven times; the outcome
// member, the braces and the NUL.
inline constexpr std::size_t kJsonLineCapacity =
    kFieldCount * (18 + 1 + 2 + 6 * (kFieldTextCapacity - 1) + 1) + 20 + 2 + 1;

// The object of one item into line (kJsonLineCapacity bytes, NUL-terminated, no line end):
// for each field kind the set names, at its first position, its header key and its text
// (a null text is ""), then "outcome". Every value is a string except Count, a number when
// its text is a plain decimal. Texts are cut at 599 bytes as in the delimited line. In the
// name fields (Hostname, RevOrderHostname, RevHostName) the escapes of the name service
// are undone first ("\DDD" is the byte DDD, "\X" the character X). Then every text keeps
// its valid UTF-8 (RFC 3629) as it is, and every other byte becomes the code point of the
// same value (0xE9 is "é"); quotes, backslashes and control characters are escaped
// (RFC 8259 section 7). So the line is valid UTF-8 and strict JSON whatever the texts hold.
// The outcome None is written as null. Returns the line's length.
std::size_t formatJsonLine(const OutputOptions& options,
                           const FieldTexts& texts,
                           DnsOutcome outcome,
                           char* line);

} // namespace tandril
