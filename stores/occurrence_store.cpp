// Occurrence counts in the count file ("~td-cnt.NNN") and the item file ("~td-adr.NNN").
// The number NNN is claimed by creating both files exclusively, so two copies of the program
// in one directory never share a pair and no file or link planted in advance is written
// through. Counts go through the profile index in one step per increment; the count file
// mirrors them when the operation's changes are flushed.
#include "stores/occurrence_store.h"

#include "stores/address_key.h"
#include "stores/profile.h"
#include "stores/settings.h"

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandril {
namespace {

constexpr const char* kCountFileName = "~td-cnt.000";
constexpr const char* kItemFileName = "~td-adr.000";
constexpr const char* kEmptyFile = "\r\n\r\n";
constexpr int kHighestNumber = 998;

std::string gCountPath;
std::string gItemPath;

// True when a file, a directory or a link (even a dangling one) has the name.
bool nameTaken(const std::string& path)
{
    struct stat st
    {
    };
    return ::lstat(path.c_str(), &st) == 0 || errno != ENOENT;
}

int createExclusive(const std::string& path)
{
    return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
}

bool writeEmpty(int fd)
{
    const std::size_t n = std::strlen(kEmptyFile);
    return ::write(fd, kEmptyFile, n) == static_cast<ssize_t>(n);
}

long readCount(const char* section)
{
    char text[20];
    if (getPrivateProfileString(section, "count", "0", text, sizeof text, gCountPath.c_str())
        == 0) {
        return 0;
    }
    const char* p = text;
    while (*p == ' ' || (*p >= '\t' && *p <= '\r')) {
        ++p;
    }
    const bool negative = *p == '-';
    if (*p == '-' || *p == '+') {
        ++p;
    }
    long v = 0;
    for (; *p >= '0' && *p <= '9'; ++p) {
        const int digit = *p - '0';
        if (v > (LONG_MAX - digit) / 10) {
            return negative ? LONG_MIN : LONG_MAX; // as strtol clamps
        }
        v = v * 10 + digit;
    }
    return negative ? -v : v;
}

} // namespace

const std::string& countFilePath() { return gCountPath; }

const std::string& itemFilePath() { return gItemPath; }

bool createWorkFiles()
{
    if (gCountPath.empty()) {
        gCountPath = makeFullPath(kCountFileName);
        gItemPath = makeFullPath(kItemFileName);
    }
    for (int n = 0; n <= kHighestNumber; ++n) {
        char number[8];
        std::snprintf(number, sizeof number, "%03d", n);
        gCountPath.replace(gCountPath.size() - 3, 3, number);
        gItemPath.replace(gItemPath.size() - 3, 3, number);
        if (nameTaken(gCountPath) || nameTaken(gItemPath)) {
            continue;
        }
        const int count = createExclusive(gCountPath);
        if (count < 0) {
            continue;
        }
        const int items = createExclusive(gItemPath);
        if (items < 0) {
            // Ours and empty: take it away again rather than leave a number blocked.
            ::close(count);
            ::unlink(gCountPath.c_str());
            continue;
        }
        const bool written = writeEmpty(count) && writeEmpty(items);
        ::close(count);
        ::close(items);
        if (written) {
            return true;
        }
        ::unlink(gCountPath.c_str());
        ::unlink(gItemPath.c_str());
    }
    return false;
}

void resetCounts()
{
    if (!gCountPath.empty()) {
        profileReplaceFile(gCountPath.c_str(), kEmptyFile);
    }
}

long incrementAddressCount(const char* address)
{
    char key[kAddressKeyCapacity];
    return profileIncrementCount(addressKey(address, key), "count", gCountPath.c_str());
}

long addressCount(const char* address)
{
    char key[kAddressKeyCapacity];
    return readCount(addressKey(address, key));
}

long incrementNameCount(const char* name)
{
    return profileIncrementCount(name, "count", gCountPath.c_str());
}

long nameCount(const char* name) { return readCount(name); }

long long fileLength(const char* path)
{
    // Non-blocking, so that a named pipe does not hang the caller.
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return 0;
    }
    struct stat st
    {
    };
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular ? static_cast<long long>(st.st_size) : 0;
}

void deleteWorkFiles()
{
    if (!gCountPath.empty()) {
        profileDeleteFile(gCountPath.c_str());
    }
    if (!gItemPath.empty()) {
        ::unlink(gItemPath.c_str());
    }
}

void resetOccurrenceStoreForTests()
{
    gCountPath.clear();
    gItemPath.clear();
}

} // namespace tandril
