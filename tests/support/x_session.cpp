/*
 * Gives a test a private X display, runs programs on it and observes their windows. An XSession
 * starts Xvfb, learns the display number through a pipe, waits until connections succeed and, if
 * asked, starts openbox and waits until it manages the screen. If that fails, the reason is left
 * in m_problem. Programs then go through the same fork and exec helper with DISPLAY set, and their
 * end is awaited with a time bound. XClient looks at the display over its own XCB connection, to
 * find windows by title and count those that get mapped.
 */
#include "tests/support/x_session.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <xcb/xcb.h>

namespace tandril::test {

namespace {

constexpr int kStartBoundMs = 30000;

// Returns the child's pid, or -1 when fork fails. The child reports its own failures by exit
// status: 126 if it cannot enter dir, 127 if execv fails. It leaves by _exit so that the parent's
// exit handlers and copied stdio buffers do not run a second time.
pid_t spawn(const std::vector<std::string>& argv,
            const std::string& dir,
            const Environment& environment,
            bool quiet,
            int keepFd = -1,
            const std::string& logPath = "")
{
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (!dir.empty() && chdir(dir.c_str()) != 0) {
        _exit(126);
    }
    for (const auto& [name, value] : environment) {
        // An empty value removes the variable. Entries are applied in order and overwrite, so the
        // last one for a name wins.
        if (value.empty()) {
            unsetenv(name.c_str());
        } else {
            setenv(name.c_str(), value.c_str(), 1);
        }
    }
    if (quiet) {
        const int out = logPath.empty() ? open("/dev/null", O_WRONLY)
                                        : open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        dup2(out, 1);
        dup2(out, 2);
    }
    // Nothing of ours but keepFd is inherited (the X server's -displayfd pipe).
    for (int fd = 3; fd < 1024; ++fd) {
        if (fd != keepFd) {
            close(fd);
        }
    }
    std::vector<char*> args;
    for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
}

// Ends the child and reaps it, then sets pid to -1 so that a second call does nothing and cannot
// signal a reused pid.
void stop(pid_t& pid)
{
    if (pid > 0) {
        kill(pid, SIGTERM);
        waitpid(pid, nullptr, 0);
        pid = -1;
    }
}

// The window manager has taken the screen: it names itself on the root window.
bool accepts(const std::string& display)
{
    // xcb_connect returns an object even on failure; the error has to be asked for, and the object
    // still has to be released by xcb_disconnect.
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    const bool ok = xcb_connection_has_error(c) == 0;
    xcb_disconnect(c);
    return ok;
}

bool managed(const std::string& display)
{
    xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
    bool found = false;
    if (xcb_connection_has_error(c) == 0) {
        const char* name = "_NET_SUPPORTING_WM_CHECK";
        // The 1 is only_if_exists: the probe does not create the atom itself, and gets
        // XCB_ATOM_NONE as long as no client has.
        xcb_intern_atom_reply_t* a = xcb_intern_atom_reply(
            c, xcb_intern_atom(c, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr);
        if (a != nullptr && a->atom != XCB_ATOM_NONE) {
            const xcb_window_t root = xcb_setup_roots_iterator(xcb_get_setup(c)).data->root;
            xcb_get_property_reply_t* p = xcb_get_property_reply(
                c, xcb_get_property(c, 0, root, a->atom, XCB_ATOM_WINDOW, 0, 1), nullptr);
            // The request asked for one 32-bit unit, so a window id that is present is 4 bytes
            // long.
            found = p != nullptr && xcb_get_property_value_length(p) >= 4;
            free(p);
        }
        free(a);
    }
    xcb_disconnect(c);
    return found;
}

} // namespace

const char* windowManagerName(WindowManager wm)
{
    return wm == WindowManager::Openbox ? "openbox" : "bare";
}

// Gives the missing tools separated by commas; an empty string means that all the tools needed are
// there. openbox counts only when wm asks for it.
std::string missingDisplayTools(WindowManager wm)
{
    std::string missing;
    for (const char* tool : {kXvfbPath, kXdotoolPath}) {
        if (access(tool, X_OK) != 0) {
            missing += std::string(missing.empty() ? "" : ", ") + tool;
        }
    }
    if (wm == WindowManager::Openbox && access(kOpenboxPath, X_OK) != 0) {
        missing += std::string(missing.empty() ? "" : ", ") + kOpenboxPath;
    }
    return missing;
}

bool XSession::startXvfb()
{
    int fds[2];
    if (pipe(fds) != 0) {
        m_problem = "no pipe";
        return false;
    }
    const std::string log = "/tmp/tandril-xvfb-" + std::to_string(getpid()) + ".log";
    // -noreset: the server stays as it is when its last client leaves (a probe, a test's
    // program between two runs).
    m_xvfb = spawn({kXvfbPath, "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x1024x24",
                    "-nolisten", "tcp", "-noreset"},
                   "", {}, true, fds[1], log);
    // The parent must drop its copy of the write end: while it is open, read would not report end
    // of file when the server dies.
    close(fds[1]);
    // The server writes its number and the newline apart: the pipe stays open until the
    // newline came, or the second write fails and the server dies.
    std::string number;
    const auto bound = std::chrono::steady_clock::now() + std::chrono::milliseconds(kStartBoundMs);
    while (m_xvfb > 0 && number.find('\n') == std::string::npos
           && std::chrono::steady_clock::now() < bound) {
        // Waits in slices of 100 ms so that the loop also checks the overall bound while nothing
        // arrives.
        pollfd p{fds[0], POLLIN, 0};
        char buffer[16];
        if (poll(&p, 1, 100) == 1) {
            const ssize_t n = read(fds[0], buffer, sizeof buffer);
            if (n <= 0) {
                break;
            }
            number.append(buffer, static_cast<std::size_t>(n));
        }
    }
    close(fds[0]);
    // Only a number completed by its newline counts: "99\n" gives ":99", while a "9" cut short
    // leaves m_display empty and the start counts as failed.
    if (number.find('\n') != std::string::npos) {
        m_display = ":" + number.substr(0, number.find('\n'));
    }
    bool ok = !m_display.empty();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ok && !accepts(m_display)) {
        // waitpid has reaped the server here, so its pid must not be used again: -1 ends this loop
        // and makes a later stop() do nothing.
        if (waitpid(m_xvfb, nullptr, WNOHANG) == m_xvfb) {
            m_xvfb = -1; // it ended
        }
        ok = m_xvfb > 0 && std::chrono::steady_clock::now() < deadline;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!ok) {
        m_problem = m_display.empty() ? std::string("Xvfb did not start: ")
                                      : "Xvfb on " + m_display + " takes no connection: ";
        if (FILE* f = std::fopen(log.c_str(), "r")) {
            char text[512] = {};
            m_problem += std::string(text, std::fread(text, 1, sizeof text - 1, f));
            std::fclose(f);
        }
    }
    // A running server keeps writing through its open descriptor; only the name goes away.
    std::remove(log.c_str());
    return ok;
}

XSession::XSession(WindowManager wm) : m_wm(wm)
{
    // Up to three servers are tried. A failed attempt may have set m_display before connections
    // were refused, so it is cleared: an empty m_display is the sign below that no server came up.
    // m_problem then keeps the last reason.
    for (int attempt = 0; attempt < 3; ++attempt) {
        if (startXvfb()) {
            m_problem.clear();
            break;
        }
        stop(m_xvfb);
        m_display.clear();
    }
    if (m_display.empty()) {
        return;
    }
    // One deadline for all openbox attempts together, not 30 seconds for each.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // openbox now and then cannot open a display that has just come up: it is tried again.
    for (int attempt = 0; wm == WindowManager::Openbox && attempt < 3; ++attempt) {
        const std::string log = "/tmp/tandril-openbox-" + std::to_string(getpid()) + ".log";
        m_openbox = spawn(
            {
                kOpenboxPath, "--sm-disable"
        },
            "", {{"DISPLAY", m_display}}, true, -1, log);
        int status = 0;
        bool exited = false;
        while (!managed(m_display) && !exited) {
            exited = waitpid(m_openbox, &status, WNOHANG) == m_openbox;
            if (std::chrono::steady_clock::now() > deadline) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        // Asks once more, as the manager may have taken the screen just as the deadline ended the
        // loop.
        if (!exited && managed(m_display)) {
            m_problem.clear();
            std::remove(log.c_str());
            break;
        }
        m_problem = "openbox did not take the display " + m_display + " (status "
                    + std::to_string(status) + "): ";
        if (FILE* f = std::fopen(log.c_str(), "r")) {
            char text[512] = {};
            m_problem += std::string(text, std::fread(text, 1, sizeof text - 1, f));
            std::fclose(f);
        }
        std::remove(log.c_str());
        // Still running but past the deadline: another try would have no time left. Only an
        // openbox that exited by itself is started again, and as the loop above already reaped it,
        // its pid is just forgotten.
        if (!exited) {
            stop(m_openbox);
            break;
        }
        m_openbox = -1;
    }
}

XSession::~XSession()
{
    // The window manager goes first, while its display still exists.
    stop(m_openbox);
    stop(m_xvfb);
}

pid_t startOnDisplay(const XSession& x,
                     const std::vector<std::string>& argv,
                     const std::string& dir,
                     const Environment& environment)
{
    Environment env = {
        {"DISPLAY",         x.display()},
        {"QT_QPA_PLATFORM", "xcb"      }
    };
    // The caller's entries come last and so override the two defaults; an empty value takes a
    // default away again.
    env.insert(env.end(), environment.begin(), environment.end());
    return spawn(argv, dir, env, false);
}

bool runChildTest(const XSession& x, const std::string& test, const Environment& environment)
{
    // The link is resolved in the child just before exec, when it is still a copy of this process,
    // so the same test executable runs again. The extra flag lets the filter pick tests that are
    // disabled in a normal run.
    const pid_t child = startOnDisplay(
        x, {"/proc/self/exe", "--gtest_also_run_disabled_tests", "--gtest_filter=" + test}, "",
        environment);
    const int status = waitForExit(child, 300000);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Returns the raw wait status, to be read with WIFEXITED and WEXITSTATUS, or -1 if there is
// nothing to wait for or the bound passed. In the latter case the child is killed and reaped
// first.
int waitForExit(pid_t pid, int boundMs)
{
    // waitpid would take -1, a failed fork, as "any child" and could reap another one, such as the
    // X server.
    if (pid <= 0) {
        return -1;
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(boundMs);
    for (;;) {
        int status = 0;
        const pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return status;
        }
        if (done < 0 && errno != EINTR) {
            return -1;
        }
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

bool signalTaken(pid_t pid, int signo)
{
    if (kill(pid, signo) != 0) {
        return false;
    }
    const std::string status = "/proc/" + std::to_string(pid) + "/status";
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < deadline) {
        FILE* f = std::fopen(status.c_str(), "r");
        if (f == nullptr) {
            return false;
        }
        // All bits set: if no ShdPnd line is read, the signal counts as still pending and the loop
        // goes on.
        unsigned long long pending = ~0ull;
        char line[256];
        while (std::fgets(line, sizeof line, f) != nullptr) {
            // ShdPnd: the signals pending for the whole process, a hexadecimal mask.
            if (std::strncmp(line, "ShdPnd:", 7) == 0) {
                pending = std::strtoull(line + 7, nullptr, 16);
            }
        }
        std::fclose(f);
        // Signal n is bit n - 1: SIGTERM, 15, is mask 0x4000. A clear bit says the signal left the
        // queue, not that its handler has finished.
        if ((pending & (1ull << (signo - 1))) == 0) {
            return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

bool xdotool(const std::vector<std::string>& arguments, const std::string& display)
{
    std::vector<std::string> argv = {kXdotoolPath};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    Environment env;
    // Without a display given, the tool inherits DISPLAY from this process.
    if (!display.empty()) {
        env.emplace_back("DISPLAY", display);
    }
    const pid_t pid = spawn(argv, "", env, false);
    const int status = waitForExit(pid, 30000);
    return status != -1 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

XClient::XClient(const std::string& display)
{
    m_connection = xcb_connect(display.c_str(), nullptr);
    // A failed connection is released at once and leaves m_connection null, which the destructor
    // checks.
    if (xcb_connection_has_error(m_connection) != 0) {
        xcb_disconnect(m_connection);
        m_connection = nullptr;
        return;
    }
    m_root = xcb_setup_roots_iterator(xcb_get_setup(m_connection)).data->root;
}

XClient::~XClient()
{
    if (m_connection != nullptr) {
        xcb_disconnect(m_connection);
    }
}

std::uint32_t XClient::atom(const char* name)
{
    xcb_intern_atom_reply_t* reply = xcb_intern_atom_reply(
        m_connection,
        xcb_intern_atom(m_connection, 0, static_cast<std::uint16_t>(std::strlen(name)), name),
        nullptr);
    const std::uint32_t a = reply != nullptr ? reply->atom : std::uint32_t{XCB_ATOM_NONE};
    free(reply);
    return a;
}

std::string XClient::title(std::uint32_t window)
{
    // The UTF-8 name is preferred, and WM_NAME is read only if that is missing or empty. The types
    // of the two differ, so any type is accepted. The length of 1024 is in 4-byte units: at most
    // 4096 bytes are read.
    for (const std::uint32_t property : {atom("_NET_WM_NAME"), std::uint32_t{XCB_ATOM_WM_NAME}}) {
        xcb_get_property_reply_t* reply = xcb_get_property_reply(
            m_connection,
            xcb_get_property(m_connection, 0, window, property, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024),
            nullptr);
        std::string text;
        if (reply != nullptr && xcb_get_property_value_length(reply) > 0) {
            text.assign(static_cast<const char*>(xcb_get_property_value(reply)),
                        static_cast<std::size_t>(xcb_get_property_value_length(reply)));
        }
        free(reply);
        if (!text.empty()) {
            return text;
        }
    }
    return {};
}

bool XClient::viewable(std::uint32_t window)
{
    xcb_get_window_attributes_reply_t* a = xcb_get_window_attributes_reply(
        m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
    // Viewable means that the window and all its ancestors are mapped. A window already destroyed
    // gives no reply and counts as not shown.
    const bool shown = a != nullptr && a->map_state == XCB_MAP_STATE_VIEWABLE;
    free(a);
    return shown;
}

// Walks the whole tree below window, a parent before its children, because a window manager may
// put a program's window inside a frame. The start window itself is not tested.
void XClient::collect(std::uint32_t window,
                      const std::string& prefix,
                      std::vector<std::uint32_t>& out)
{
    xcb_query_tree_reply_t* tree =
        xcb_query_tree_reply(m_connection, xcb_query_tree(m_connection, window), nullptr);
    // The window may vanish between being listed and being asked; its branch is then skipped.
    if (tree == nullptr) {
        return;
    }
    const xcb_window_t* children = xcb_query_tree_children(tree);
    const int count = xcb_query_tree_children_length(tree);
    for (int i = 0; i < count; ++i) {
        // rfind from position 0 can match only at the start: "Set" finds "Setup" but not "My
        // Setup". An empty prefix matches every window.
        if (title(children[i]).rfind(prefix, 0) == 0) {
            out.push_back(children[i]);
        }
        collect(children[i], prefix, out);
    }
    free(tree);
}

std::vector<std::uint32_t> XClient::windowsTitled(const std::string& prefix)
{
    std::vector<std::uint32_t> out;
    collect(m_root, prefix, out);
    return out;
}

void XClient::watchMaps()
{
    const std::uint32_t mask = XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY;
    xcb_change_window_attributes(m_connection, m_root, XCB_CW_EVENT_MASK, &mask);
    // The focus reply is not used. Waiting for it proves that the server has handled the mask
    // request before it, so maps from now on are reported.
    free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
}

int XClient::mapsSeen()
{
    // A round trip first: every event sent before it has arrived.
    free(xcb_get_input_focus_reply(m_connection, xcb_get_input_focus(m_connection), nullptr));
    while (xcb_generic_event_t* e = xcb_poll_for_event(m_connection)) {
        // The mask drops the top bit, which marks events sent by another client. Only direct
        // children of the root count, and override-redirect windows such as menus and tooltips do
        // not. m_maps is a running total: one map before each of two calls gives 1, then 2.
        if ((e->response_type & 0x7f) == XCB_MAP_NOTIFY) {
            const auto* map = reinterpret_cast<xcb_map_notify_event_t*>(e);
            if (map->event == m_root && map->override_redirect == 0) {
                ++m_maps;
            }
        }
        free(e);
    }
    return m_maps;
}

} // namespace tandril::test
