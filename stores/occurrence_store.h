// Occurrence counts and the work files of a batch run: "~td-cnt.NNN" (a profile file of
// counts) and "~td-adr.NNN" (the distinct items in order of first occurrence).
#pragma once

#include <string>

namespace tandril {

const std::string& countFilePath();
const std::string& itemFilePath();

// Picks the first free number 000..998 and creates both files exclusively.
bool createWorkFiles();
void resetCounts();
long incrementAddressCount(const char* address);
long addressCount(const char* address);
long incrementNameCount(const char* name);
long nameCount(const char* name);
// Length in bytes, 0 when the file cannot be opened for reading (or is not a regular file).
long long fileLength(const char* path);
// Deletes both work files (exit).
void deleteWorkFiles();

void resetOccurrenceStoreForTests();

} // namespace tandril
