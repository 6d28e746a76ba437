// The immediate lookups of one address or one name, and the local host's display.
#pragma once

#include <cstddef>

namespace tandril {

class DialogHost;

bool lookupAddressNow(DialogHost* window, const char* address, char* result, std::size_t capacity);
bool lookupNameNow(DialogHost* window, const char* name, char* result, std::size_t capacity);
void singleAddressWorker(DialogHost* window);
void singleNameWorker(DialogHost* window);
void showLocalHost(DialogHost* window);

} // namespace tandril
