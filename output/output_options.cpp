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

OutputOptions outputOptionSets[3];
std::int32_t editedRunKind = RunReverseBatch;

char delimiterOf(const OutputOptions& options)
{
    const int which = options.whichDelimiter;
    return which >= 0 && which < kDelimiterKindCount ? delimiterChars[which] : ',';
}

void resetOutputOptions()
{
    for (auto& set : outputOptionSets) {
        set = OutputOptions{};
    }
}

} // namespace tandril
