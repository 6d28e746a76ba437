// The system's words for an errno value, as the console shows them after a box's text.
#pragma once

#include <string>

namespace tandril {

// "No such file or directory" for ENOENT, and so on; safe to call from any thread.
std::string systemReason(int err);

} // namespace tandril
