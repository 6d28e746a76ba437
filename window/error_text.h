// The system's text for an error number, safe on any thread: strerror may hand every thread
// one shared buffer, strerror_r fills the caller's.
#pragma once

#include <cstring>
#include <string>

namespace tandril {

inline std::string errorText(int error)
{
    char buffer[128] = {};
    // The GNU form: returns the text, in buffer or in the library's own constant storage.
    return strerror_r(error, buffer, sizeof buffer);
}

} // namespace tandril
