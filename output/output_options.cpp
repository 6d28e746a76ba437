/*
 * Holds the tables that turn field kind and delimiter numbers into titles, header keys and
 * characters, with a bounds-checked lookup for the delimiter.
 */
#include "output/output_options.h"

namespace tandril {

const char* const fieldKindTitles[kFieldKindCount] = {
    "None",          "IP address in hex",      "IP address in decimal",
    "Hostname",      "Reverse-order hostname", "Hostname from reverse lookup",
    "Lookup status", "Count of occurrences"};
const char* const fieldKindKeys[kFieldKindCount] = {
    "",       "HexAddress", "DecimalAddress", "Hostname", "RevOrderHostname", "RevHostName",
    "Status", "Count"};
const char* const delimiterTitles[kDelimiterKindCount] = {"Comma", "Space", "Tab"};
const char delimiterChars[kDelimiterKindCount + 1] = ", \t";

char delimiterOf(const OutputOptions& options)
{
    const auto which = static_cast<std::int32_t>(options.whichDelimiter);
    // 2 picks the tab; 3, which would reach the closing NUL, and -1 both give the comma.
    return which >= 0 && which < kDelimiterKindCount ? delimiterChars[which] : ',';
}

} // namespace tandril
