// The immediate lookups of one address or one name, and the local host's display.
#pragma once

#include "window/run_control.h"

#include <array>
#include <cstddef>

namespace tandril {

class DialogHost;
class NameService;
class StatusDisplay;

// The text a lookup button hands its worker, copied from its field when the button is pressed.
using LookupText = std::array<char, kLookupTextCapacity>;

class ImmediateLookups
{
public:
    // names answers the blocking lookups (none: nothing is found); the workers end with the
    // end protocol on run and status.
    ImmediateLookups(NameService* names, RunControl& run, StatusDisplay& status);

    // The name of a dotted address into result; false, with "WrongFormat", "BadFormat" or
    // "NotFound" in result, when there is none.
    bool lookupAddressNow(DialogHost* window,
                          const char* address,
                          char* result,
                          std::size_t capacity) const;
    // The first address of a name into result, "Unknown" when there is none; false only for a
    // missing argument.
    bool
    lookupNameNow(DialogHost* window, const char* name, char* result, std::size_t capacity) const;
    // Worker body of button 512: field 191 shows the name of the normalised text.
    void singleAddressWorker(DialogHost* window, LookupText text);
    // Worker body of button 511: field 112 shows the address of the text.
    void singleNameWorker(DialogHost* window, const LookupText& text);
    // The local host's name and address in the lookup fields, the status area and the probe
    // range of its network.
    void showLocalHost(DialogHost* window) const;

private:
    // The end protocol: "DONE", 100 %, the spinner stopped, then running cleared and ready set.
    void end(DialogHost* window);

    NameService* m_names;
    RunControl& m_run;
    StatusDisplay& m_status;
};

} // namespace tandril
