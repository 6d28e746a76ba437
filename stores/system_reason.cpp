#include "stores/system_reason.h"

#include <cstring>

namespace tandril {

std::string systemReason(int err)
{
    // The GNU strerror_r: it returns the text, in buffer or in a table of its own.
    char buffer[128];
    return ::strerror_r(err, buffer, sizeof buffer);
}

} // namespace tandril
