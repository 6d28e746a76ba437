// libFuzzer target for the command line: both forms through parseArguments, and an accepted
// unattended run through CommandLineRun (its opening fills the main window's fields, its first
// tick presses the operation's button) on the headless host with a program state of its own.
// No run starts: the button press goes to a procedure that only records it. The working
// directory is a scratch folder in /dev/shm holding two settings files and a folder; a
// settings path with a '/' is parsed but not opened, so nothing outside it is read.
//
// Input: the arguments, separated by NUL bytes.
//
// Checks: parsing is deterministic; a refusal is one line beginning "tandril: "; the
// conventional form refuses any slash option in option position; an accepted slash line
// selects the mode the joined-line options select (the rule command lines always had) and
// gives each option the value the joined line gives it; the fields the run fills stay within
// their capacities and hold the values; a run that cannot go on says why on stderr.
#include "app/command_line.h"

#include "app/arguments.h"
#include "app/run_plan.h"
#include "nameservice/scripted_name_service.h"
#include "ui/headless/headless_host.h"
#include "ui/program_state.h"
#include "ui/templates.h"
#include "window/clock.h"
#include "window/control_ids.h"

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <optional>
#include <string>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

using namespace tandril;

namespace {

constexpr std::size_t kMaxArguments = 48;
constexpr std::size_t kAddressField = 78; // characters a probe address field holds
constexpr std::size_t kPathField = 598;   // ... a path field
constexpr std::size_t kSettingsPath = 798;

[[noreturn]] void
fail(const char* what, const std::vector<std::string>& args, const std::string& detail = {})
{
    std::fprintf(stderr, "command_line fuzz: %s\narguments:", what);
    for (const std::string& a : args) {
        std::fprintf(stderr, " [%s]", a.c_str());
    }
    std::fprintf(stderr, "\n%s\n", detail.c_str());
    std::abort();
}

void put(std::string& out, const char* name, const std::optional<std::string>& v)
{
    out += name;
    out += v ? "=[" + *v + "]\n" : " absent\n";
}

// Everything a parse gives, as text: two parses of one argv must give the same.
std::string describe(const ParsedArguments& p)
{
    if (!p.ok()) {
        return "refused: " + p.error();
    }
    const Invocation& inv = p.invocation();
    std::string out = "action " + std::to_string(static_cast<int>(inv.action)) + " form "
                      + std::to_string(static_cast<int>(inv.form)) + " mode "
                      + std::to_string(static_cast<int>(inv.mode)) + " headless "
                      + std::to_string(inv.headless) + "\n";
    const SlashValues& s = inv.slash;
    put(out, "ini", s.iniFile);
    put(out, "pstart", s.probeStart);
    put(out, "pend", s.probeEnd);
    put(out, "plog", s.probeLog);
    put(out, "fin", s.fwdInput);
    put(out, "fout", s.fwdOutput);
    put(out, "rin", s.revInput);
    put(out, "rout", s.revOutput);
    const ConventionalOptions& o = inv.options;
    put(out, "input", o.input);
    put(out, "output", o.output);
    put(out, "settings", o.settingsFile);
    for (const std::string& server : o.servers) {
        out += "server " + server + "\n";
    }
    out += "numbers " + std::to_string(o.timeoutMs.value_or(-1)) + " "
           + std::to_string(o.tries.value_or(-1)) + " "
           + std::to_string(o.cacheMinutes.value_or(-1)) + " "
           + std::to_string(o.inFlight.value_or(-1)) + "\n";
    out += "flags " + std::to_string(o.verify.value_or(false))
           + std::to_string(o.verify.has_value()) + std::to_string(o.includeInvalid)
           + std::to_string(o.onlyFound) + std::to_string(o.fixedLength) + std::to_string(o.lf)
           + std::to_string(o.header.value_or(false)) + std::to_string(o.header.has_value())
           + std::to_string(o.noCache) + std::to_string(o.quiet) + std::to_string(o.window) + "\n";
    if (o.fields) {
        for (FieldKind k : *o.fields) {
            out += std::to_string(static_cast<int>(k)) + ",";
        }
        out += "\n";
    }
    out += "delimiter " + std::to_string(o.delimiter ? static_cast<int>(*o.delimiter) : -1) + "\n";
    out += "probe " + std::to_string(o.probeStart) + " " + std::to_string(o.probeEnd) + " "
           + std::to_string(o.probeCount) + " " + std::to_string(o.probeWraps) + "\n";
    for (const std::string& w : inv.warnings) {
        out += "warning " + w + "\n";
    }
    return out;
}

// One line of a message: "tandril: " and something, no control byte.
bool oneLine(const std::string& text)
{
    return text.rfind("tandril: ", 0) == 0 && text.size() > 9
           && std::none_of(text.begin(), text.end(), [](char c) {
                  return static_cast<unsigned char>(c) < 0x20 || c == 0x7F;
              });
}

// What the run printed on stderr: lines of their own, each ended by a newline.
bool linesOfTheirOwn(const std::string& said)
{
    std::size_t at = 0;
    while (at < said.size()) {
        const std::size_t nl = said.find('\n', at);
        if (nl == std::string::npos || !oneLine(said.substr(at, nl - at))) {
            return false;
        }
        at = nl + 1;
    }
    return true;
}

bool equalNoCase(const std::string& a, const char* b)
{
    const std::size_t n = std::strlen(b);
    if (a.size() != n) {
        return false;
    }
    for (std::size_t i = 0; i < n; ++i) {
        const char x = (a[i] >= 'A' && a[i] <= 'Z') ? static_cast<char>(a[i] + 32) : a[i];
        if (x != b[i]) {
            return false;
        }
    }
    return true;
}

constexpr const char* kSlashNames[] = {
    "/revbatch",        "/fwdbatch",       "/probe",           "/inifile",
    "/probeendaddr",    "/probestartaddr", "/probenetlog",     "/fwdbatchinfile",
    "/fwdbatchoutfile", "/revbatchinfile", "/revbatchoutfile",
};

// The scratch working directory, made once; the state's own files would be made there.
struct Scratch
{
    std::string dir;
    Scratch()
    {
        for (const char* base : {"/dev/shm", "/tmp"}) {
            dir = std::string(base) + "/tandril-cl-fuzz-" + std::to_string(::getpid());
            if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) {
                break;
            }
        }
        home = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (home < 0 || ::chdir(dir.c_str()) != 0) {
            std::abort();
        }
        write("s.ini", "[general]\r\nname_servers=127.0.0.1:5353\r\nlookup_tries=1\r\n");
        write("t.ini", "[OPTION00]\r\nFORMAT00=6\r\n");
        ::mkdir("d.ini", 0700);
        leave();
        std::atexit([] {
            const std::string& d = scratch().dir;
            for (const char* f : {"/s.ini", "/t.ini", "/tandril.ini", "/~cache2.ini"}) {
                ::unlink((d + f).c_str());
            }
            ::rmdir((d + "/d.ini").c_str());
            ::rmdir(d.c_str());
        });
    }
    // libFuzzer reads its corpus by relative paths: the scratch folder is the working
    // directory only while an input runs.
    void enter() const
    {
        if (::chdir(dir.c_str()) != 0) {
            std::abort();
        }
    }
    void leave() const
    {
        if (::fchdir(home) != 0) {
            std::abort();
        }
    }
    int home = -1;
    static void write(const char* name, const char* text)
    {
        FILE* f = std::fopen(name, "wb");
        if (f == nullptr) {
            std::abort();
        }
        std::fputs(text, f);
        std::fclose(f);
    }
    static const Scratch& scratch()
    {
        static const Scratch* s = new Scratch; // never destroyed: the exit handler uses it
        return *s;
    }
};

// stderr goes to an in-memory file while the run is driven, so its lines can be checked.
class CapturedStderr
{
public:
    CapturedStderr()
    {
        static const int fd = ::memfd_create("stderr", 0);
        m_fd = fd;
        std::fflush(stderr);
        m_saved = ::dup(2);
        if (::ftruncate(m_fd, 0) != 0 || ::lseek(m_fd, 0, SEEK_SET) != 0 || ::dup2(m_fd, 2) < 0) {
            std::abort();
        }
    }
    ~CapturedStderr() { restore(); }
    CapturedStderr(const CapturedStderr&) = delete;
    CapturedStderr& operator=(const CapturedStderr&) = delete;

    std::string text()
    {
        std::fflush(stderr);
        std::string out;
        char buffer[4096];
        ssize_t n = 0;
        off_t at = 0;
        while ((n = ::pread(m_fd, buffer, sizeof buffer, at)) > 0) {
            out.append(buffer, static_cast<std::size_t>(n));
            at += n;
        }
        return out;
    }
    void restore()
    {
        if (m_saved >= 0) {
            std::fflush(stderr);
            ::dup2(m_saved, 2);
            ::close(m_saved);
            m_saved = -1;
        }
    }

private:
    int m_fd = -1;
    int m_saved = -1;
};

// The main procedure of a run that never starts: it records the buttons pressed.
class RecordingProcedure final : public DialogProcedure
{
public:
    bool handle(DialogHost&, unsigned message, std::uintptr_t wParam, long) override
    {
        if (message == kMsgCommand) {
            pressed.push_back(static_cast<int>(wParam & 0xFFFF));
        }
        return true;
    }
    std::vector<int> pressed;
};

bool isRegularFile(const std::string& name)
{
    struct stat st = {};
    return ::stat(name.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The mode the joined line selects, by the rule the slash form always had: each option at
// a word start, a longer one beginning with it counting too; a batch wins over the probe,
// the forward batch over the reverse one, and the probe makes the batch the reverse one.
RunMode joinedLineMode(const CommandLine& line)
{
    const bool rev = line.hasOption("/revbatch");
    const bool fwd = line.hasOption("/fwdbatch");
    const bool probe = line.hasOption("/probe");
    bool reverse = rev;
    bool forward = fwd;
    if (fwd) {
        reverse = false;
    }
    if (probe) {
        reverse = true;
        forward = false;
    }
    const bool batch = rev || fwd;
    if (batch && reverse) {
        return RunMode::Reverse;
    }
    if (batch && forward) {
        return RunMode::Forward;
    }
    return probe ? RunMode::Probe : RunMode::None;
}

void checkSlashAgainstJoinedLine(const std::vector<std::string>& args, const Invocation& inv)
{
    std::vector<std::string> rest;
    for (const std::string& a : args) {
        // The program's own options, which the slash form leaves out wherever they stand.
        if (a != "--help" && a != "-h" && a != "--version" && a != "--headless"
            && a != "--report-memory") {
            rest.push_back(a);
        }
    }
    const CommandLine joined(rest);
    if (joinedLineMode(joined) != inv.mode) {
        fail("the slash form selects another mode than the joined line", args,
             "parsed mode " + std::to_string(static_cast<int>(inv.mode)) + ", joined "
                 + std::to_string(static_cast<int>(joinedLineMode(joined))));
    }
    const struct
    {
        const char* option;
        const std::optional<std::string>& value;
    } values[] = {
        {"/inifile",         inv.slash.iniFile   },
        {"/probestartaddr",  inv.slash.probeStart},
        {"/probeendaddr",    inv.slash.probeEnd  },
        {"/probenetlog",     inv.slash.probeLog  },
        {"/fwdbatchinfile",  inv.slash.fwdInput  },
        {"/fwdbatchoutfile", inv.slash.fwdOutput },
        {"/revbatchinfile",  inv.slash.revInput  },
        {"/revbatchoutfile", inv.slash.revOutput },
    };
    for (const auto& v : values) {
        std::string text;
        const bool found = joined.optionValueText(v.option, text);
        if (found != v.value.has_value() || (found && text != *v.value)) {
            fail("a slash value differs from the joined line's", args,
                 std::string(v.option) + ": parsed "
                     + (v.value ? "[" + *v.value + "]" : std::string("absent")) + ", joined "
                     + (found ? "[" + text + "]" : std::string("absent")));
        }
    }
}

// Drives an accepted unattended run up to its first button press.
void checkRun(const std::vector<std::string>& args, const Invocation& inv)
{
    const RunPlan plan = planOf(inv);
    if (plan.settingsFile && plan.settingsFile->find('/') != std::string::npos) {
        return; // would read outside the scratch folder
    }
    HeadlessWindowSystem windows;
    ScriptedNameService names;
    SystemClock clock;
    ProgramState state(windows, &names, clock);
    const CommandLine line(plan);
    AutoRun autoRun;
    HeadlessDialog& window = windows.open(mainDialogTemplate());
    CapturedStderr captured;
    CommandLineRun run(line, state, autoRun);
    run.open(window);

    const struct
    {
        const std::optional<std::string>& value;
        int field;
        bool isPath;
    } fields[] = {
        {plan.probeStart, kIdProbeStart, false},
        {plan.probeEnd,   kIdProbeEnd,   false},
        {plan.probeLog,   kIdProbeLog,   true },
        {plan.fwdInput,   kIdFwdInput,   true },
        {plan.fwdOutput,  kIdFwdOutput,  true },
        {plan.revInput,   kIdRevInput,   true },
        {plan.revOutput,  kIdRevOutput,  true },
    };
    bool refusable = false;
    if (plan.settingsFile) {
        refusable = plan.settingsFile->size() > kSettingsPath || !isRegularFile(*plan.settingsFile);
    }
    for (const auto& f : fields) {
        refusable = refusable || (f.isPath && f.value && f.value->size() > kPathField);
    }
    if (autoRun.unattended != 1) {
        fail("an unattended run is not marked unattended", args);
    }
    if (!linesOfTheirOwn(captured.text())) {
        fail("the run's stderr is not lines of their own", args, captured.text());
    }
    if ((autoRun.failed != 0) != refusable) {
        fail(refusable ? "a run that cannot go on was not refused" : "a sound run was refused",
             args, captured.text());
    }
    for (const auto& f : fields) {
        const std::string text = window.text(f.field);
        if (text.size() > (f.isPath ? kPathField : kAddressField)) {
            fail("a field holds more than its capacity", args, std::to_string(f.field));
        }
        if (!refusable && f.value) {
            const std::string expected = f.isPath ? *f.value : f.value->substr(0, kAddressField);
            if (text != expected) {
                fail("a field does not hold its value", args,
                     std::to_string(f.field) + ": [" + text + "]");
            }
        }
    }
    if (refusable) {
        const std::string said = captured.text();
        if (autoRun.stage != 3 || said.rfind("tandril: ", 0) != 0 || windows.boxes().size() != 1) {
            fail("a refused run does not say why once", args, said);
        }
        return;
    }

    RecordingProcedure procedure;
    state.run.ready.store(1);
    run.tick(window, procedure);
    const int expected = plan.mode == RunMode::Forward   ? kIdFwdRunButton
                         : plan.mode == RunMode::Reverse ? kIdRevRunButton
                                                         : kIdProbeButton;
    const std::string said = captured.text();
    if (!linesOfTheirOwn(said)) {
        fail("the run's stderr is not lines of their own", args, said);
    }
    if (procedure.pressed.empty()) {
        if (plan.mode != RunMode::Probe || (autoRun.failed == 0 && autoRun.usageRefused == 0)
            || autoRun.stage != 3 || said.find("tandril: ") == std::string::npos) {
            fail("a run neither started nor said why", args, said);
        }
        return;
    }
    if (procedure.pressed.size() != 1 || procedure.pressed[0] != expected || autoRun.started != 1) {
        fail("the run pressed another button", args);
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const Scratch& scratch = Scratch::scratch();
    scratch.enter();
    struct Leave
    {
        const Scratch& s;
        ~Leave() { s.leave(); }
    } leave{scratch};
    std::vector<std::string> args;
    const char* p = reinterpret_cast<const char*>(data);
    const char* end = p + size;
    while (args.size() < kMaxArguments) {
        const char* nul = static_cast<const char*>(std::memchr(p, '\0', end - p));
        args.emplace_back(p, nul != nullptr ? nul : end);
        if (nul == nullptr) {
            break;
        }
        p = nul + 1;
    }
    if (size == 0) {
        args.clear();
    }

    const ParsedArguments parsed = parseArguments(args);
    const std::string first = describe(parsed);
    if (describe(parseArguments(args)) != first) {
        fail("two parses of the same arguments differ", args, first);
    }
    if (!parsed.ok()) {
        const std::string& e = parsed.error();
        if (!oneLine(e)) {
            fail("a refusal is not one line of its own", args, e);
        }
        return 0;
    }
    const Invocation& inv = parsed.invocation();
    for (const std::string& w : inv.warnings) {
        if (!oneLine(w)) {
            fail("a warning is not one line of its own", args, w);
        }
    }
    const bool conventional =
        !args.empty() && (args[0] == "reverse" || args[0] == "forward" || args[0] == "probe");
    if (conventional != (inv.form == ArgumentForm::Conventional)) {
        fail("the form is not the first word's", args);
    }
    if (conventional) {
        // A slash option right after the mode word is in option position, whatever follows.
        for (const char* name : kSlashNames) {
            std::vector<std::string> with = args;
            with.insert(with.begin() + 1,
                        args.size() > 1 ? std::string(name) + "=" + args[1] : std::string(name));
            if (parseArguments(with).ok()) {
                fail("the conventional form took a slash option", with);
            }
        }
        // Help and version end the reading where they stand, as getopt's callers do: what
        // follows is not read.
        for (const std::string& a : args) {
            if (a == "--" || inv.action != ArgumentAction::Run) {
                break;
            }
            for (const char* name : kSlashNames) {
                if (equalNoCase(a.substr(0, a.find('=')), name)) {
                    // As a value of the option before it this is no option; as an operand
                    // it would have been refused.
                    const auto at = &a - args.data();
                    const std::string& before = args[static_cast<std::size_t>(at - 1)];
                    const bool takesValue =
                        before == "-o"
                        || (before.size() > 2 && before[0] == '-' && before.back() == 'o'
                            && before[1] != '-')
                        || (before.rfind("--", 0) == 0 && before.find('=') == std::string::npos);
                    if (!takesValue) {
                        fail("the conventional form took a slash option", args, a);
                    }
                }
            }
        }
    } else if (inv.action == ArgumentAction::Run) {
        checkSlashAgainstJoinedLine(args, inv);
    }
    if (inv.action == ArgumentAction::Run && inv.mode != RunMode::None) {
        checkRun(args, inv);
    }
    return 0;
}
