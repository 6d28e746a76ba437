// Occurrence counts and the work files of a batch run: "~td-cnt.NNN" (a profile file of
// counts) and "~td-adr.NNN" (the distinct items in order of first occurrence).
#pragma once

#include <memory>
#include <string>

namespace tandril {

class OccurrenceStore
{
public:
    // No work files yet: both paths are empty until createWorkFiles.
    OccurrenceStore();
    OccurrenceStore(const OccurrenceStore&) = delete;
    OccurrenceStore& operator=(const OccurrenceStore&) = delete;
    // Leaves the work files where they are: deleteWorkFiles removes them.
    ~OccurrenceStore();

    // The count file "~td-cnt.NNN" (empty before createWorkFiles).
    const std::string& countFilePath() const { return m_countPath; }
    // The item file "~td-adr.NNN" (empty before createWorkFiles).
    const std::string& itemFilePath() const { return m_itemPath; }

    // Picks the first free number 000..998 in the working directory and creates both files
    // exclusively, each holding an empty line pair, and holds a lock on each while the store
    // lives. A number whose files no live copy holds is taken back. False when no number is
    // free.
    bool createWorkFiles();
    // Empties the counts and the count file.
    void resetCounts();
    // Counts one more occurrence of an address (its normalised form); returns the new count.
    long incrementAddressCount(const char* address);
    // The count of an address so far, 0 when it never occurred.
    long addressCount(const char* address) const;
    // Counts one more occurrence of a name (blanks around it and ASCII case ignored);
    // returns the new count.
    long incrementNameCount(const char* name);
    // The same for n items at once, in order: counts[i] is the new count of the i-th (the
    // scan's way: one lock for many).
    void incrementAddressCounts(const char* const* addresses, std::size_t n, long* counts);
    void incrementNameCounts(const char* const* names, std::size_t n, long* counts);
    // The count of a name so far, 0 when it never occurred.
    long nameCount(const char* name) const;
    // The counts of n items at once (the lookup pass's way: one lock for many).
    void addressCounts(const char* const* addresses, std::size_t n, long* counts) const;
    void nameCounts(const char* const* names, std::size_t n, long* counts) const;
    // The count file becomes the counts, when they changed since it was last written (the end
    // of an operation, before the profile's flush). False when the file could not be written.
    bool writeCounts();
    // Deletes both work files (exit).
    void deleteWorkFiles();

private:
    struct Counts;
    void relockCountFile();
    std::string m_countPath;
    std::string m_itemPath;
    // The descriptors that carry this copy's locks on its two files.
    int m_countLock = -1;
    int m_itemLock = -1;
    std::unique_ptr<Counts> m_counts;
};

// Length in bytes, 0 when the file cannot be opened for reading (or is not a regular file).
long long fileLength(const char* path);

} // namespace tandril
