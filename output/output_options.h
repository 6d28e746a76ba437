// The three output option sets (probe, reverse batch, forward batch) and the enumerations
// of field kinds and delimiters with their titles and header keys.
#pragma once

#include <cstdint>

namespace tandril {

enum RunKind : std::int32_t {
    RunProbe = 0,
    RunReverseBatch = 1,
    RunForwardBatch = 2,
};

enum FieldKind : std::int32_t {
    None = 0,
    HexAddress = 1,
    DecimalAddress = 2,
    Hostname = 3,
    RevOrderHostname = 4,
    RevHostName = 5,
    Status = 6,
    Count = 7,
};

enum DelimiterKind : std::int32_t {
    Comma = 0,
    Space = 1,
    Tab = 2,
};

inline constexpr int kFieldCount = 7;
inline constexpr int kFieldKindCount = 8;
inline constexpr int kDelimiterKindCount = 3;

struct OutputOptions
{
    std::int32_t fields[kFieldCount] = {HexAddress,  DecimalAddress, Hostname, RevOrderHostname,
                                        RevHostName, Status,         Count};
    std::int32_t whichDelimiter = Comma;
    std::int32_t verifyResultValidity = 1;
    std::int32_t includeInvalidResults = 1;
    std::int32_t fixedLengthOutput = 0;
    std::int32_t listOnlyFound = 0;
};

extern const char* const fieldKindTitles[kFieldKindCount];
extern const char* const fieldKindKeys[kFieldKindCount]; // [0] is "" (None has no key)
extern const char* const delimiterTitles[kDelimiterKindCount];
extern const char delimiterChars[kDelimiterKindCount + 1]; // ", \t"

// The delimiter character of a set; a value outside 0..2 is written as the comma.
char delimiterOf(const OutputOptions& options);

extern OutputOptions outputOptionSets[3];
extern std::int32_t editedRunKind;

// All three sets back to their defaults (tests).
void resetOutputOptions();

} // namespace tandril
