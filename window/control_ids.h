// Control ids of the main window "TANDRIL_DIALOG" that more than the window procedure uses.
#pragma once

namespace tandril {

inline constexpr int kIdAddressResult = 191; // host name found for field 192
inline constexpr int kIdAddressInput = 192;  // address to look up
inline constexpr int kIdNameInput = 111;     // host name to look up
inline constexpr int kIdNameResult = 112;    // address found for field 111
inline constexpr int kIdProbeStart = 121;
inline constexpr int kIdProbeEnd = 122;
inline constexpr int kIdProbeLog = 123;
inline constexpr int kIdRevInput = 131;
inline constexpr int kIdRevOutput = 132;
inline constexpr int kIdFwdInput = 141;
inline constexpr int kIdFwdOutput = 142;
inline constexpr int kIdLookupAddressButton = 512;
inline constexpr int kIdLookupNameButton = 511;
inline constexpr int kIdProbeButton = 522;
inline constexpr int kIdRevRunButton = 533;
inline constexpr int kIdFwdRunButton = 543;

} // namespace tandril
