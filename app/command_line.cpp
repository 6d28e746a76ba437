// Command-line options of unattended runs.
//
// The arguments are joined by blanks into one line, as the options were designed for, but
// the blanks that separate arguments are remembered: an option counts only where a word
// begins, its name matches without regard to case, and a value keeps its case and any
// blank inside its own argument. A path value that does not fit its field's limit is
// refused rather than cut, since a cut path names another file.
#include "app/command_line.h"

#include "nameservice/name_service.h"
#include "stores/settings.h"
#include "ui/program_state.h"
#include "window/control_ids.h"
#include "window/dialog_host.h"
#include "window/run_control.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandril {

namespace {

constexpr const char* kKnownOptions[] = {
    "/revbatch",        "/fwdbatch",       "/probe",           "/inifile",
    "/probeendaddr",    "/probestartaddr", "/probenetlog",     "/fwdbatchinfile",
    "/fwdbatchoutfile", "/revbatchinfile", "/revbatchoutfile",
};

// Value limits (characters, terminator included).
constexpr std::size_t kIniFileCapacity = 799;
constexpr std::size_t kAddressCapacity = 79;
constexpr std::size_t kPathValueCapacity = 599;

char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool readableSettingsFile(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    struct stat st = {};
    const bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

} // namespace

CommandLine::CommandLine(const std::vector<std::string>& arguments)
{
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        if (i > 0) {
            m_line.push_back(' ');
            m_separator.push_back(true);
        }
        m_line += arguments[i];
        m_separator.resize(m_line.size(), false);
    }
}

bool CommandLine::wordStartsAt(std::size_t pos) const
{
    return pos == 0 || (pos <= m_line.size() && m_separator[pos - 1]);
}

bool CommandLine::matchesAt(std::size_t pos, const char* option) const
{
    const std::size_t n = std::strlen(option);
    if (n == 0 || pos + n > m_line.size()) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        if (lowerChar(m_line[pos + i]) != lowerChar(option[i])) {
            return false;
        }
    }
    return true;
}

std::size_t CommandLine::findOption(const char* option) const
{
    for (std::size_t pos = 0; pos < m_line.size(); ++pos) {
        if (wordStartsAt(pos) && matchesAt(pos, option)) {
            return pos;
        }
    }
    return std::string::npos;
}

bool CommandLine::knownOptionAt(std::size_t pos) const
{
    if (!wordStartsAt(pos)) {
        return false;
    }
    for (const char* option : kKnownOptions) {
        if (matchesAt(pos, option)) {
            return true;
        }
    }
    return false;
}

void lowerInPlace(char* text)
{
    for (; *text != '\0'; ++text) {
        *text = lowerChar(*text);
    }
}

bool CommandLine::hasOption(const char* option) const
{
    return findOption(option) != std::string::npos;
}

bool CommandLine::optionValueText(const char* option, std::string& value) const
{
    const std::size_t pos = findOption(option);
    if (pos == std::string::npos) {
        return false;
    }
    std::size_t start = pos + std::strlen(option);
    while (start < m_line.size() && (m_line[start] == '=' || m_line[start] == ' ')) {
        ++start;
    }
    value.clear();
    if (knownOptionAt(start)) {
        return true;
    }
    std::size_t end = start;
    while (end < m_line.size() && !m_separator[end] && m_line[end] != ',') {
        ++end;
    }
    value.assign(m_line, start, end - start);
    return true;
}

bool CommandLine::optionValue(const char* option, std::size_t capacity, char* value) const
{
    std::string text;
    if (!optionValueText(option, text)) {
        return false;
    }
    if (capacity == 0) {
        return true;
    }
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memset(value, 0, capacity);
    std::memcpy(value, text.data(), n);
    value[n] = '\0';
    return true;
}

bool CommandLine::selectsRun() const
{
    return hasOption("/revbatch") || hasOption("/fwdbatch") || hasOption("/probe");
}

void CommandLineRun::refuseRun(DialogHost& window, const std::string& path)
{
    const std::string message = "Cannot open file: " + path;
    window.messageBox(message.c_str(), "Can't open", BoxIcon::Warning);
    AutoRun& a = m_autoRun;
    a.failed = 1;
    a.batchRequested = 0;
    a.probeRequested = 0;
    a.unattended = 1;
    a.stage = 3;
}

void CommandLineRun::open(DialogHost& window)
{
    AutoRun& a = m_autoRun;
    a.batchRequested = 0;
    a.probeRequested = 0;
    if (m_line.hasOption("/revbatch")) {
        a.unattended = 1;
        a.reverseSelected = 1;
        a.forwardSelected = 0;
        a.batchRequested = 1;
    }
    if (m_line.hasOption("/fwdbatch")) {
        a.unattended = 1;
        a.forwardSelected = 1;
        a.reverseSelected = 0;
        a.batchRequested = 1;
    }
    if (m_line.hasOption("/probe")) {
        a.unattended = 1;
        a.reverseSelected = 1;
        a.forwardSelected = 0;
        a.probeRequested = 1;
    }
    if (a.batchRequested != 1 && a.probeRequested != 1) {
        return;
    }

    std::string value;
    if (m_line.optionValueText("/inifile", value)) {
        if (value.size() >= kIniFileCapacity) {
            refuseRun(window, value);
            return;
        }
        // The named file replaces the start-up settings for this run, the name servers too;
        // one that cannot be read would silently run with other settings, so nothing runs.
        const std::string path = makeFullPath(value);
        if (value.empty() || !readableSettingsFile(path)
            || !m_state.settings.load(path.c_str(), m_state.optionSets, m_state.cache)) {
            refuseRun(window, path);
            return;
        }
        NameService* names = m_state.names;
        if (names != nullptr && !names->configure(m_state.settings.resolver())) {
            refuseRun(window, path);
            return;
        }
    }

    struct FieldOption
    {
        const char* option;
        std::size_t capacity;
        int field;
        bool isPath;
    };
    const FieldOption fields[] = {
        {"/probeendaddr",    kAddressCapacity,   kIdProbeEnd,   false},
        {"/probestartaddr",  kAddressCapacity,   kIdProbeStart, false},
        {"/probenetlog",     kPathValueCapacity, kIdProbeLog,   true },
        {"/fwdbatchinfile",  kPathValueCapacity, kIdFwdInput,   true },
        {"/fwdbatchoutfile", kPathValueCapacity, kIdFwdOutput,  true },
        {"/revbatchinfile",  kPathValueCapacity, kIdRevInput,   true },
        {"/revbatchoutfile", kPathValueCapacity, kIdRevOutput,  true },
    };
    for (const FieldOption& f : fields) {
        if (!m_line.optionValueText(f.option, value)) {
            continue;
        }
        if (value.size() >= f.capacity) {
            if (f.isPath) {
                refuseRun(window, value);
                return;
            }
            value.resize(f.capacity - 1);
        }
        window.setText(f.field, value.c_str());
    }
    a.unattended = 1;
    a.stage = 0;
}

void CommandLineRun::startRefused()
{
    AutoRun& a = m_autoRun;
    if (a.unattended != 0 && a.stage == 0) {
        a.failed = 1;
    }
}

void CommandLineRun::tick(DialogHost& window, DialogProcedure& mainProcedure)
{
    AutoRun& a = m_autoRun;
    const bool ready = m_state.run.ready.load() == 1;
    switch (a.stage) {
    case 0:
        if (!ready) {
            return;
        }
        if (a.batchRequested == 1 && a.reverseSelected == 1) {
            mainProcedure.handle(window, kMsgCommand, makeCommandWParam(kIdRevRunButton), 0);
            a.stage = 2;
        } else if (a.batchRequested == 1 && a.forwardSelected == 1) {
            mainProcedure.handle(window, kMsgCommand, makeCommandWParam(kIdFwdRunButton), 0);
            a.stage = 2;
        } else if (a.batchRequested == 0 && a.probeRequested == 1) {
            mainProcedure.handle(window, kMsgCommand, makeCommandWParam(kIdProbeButton), 0);
            a.stage = 1;
        }
        return;
    case 1:
    case 2:
        if (ready) {
            a.stage = 3;
        }
        return;
    default:
        // The dialog manager follows an unhandled close request with a Cancel command.
        if (!mainProcedure.handle(window, kMsgClose, 0, 0)) {
            mainProcedure.handle(window, kMsgCommand, makeCommandWParam(kIdCancel), 0);
        }
        return;
    }
}

} // namespace tandril
