// Command-line options of unattended runs.
//
// The arguments are joined by blanks into one line, as the options were designed for, but
// the blanks that separate arguments are remembered: an option counts only where a word
// begins, its name matches without regard to case, and a value keeps its case and any
// blank inside its own argument. A path value that does not fit its field's limit is
// refused rather than cut, since a cut path names another file.
#include "app/command_line.h"

#include "app/arguments.h"
#include "app/probe_range.h"
#include "nameservice/name_service.h"
#include "stores/settings.h"
#include "stores/system_reason.h"
#include "ui/program_state.h"
#include "window/control_ids.h"
#include "window/dialog_host.h"
#include "window/run_control.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tandril {

namespace {

// Only knownOptionAt reads this list. A match is a prefix match and any entry will do, so the
// order does not matter: "/revbatch" already matches where "/revbatchinfile" stands.
constexpr const char* kKnownOptions[] = {
    "/revbatch",        "/fwdbatch",       "/probe",           "/inifile",
    "/probeendaddr",    "/probestartaddr", "/probenetlog",     "/fwdbatchinfile",
    "/fwdbatchoutfile", "/revbatchinfile", "/revbatchoutfile",
};

// Value limits (characters, terminator included).
constexpr std::size_t kIniFileCapacity = 799;
// With the terminator counted, 78 characters fit. open() cuts a longer address to that length,
// while a path at or over its own limit ends the run.
constexpr std::size_t kAddressCapacity = 79;
constexpr std::size_t kPathValueCapacity = 599;

// Works on ASCII only and ignores the locale, so the bytes of a UTF-8 path or name pass through
// unchanged.
char lowerChar(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// Why a settings file cannot be read, "" when it can: the system's reason for the open, or
// a folder's.
std::string settingsFileRefusal(const std::string& path)
{
    // Without waiting for a FIFO's writer: its settings are read later, interruptibly.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        return systemReason(errno);
    }
    // The reason is fetched from errno straight after the call that failed and before close, which
    // may set errno itself.
    struct stat st = {};
    std::string reason;
    if (::fstat(fd, &st) != 0) {
        reason = systemReason(errno);
    } else if (S_ISDIR(st.st_mode)) {
        // Opening a folder read-only succeeds, so no errno is left to report and the matching code
        // is supplied by hand.
        reason = systemReason(EISDIR);
    } else if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode) && !S_ISCHR(st.st_mode)) {
        reason = "not a file, pipe or device";
    }
    ::close(fd);
    return reason;
}

// None maps to the reverse batch as well, but open() returns before it applies any option for that
// mode.
RunKind runKindOf(RunMode mode)
{
    switch (mode) {
    case RunMode::Forward:
        return RunKind::RunForwardBatch;
    case RunMode::Probe:
        return RunKind::RunProbe;
    default:
        return RunKind::RunReverseBatch;
    }
}

} // namespace

// m_line and m_separator grow in step, one flag for each character; the lookups index both with
// the same position. {"/inifile", "a b.ini"} gives "/inifile a b.ini" with only flag 8 set: the
// blank at 10 lies inside an argument and stays false. resize adds false flags and leaves the
// earlier ones alone.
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
    const ParsedArguments parsed = parseArguments(arguments);
    if (parsed.ok() && parsed.invocation().action == ArgumentAction::Run) {
        m_plan = planOf(parsed.invocation());
    }
}

// m_line stays empty here, so hasOption and the value lookups find nothing; such an object answers
// through plan() and selectsRun() alone.
CommandLine::CommandLine(RunPlan plan) : m_plan(std::move(plan)) {}

// pos may equal the line's length, which is a word start when the last argument is empty. Beyond
// that the size test comes first and keeps m_separator from being read out of range.
bool CommandLine::wordStartsAt(std::size_t pos) const
{
    return pos == 0 || (pos <= m_line.size() && m_separator[pos - 1]);
}

// Compares only the option's own length and does not look at what follows, hence the prefix
// matches. An empty option matches nowhere; without that test it would match at every word.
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

// Scans from the left, so the first of a repeated option wins. Text that looks like an option
// after a blank inside an argument is passed over.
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

// Returns false and leaves value alone when the option is absent; true with an empty value means
// it is there without one. "/revbatchinfile=a b.txt" as one argument gives "a b.txt"; as two
// arguments, split at the blank, it gives "a". "/inifile=x,y" gives "x".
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
    // This test needs a word start. In "/inifile=/probe.ini" the value follows '=', so it is kept;
    // with "/inifile" and "/probe.ini" as two arguments it starts a word, matches "/probe" and the
    // value comes out empty.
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

// The buffer must really have capacity characters, since all of them are zeroed before the copy. A
// longer value is cut without notice: capacity 4 turns "abcdef" into "abc". An absent option
// leaves the buffer as it was.
bool CommandLine::optionValue(const char* option, std::size_t capacity, char* value) const
{
    std::string text;
    if (!optionValueText(option, text)) {
        return false;
    }
    // Without this, capacity - 1 would wrap round to the largest size and the copy would write
    // into a buffer of no length.
    if (capacity == 0) {
        return true;
    }
    const std::size_t n = std::min(text.size(), capacity - 1);
    std::memset(value, 0, capacity);
    std::memcpy(value, text.data(), n);
    value[n] = '\0';
    return true;
}

// The general wording is for a list in which each entry reads as an address but the name service
// still turned the configuration down.
std::string unusableServersReason(const std::vector<std::string>& servers)
{
    const std::string problem = serverListProblem(servers);
    return problem.empty() ? "the name servers cannot be used" : "name_servers: " + problem;
}

// The path goes through shownText because it comes from the command line; the reason is printed as
// it is.
void printReason(const std::string& path, const std::string& reason)
{
    if (!reason.empty()) {
        std::fprintf(stderr, "tandril: %s: %s\n", shownText(path).c_str(), reason.c_str());
        std::fflush(stderr);
    }
}

// Prints the text unescaped and adds no "tandril: " prefix, so callers build the full line and
// pass argument text through shownText first, as resumeRefused does.
void printRefusal(const std::string& text)
{
    std::fprintf(stderr, "%s\n", text.c_str());
    std::fflush(stderr);
}

// Stage 3 makes the next tick send the close request. Clearing both requests and setting
// unattended keeps the flags consistent wherever open() stopped.
void CommandLineRun::refuseRun(DialogHost& window,
                               const std::string& path,
                               const std::string& reason)
{
    const std::string message = "Cannot open file: " + path;
    window.messageBox(message.c_str(), "Can't open", BoxIcon::Warning);
    printReason(path, reason);
    AutoRun& a = m_autoRun;
    a.failed = 1;
    a.batchRequested = 0;
    a.probeRequested = 0;
    a.unattended = 1;
    a.stage = 3;
}

// The order matters: the settings file is loaded first, the options are laid over it, then the
// fields are filled. Each refusal returns at once and leaves stage at 3, so nothing later may
// reset it.
void CommandLineRun::open(DialogHost& window)
{
    AutoRun& a = m_autoRun;
    const RunPlan& plan = m_line.plan();
    a.batchRequested = 0;
    a.probeRequested = 0;
    switch (plan.mode) {
    case RunMode::Reverse:
        a.reverseSelected = 1;
        a.forwardSelected = 0;
        a.batchRequested = 1;
        break;
    case RunMode::Forward:
        a.forwardSelected = 1;
        a.reverseSelected = 0;
        a.batchRequested = 1;
        break;
    case RunMode::Probe:
        // The probe marks the reverse batch as selected too, but batchRequested stays 0, and that
        // is what leads tick to the probe button.
        a.reverseSelected = 1;
        a.forwardSelected = 0;
        a.probeRequested = 1;
        break;
    case RunMode::None:
        return;
    }
    a.unattended = 1;
    // The program ends with this one operation and deletes its work files unread.
    m_state.runs.setCountFileWritten(false);

    if (plan.settingsFile) {
        const std::string& value = *plan.settingsFile;
        if (value.size() >= kIniFileCapacity) {
            refuseRun(window, value,
                      "the path is longer than " + std::to_string(kIniFileCapacity - 1)
                          + " characters");
            return;
        }
        // The named file replaces the start-up settings for this run, the name servers too;
        // one that cannot be read would silently run with other settings, so nothing runs.
        const std::string path = makeFullPath(value);
        if (value.empty()) {
            refuseRun(window, path, "the file name is empty");
            return;
        }
        // Checked ahead of load because load tells only success or failure. If load fails after
        // this check passed, no system reason is at hand and EACCES is reported instead.
        if (std::string reason = settingsFileRefusal(path); !reason.empty()) {
            refuseRun(window, path, reason);
            return;
        }
        if (!m_state.settings.load(path.c_str(), m_state.optionSets, m_state.cache)) {
            refuseRun(window, path, systemReason(EACCES));
            return;
        }
    }
    if (!applyOptions(window)) {
        return;
    }

    struct FieldOption
    {
        // A reference into the plan, which m_line holds for longer than this table lives.
        const std::optional<std::string>& value;
        const char* option;
        std::size_t capacity;
        int field;
        bool isPath;
    };
    const FieldOption fields[] = {
        {plan.probeEnd,   "/probeendaddr",    kAddressCapacity,   kIdProbeEnd,   false},
        {plan.probeStart, "/probestartaddr",  kAddressCapacity,   kIdProbeStart, false},
        {plan.probeLog,   "/probenetlog",     kPathValueCapacity, kIdProbeLog,   true },
        {plan.fwdInput,   "/fwdbatchinfile",  kPathValueCapacity, kIdFwdInput,   true },
        {plan.fwdOutput,  "/fwdbatchoutfile", kPathValueCapacity, kIdFwdOutput,  true },
        {plan.revInput,   "/revbatchinfile",  kPathValueCapacity, kIdRevInput,   true },
        {plan.revOutput,  "/revbatchoutfile", kPathValueCapacity, kIdRevOutput,  true },
    };
    for (const FieldOption& f : fields) {
        // An option that was not given leaves its field with the text it already has.
        if (!f.value) {
            continue;
        }
        std::string value = *f.value;
        if (value.size() >= f.capacity) {
            if (f.isPath) {
                refuseRun(window, value,
                          "the path is longer than " + std::to_string(f.capacity - 1)
                              + " characters");
                return;
            }
            value.resize(f.capacity - 1);
        }
        // Only the message is given here. The empty text still goes into the field, and the
        // failure is recorded through startRefused when the window turns the press down.
        if (value.empty() && f.isPath) {
            // The window would return to idle without a word; the command line says why.
            printRefusal(std::string("tandril: ") + f.option + ": the file name is empty");
        }
        window.setText(f.field, value.c_str());
    }
    // Reached only when nothing was refused; from here tick may start the operation.
    a.stage = 0;
}

bool CommandLineRun::applyOptions(DialogHost& window)
{
    const RunPlan& plan = m_line.plan();
    const ConventionalOptions& o = plan.options;
    // A copy: timeout, tries, servers and query cap changed below reach the name service but not
    // the stored settings.
    ResolverConfig resolver = m_state.settings.resolver();
    if (!o.servers.empty()) {
        resolver.servers = o.servers;
    }
    if (o.timeoutMs) {
        resolver.timeoutMs = *o.timeoutMs;
    }
    if (o.tries) {
        resolver.tries = *o.tries;
    }
    if (o.inFlight) {
        // Over the settings file's value; the run sizes its slots from the settings.
        m_state.settings.setLookupsInFlight(*o.inFlight);
        // Read back from the settings, so the name service and the run's slots work from the same
        // number.
        resolver.lookupsInFlight = m_state.settings.lookupsInFlight();
    }
    if (o.queriesPerSecond) {
        // This run's name service only: the settings keep the file's cap.
        resolver.queriesPerSecond = *o.queriesPerSecond;
    }
    m_autoRun.servers = resolver.servers;
    // When nothing here could change the resolver, the name service keeps the configuration it
    // has.
    if (plan.settingsFile || !o.servers.empty() || o.timeoutMs || o.tries || o.inFlight
        || o.queriesPerSecond) {
        NameService* names = m_state.names;
        if (names != nullptr && !names->configure(resolver)) {
            const std::string source =
                plan.settingsFile ? makeFullPath(*plan.settingsFile) : std::string("--servers");
            refuseRun(window, source,
                      o.servers.empty() ? unusableServersReason(resolver.servers)
                                        : "the name servers cannot be used");
            return false;
        }
    }

    // Only the set of the selected kind is changed; a forward run leaves the reverse batch's
    // options alone.
    OutputOptions& set = m_state.optionSets[runKindOf(plan.mode)];
    // This option can switch the setting either way. The plain flags after it can only switch on,
    // so leaving one out keeps what the settings say.
    if (o.verify) {
        set.verifyResultValidity = *o.verify ? 1 : 0;
    }
    if (o.includeInvalid) {
        set.includeInvalidResults = 1;
    }
    if (o.onlyFound) {
        set.listOnlyFound = 1;
    }
    if (o.fixedLength) {
        set.fixedLengthOutput = 1;
    }
    // Replaces the whole field order, the unnamed rest included, rather than merging it with the
    // settings' order.
    if (o.fields) {
        std::copy(o.fields->begin(), o.fields->end(), set.fields);
    }
    if (o.delimiter) {
        set.whichDelimiter = *o.delimiter;
    }
    if (o.cacheMinutes) {
        m_state.cache.setDurationSeconds(*o.cacheMinutes * 60);
    }
    if (o.noCache) {
        m_state.cache.setDisabled(true);
    }

    applyAddressFamilies(o);
    SweepPart part;
    part.shard = o.shard;
    part.resume = o.resume;
    m_state.runs.setSweepPart(part);

    OutputForm form;
    form.standardInput = plan.standardInput;
    form.standardOutput = plan.standardOutput;
    form.lfLineEnds = o.lf;
    // Unless asked for either way, the header line is written to a named file and left out on
    // standard output.
    form.header = o.header.value_or(!plan.standardOutput);
    form.jsonLines = o.jsonLines;
    m_state.runs.setOutputForm(form);
    return true;
}

void CommandLineRun::applyAddressFamilies(const ConventionalOptions& o)
{
    if (o.ipv6) {
        m_state.runs.setIpv6(true);
    }
    if (o.family) {
        m_state.runs.setForwardFamily(*o.family);
    }
}

bool CommandLineRun::ipv6RangeRefused(const std::string& start, const std::string& end)
{
    const bool startColon = start.find(':') != std::string::npos;
    if (!startColon && end.find(':') == std::string::npos) {
        return false;
    }
    std::string refusal;
    if (!m_state.runs.ipv6ForRun()) {
        refusal = std::string("tandril: ") + (startColon ? "/probestartaddr" : "/probeendaddr")
                  + ": '" + shownText(startColon ? start : end)
                  + "' is an IPv6 address; IPv6 is taken with --ipv6 or ipv6=1 in section "
                    "[general]";
    } else if (std::string why = ipv6RangeRefusal("/probestartaddr", "/probeendaddr", start, end);
               !why.empty()) {
        refusal = "tandril: " + why;
    } else {
        return false;
    }
    printRefusal(refusal);
    m_autoRun.usageRefused = 1;
    return true;
}

// Reads the fields rather than the plan, since an address not given on the command line comes from
// what the window already holds. The IPv6 check goes first, because the IPv4 reading below does
// not apply to such texts.
bool CommandLineRun::probeRangeRefused(DialogHost& window)
{
    const std::string start = window.text(kIdProbeStart);
    const std::string end = window.text(kIdProbeEnd);
    if (ipv6RangeRefused(start, end)) {
        return true;
    }
    if (m_state.runs.ipv6ForRun() && start.find(':') != std::string::npos) {
        return false; // an IPv6 range the probe takes
    }
    for (const auto& [option, text] : {
             std::pair{"/probestartaddr", &start},
             std::pair{"/probeendaddr",   &end  }
    }) {
        if (std::string refusal = rangeTextRefusal(option, *text); !refusal.empty()) {
            printRefusal(refusal);
            m_autoRun.failed = 1;
            return true;
        }
    }
    // Both texts have passed rangeTextRefusal by now. A wrap sets usageRefused, whereas an
    // unreadable text above sets failed, so the two end with different statuses.
    const ProbeWalk walk = probeWalkOfTexts(start, end);
    if (walk.wraps) {
        printRefusal(wrapRefusal(start, end, walk));
        m_autoRun.usageRefused = 1;
        return true;
    }
    return false;
}

// Needs open() to have run: it compares against the path in the field and the option set with this
// run's options already applied.
bool CommandLineRun::resumeRefused(DialogHost& window)
{
    const RunPlan& plan = m_line.plan();
    if (!plan.options.resume) {
        return false;
    }
    const RunKind kind = runKindOf(plan.mode);
    const int field = plan.mode == RunMode::Probe     ? kIdProbeLog
                      : plan.mode == RunMode::Forward ? kIdFwdOutput
                                                      : kIdRevOutput;
    const std::string path = window.text(field);
    const std::string reason =
        m_state.runs.resumeRefusal(kind, path.c_str(), m_state.optionSets[kind]);
    if (reason.empty()) {
        return false;
    }
    printRefusal("tandril: --resume: " + shownText(path) + ": " + reason);
    m_autoRun.usageRefused = 1;
    return true;
}

void CommandLineRun::startRefused()
{
    AutoRun& a = m_autoRun;
    // tick moves the stage on only after the button's handler returns, so a refusal during its own
    // press still finds stage 0. A refusal at a later stage, or in interactive use, is not
    // counted.
    if (a.unattended != 0 && a.stage == 0) {
        a.failed = 1;
    }
}

void CommandLineRun::tick(DialogHost& window, DialogProcedure& mainProcedure)
{
    AutoRun& a = m_autoRun;
    // Read once per tick. A run begun in this tick is therefore judged finished in a later one at
    // the earliest.
    const bool ready = m_state.run.ready.load() == 1;
    switch (a.stage) {
    case 0:
        if (!ready) {
            return;
        }
        // Waits for ready like the start itself, and comes before started is set, so a refused run
        // never counts as started.
        if (resumeRefused(window)) {
            a.stage = 3;
            return;
        }
        if (a.batchRequested == 1 && a.reverseSelected == 1) {
            a.started = 1;
            mainProcedure.handle(window, kMsgCommand, makeCommandWParam(kIdRevRunButton), 0);
            a.stage = 2;
        } else if (a.batchRequested == 1 && a.forwardSelected == 1) {
            a.started = 1;
            mainProcedure.handle(window, kMsgCommand, makeCommandWParam(kIdFwdRunButton), 0);
            a.stage = 2;
        } else if (a.batchRequested == 0 && a.probeRequested == 1) {
            if (probeRangeRefused(window)) {
                a.stage = 3;
                return;
            }
            a.started = 1;
            mainProcedure.handle(window, kMsgCommand, makeCommandWParam(kIdProbeButton), 0);
            a.stage = 1;
        }
        return;
    case 1:
    case 2:
        // Ready again after the press means the operation is over. A press that was refused leaves
        // ready at 1, so it too moves on to closing at the next tick.
        if (ready) {
            a.stage = 3;
        }
        return;
    // Stage 3 stays as it is, so the close request is repeated each tick until the window is gone.
    default:
        // The dialog manager follows an unhandled close request with a Cancel command.
        if (!mainProcedure.handle(window, kMsgClose, 0, 0)) {
            mainProcedure.handle(window, kMsgCommand, makeCommandWParam(kIdCancel), 0);
        }
        return;
    }
}

} // namespace tandril
