// The three output option sets (probe, reverse batch, forward batch) and the enumerations
// of field kinds and delimiters with their titles and header keys.
#pragma once

#include <cstdint>

namespace tandril {

enum class RunKind : std::int32_t {
    RunProbe = 0,
    RunReverseBatch = 1,
    RunForwardBatch = 2,
};

enum class FieldKind : std::int32_t {
    None = 0,
    HexAddress = 1,
    DecimalAddress = 2,
    Hostname = 3,
    RevOrderHostname = 4,
    RevHostName = 5,
    Status = 6,
    Count = 7,
};

enum class DelimiterKind : std::int32_t {
    Comma = 0,
    Space = 1,
    Tab = 2,
};

inline constexpr int kFieldCount = 7;
inline constexpr int kFieldKindCount = 8;
inline constexpr int kDelimiterKindCount = 3;

// A field kind or a delimiter may hold any number the settings file gave it; one outside the
// enumeration is kept as it is and written like None (a field) or the comma (a delimiter).
struct OutputOptions
{
    FieldKind fields[kFieldCount] = {FieldKind::HexAddress,  FieldKind::DecimalAddress,
                                     FieldKind::Hostname,    FieldKind::RevOrderHostname,
                                     FieldKind::RevHostName, FieldKind::Status,
                                     FieldKind::Count};
    DelimiterKind whichDelimiter = DelimiterKind::Comma;
    std::int32_t verifyResultValidity = 1;
    std::int32_t includeInvalidResults = 1;
    std::int32_t fixedLengthOutput = 0;
    std::int32_t listOnlyFound = 0;
};

// The drop-down lists' entries and the header line's keys, by the kinds' numbers.
extern const char* const fieldKindTitles[kFieldKindCount];
extern const char* const fieldKindKeys[kFieldKindCount]; // [0] is "" (None has no key)
extern const char* const delimiterTitles[kDelimiterKindCount];
extern const char delimiterChars[kDelimiterKindCount + 1]; // ", \t"

// The delimiter character of a set; a value outside 0..2 is written as the comma.
char delimiterOf(const OutputOptions& options);

inline constexpr int kRunKindCount = 3;

// The three option sets, one per RunKind: loaded from the settings file, edited by the
// output options dialog, copied by each run when it starts.
struct OutputOptionSets
{
    OutputOptions& operator[](RunKind kind) { return sets[static_cast<int>(kind)]; }
    const OutputOptions& operator[](RunKind kind) const { return sets[static_cast<int>(kind)]; }
    OutputOptions sets[kRunKindCount];
};

} // namespace tandril
