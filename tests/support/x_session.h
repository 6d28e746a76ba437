// A display of our own for the on-screen tests and bench/window: Xvfb on a display it picks
// itself (-displayfd), optionally managed by openbox, both stopped by pid. On it a test runs
// this executable again with one disabled test of its own selected (the on-screen cases need
// a real X server and the xcb platform), or the program itself, and reads what the X server
// holds: window titles, the windows mapped, the pointer and keyboard through xdotool.
#pragma once

#include <cstdint>
#include <string>
#include <sys/types.h>
#include <utility>
#include <vector>

namespace tandril::test {

enum class WindowManager {
    None,
    Openbox,
};

// "bare" or "openbox", for test names.
const char* windowManagerName(WindowManager wm);

inline constexpr const char* kXvfbPath = "/usr/bin/Xvfb";
inline constexpr const char* kOpenboxPath = "/usr/bin/openbox";
inline constexpr const char* kXdotoolPath = "/usr/bin/xdotool";

// The tools an on-screen test needs, or what is missing ("" when all are there).
std::string missingDisplayTools(WindowManager wm);

class XSession
{
public:
    explicit XSession(WindowManager wm);
    ~XSession();
    XSession(const XSession&) = delete;
    XSession& operator=(const XSession&) = delete;

    // The display is up (and managed, with a window manager); else problem() says why.
    bool ready() const { return m_problem.empty(); }
    const std::string& problem() const { return m_problem; }
    const std::string& display() const { return m_display; }
    WindowManager windowManager() const { return m_wm; }

private:
    // One try at an X server that takes connections; else m_problem says why.
    bool startXvfb();

    WindowManager m_wm;
    pid_t m_xvfb = -1;
    pid_t m_openbox = -1;
    std::string m_display;
    std::string m_problem;
};

using Environment = std::vector<std::pair<std::string, std::string>>;

// Starts a program on the display (DISPLAY set, QT_QPA_PLATFORM=xcb) in dir with its output
// on ours; an empty value in environment unsets the variable. Returns its pid, or -1.
pid_t startOnDisplay(const XSession& x,
                     const std::vector<std::string>& argv,
                     const std::string& dir = "",
                     const Environment& environment = {});

// Runs this executable again on the display with only the named test (a DISABLED_ one);
// true when it passed. Its output appears in ours.
bool runChildTest(const XSession& x, const std::string& test, const Environment& environment = {});

// Waits for the process to end (bounded, so that a hang fails instead of stopping the
// suite); its wait status, or -1 when it was still running and has been killed.
int waitForExit(pid_t pid, int boundMs = 60000);

// Sends the signal and waits until the process has taken it (it is no longer pending), so
// that a next one is not merged with it. False when the process is gone.
bool signalTaken(pid_t pid, int signo);

// Runs xdotool with the arguments on the display (by default the DISPLAY of the
// environment) and waits for it; true on success.
bool xdotool(const std::vector<std::string>& arguments, const std::string& display = "");

} // namespace tandril::test

struct xcb_connection_t;

namespace tandril::test {

// A client connection of the test's own to a display: the titles the X server holds and the
// windows that are mapped, as a window manager or a user would see them.
class XClient
{
public:
    explicit XClient(const std::string& display);
    ~XClient();
    XClient(const XClient&) = delete;
    XClient& operator=(const XClient&) = delete;

    bool connected() const { return m_connection != nullptr; }
    // The title of a window: _NET_WM_NAME, else WM_NAME.
    std::string title(std::uint32_t window);
    // The window is mapped and all its ancestors are: it is on the screen.
    bool viewable(std::uint32_t window);
    // The windows anywhere under the root whose title begins with prefix.
    std::vector<std::uint32_t> windowsTitled(const std::string& prefix);
    // From now on, counts the windows mapped on the root (top-level windows, or a window
    // manager's frames), leaving out override-redirect ones (menus, tooltips).
    void watchMaps();
    int mapsSeen();

private:
    std::uint32_t atom(const char* name);
    void collect(std::uint32_t window, const std::string& prefix, std::vector<std::uint32_t>& out);

    xcb_connection_t* m_connection = nullptr;
    std::uint32_t m_root = 0;
    int m_maps = 0;
};

} // namespace tandril::test
