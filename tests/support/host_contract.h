// The window host contract: one test suite that every host (headless, Qt) must pass. It
// drives a host only through WindowSystem, DialogHost and the small HostDriver below.
//
// To run it over a host, implement HostDriver and HostFactory for it and, in one test file
// of that host's test executable, at file scope:
//
//     TANDRIL_INSTANTIATE_HOST_CONTRACT(Headless, &myFactory);
//
// The suite calls runModal on the test's own thread, which thereby is the UI thread, and
// plays the user from a second thread.
#pragma once

#include "window/dialog_host.h"

#include <chrono>
#include <cstdint>
#include <functional>
#include <gtest/gtest.h>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace tandril::test {

struct ShownBox
{
    std::string text;
    std::string caption;
    BoxIcon icon = BoxIcon::Information;
};

// The user's side of one host. Input goes to the innermost open dialog; the calls are made
// from a thread other than the UI thread and may return before the input is handled, but
// the host handles them in the order given, after messages posted before them.
class HostDriver
{
public:
    virtual ~HostDriver() = default;
    // Dialog hosts obtained from it stay valid (calls on them harmless) until the driver is
    // destroyed, also after their dialog ended.
    virtual WindowSystem& windowSystem() = 0;
    virtual void click(int id) = 0;  // a push button: its command (notification 0)
    virtual void pressEscape() = 0;  // gives command 2
    virtual void pressEnter() = 0;   // the default button's command
    virtual void requestClose() = 0; // title-bar close: kMsgClose
    virtual void focus(int id) = 0;  // the user moves the focus to the control
    // true: boxes shown from now on stay open until answerBox; false: answered OK at once.
    virtual void holdBoxes(bool hold) = 0;
    virtual int openBoxCount() = 0;
    virtual bool answerBox(int answer) = 0; // the innermost open box
    virtual std::vector<ShownBox> boxesShown() = 0;
};

class HostFactory
{
public:
    virtual ~HostFactory() = default;
    virtual std::unique_ptr<HostDriver> make() = 0;
    // Letters and digits only: it names the tests.
    virtual std::string name() const = 0;
};

inline void PrintTo(HostFactory* factory, std::ostream* os) { *os << factory->name(); }

// A procedure that records what it receives and lets a test add behaviour per message.
class ScriptedProcedure : public DialogProcedure
{
public:
    struct Seen
    {
        unsigned message;
        std::uintptr_t wParam;
        long lParam;
        bool onUiThread;
    };
    using Hook = std::function<bool(DialogHost&, unsigned, std::uintptr_t, long)>;

    // Called for every message after it is recorded; its result is the procedure's.
    Hook hook;
    // Result of kMsgInitDialog when no hook handles it differently.
    bool initResult = true;
    // Called on the UI thread after the opening message was handled.
    std::function<void()> onOpen;

    bool handle(DialogHost& dialog, unsigned message, std::uintptr_t wParam, long lParam) override;

    // Any thread.
    DialogHost* host();
    std::vector<Seen> seen();
    int count(unsigned message);
    int countCommand(int id, unsigned notification);
    // kMsgTest messages with this wParam.
    int countTest(std::uintptr_t wParam);
    bool finished();
    void setFinished();

private:
    std::mutex m_mutex;
    DialogHost* m_host = nullptr;
    std::vector<Seen> m_seen;
    bool m_finished = false;
};

// A message number private to the suite (application range).
inline constexpr unsigned kMsgTest = 0x8000 + 0x101;

class HostContract : public ::testing::TestWithParam<HostFactory*>
{
protected:
    void SetUp() override;
    void TearDown() override;

    HostDriver& driver() { return *m_driver; }
    WindowSystem& system() { return m_driver->windowSystem(); }

    // Runs the dialog on this thread. The script starts on a second thread once the dialog
    // has handled its opening message and the loop runs; when it returns, every dialog of the test
    // still open is ended (so a failed wait cannot hang the test). Returns runModal's result.
    int runWithScript(const DialogTemplate& dialog,
                      ScriptedProcedure& procedure,
                      const std::function<void()>& script);
    // Opens a nested dialog from a handler on the UI thread and marks it finished after.
    int runChild(DialogHost& owner, const DialogTemplate& dialog, ScriptedProcedure& procedure);
    // Waits until everything queued for the dialog so far, and what it posts while handling
    // that, has been handled.
    void settle(ScriptedProcedure& procedure);
    static bool waitFor(const std::function<bool()>& pred,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

private:
    void track(ScriptedProcedure& procedure);
    void endAll();

    std::unique_ptr<HostDriver> m_driver;
    std::mutex m_mutex;
    std::vector<ScriptedProcedure*> m_procedures;
    int m_settleSerial = 0;
};

// One host per instantiation: a stable test name instead of the factory's address.
inline std::string hostContractName(const ::testing::TestParamInfo<HostFactory*>& info)
{
    return info.param->name();
}

// Makes sure the suite's object file is linked into the instantiating executable.
bool hostContractLinked();

} // namespace tandril::test

#define TANDRIL_INSTANTIATE_HOST_CONTRACT(prefix, factory)                                         \
    namespace tandril::test {                                                                      \
    INSTANTIATE_TEST_SUITE_P(prefix, HostContract, ::testing::Values(factory), hostContractName);  \
    [[maybe_unused]] static const bool kHostContractLinked##prefix = hostContractLinked();         \
    }
