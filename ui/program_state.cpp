/*
 * Builds the program's long-lived objects, wires them to each other by reference and hands the
 * main window its view of them.
 */
#include "ui/program_state.h"

namespace tandril {

// Members are built in the order the class declares them, not in this list's order, so each must
// be declared after those it uses.
ProgramState::ProgramState(WindowSystem& windowSystem, NameService* nameService, Clock& time)
    : windows(windowSystem), names(nameService), clock(time), status(run, clock, &windows),
      settings(makeFullPath(kSettingsFileName)), cache(clock), engine(cache, names, run, &windows),
      immediate(names, run, status), runs(engine, occurrences, cache, settings, run, status, clock)
{
}

MainWindowParts ProgramState::windowParts()
{
    return {.run = run,
            .status = status,
            .worker = worker,
            .clock = clock,
            .engine = engine,
            .immediate = immediate,
            .runs = runs,
            .optionSets = optionSets,
            .cache = cache,
            .settings = settings,
            .dialogs = dialogs};
}

} // namespace tandril
