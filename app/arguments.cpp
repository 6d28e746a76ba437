// The command line, checked argument by argument before anything runs.
//
// Slash form. The program's own options (--help, -h, --version, --headless) are taken out
// wherever they stand, as they always were. In option position an argument is an option
// only when it is a known name, or a value option followed by '=' or a blank and its value;
// the value ends at a comma, and when nothing follows the name in its own argument it comes
// from the next arguments after any '=' and blanks, unless a known option begins there (then
// it is empty). A value is never checked. Anything else in option position that starts with
// '/' or '-' is refused. A value option selects its mode as its name begins with it
// (/revbatchinfile the reverse batch), and the modes combine as applyCommandLine combines
// them, so every command line this form took before selects what it did.
//
// Conventional form. getopt_long's rules without abbreviations: long options take their
// value after '=' or as the next argument, short ones bundle (-qo FILE, -oFILE), "--" ends
// the options, "-" is an operand, and options and operands may be mixed.
#include "app/arguments.h"

#include "app/exit_status.h"
#include "app/probe_range.h"
#include "output/output_options.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cstring>

namespace tandril {

namespace {

// ---- names ---------------------------------------------------------------------------------

enum class SlashKind { Mode, Value };

// One row of the slash table. parseSlash matches an argument against name, ors selects into the
// run's modes and, for a Value row, stores the text through the member pointer value. slashRefusal
// uses the same rows to tell a user of the conventional form what to type instead.
struct SlashOption
{
    // Includes the leading slash and is compared without regard to case, so the prefix tests cover
    // the slash too.
    const char* name;
    SlashKind kind;
    // None for /inifile, which therefore sets a file without choosing what runs.
    RunMode selects; // the mode its name begins with
    // nullptr in the Mode rows. parseSlash goes on to the next argument before it would
    // dereference this, so a Mode row must keep its kind.
    std::optional<std::string> SlashValues::*value;
    const char* conventional; // what the conventional form takes instead
};

// Several names begin with another one (/probe and /probeendaddr). The order of rows does not
// decide between them, because parseSlash accepts a name only when it fills the argument or, for a
// Value row, is followed by '=' or a blank. The order does show in suggestions: nearestOption
// keeps the earlier of two equally near names.
constexpr SlashOption kSlashOptions[] = {
    {"/revbatch",        SlashKind::Mode,  RunMode::Reverse, nullptr,                  "the first word reverse"},
    {"/fwdbatch",        SlashKind::Mode,  RunMode::Forward, nullptr,                  "the first word forward"},
    {"/probe",           SlashKind::Mode,  RunMode::Probe,   nullptr,                  "the first word probe"  },
    {"/inifile",         SlashKind::Value, RunMode::None,    &SlashValues::iniFile,    "--settings=FILE"       },
    {"/probeendaddr",    SlashKind::Value, RunMode::Probe,   &SlashValues::probeEnd,   "START END"             },
    {"/probestartaddr",  SlashKind::Value, RunMode::Probe,   &SlashValues::probeStart, "START END"             },
    {"/probenetlog",     SlashKind::Value, RunMode::Probe,   &SlashValues::probeLog,   "-o FILE"               },
    {"/fwdbatchinfile",  SlashKind::Value, RunMode::Forward, &SlashValues::fwdInput,   "INPUT"                 },
    {"/fwdbatchoutfile", SlashKind::Value, RunMode::Forward, &SlashValues::fwdOutput,  "-o FILE"               },
    {"/revbatchinfile",  SlashKind::Value, RunMode::Reverse, &SlashValues::revInput,   "INPUT"                 },
    {"/revbatchoutfile", SlashKind::Value, RunMode::Reverse, &SlashValues::revOutput,  "-o FILE"               },
};

// Feeds suggestions only, through slashOptionNames. parseSlash recognises these by its own literal
// comparisons, so a new program option has to be added in both places.
constexpr const char* kProgramOptions[] = {"--headless", "--report-memory", "--help", "-h",
                                           "--version"};

// Ties a row of kLongOptions or kShortOptions to its case in apply. A long and a short spelling
// share one id and so behave alike (--output and -o).
enum class Opt {
    Output,
    Servers,
    Timeout,
    Tries,
    Verify,
    NoVerify,
    IncludeInvalid,
    OnlyFound,
    FixedLength,
    Fields,
    Delimiter,
    Format,
    Lf,
    Header,
    NoHeader,
    CacheMinutes,
    NoCache,
    Quiet,
    Settings,
    Window,
    InFlight,
    Qps,
    Ipv6,
    Family,
    Shard,
    Resume,
    Headless,
    ReportMemory,
    Help,
    Version,
};

// takesValue tells parseConventional whether to consume a value before it calls apply; apply then
// reads the value without knowing whether it came after '=' or from the next argument.
struct LongOption
{
    const char* name;
    Opt id;
    bool takesValue;
};

// Names are matched whole and with case, so --Output or --out is refused, though nearestOption may
// suggest the right spelling.
constexpr LongOption kLongOptions[] = {
    {"--output",          Opt::Output,         true },
    {"--servers",         Opt::Servers,        true },
    {"--timeout",         Opt::Timeout,        true },
    {"--tries",           Opt::Tries,          true },
    {"--verify",          Opt::Verify,         false},
    {"--no-verify",       Opt::NoVerify,       false},
    {"--include-invalid", Opt::IncludeInvalid, false},
    {"--only-found",      Opt::OnlyFound,      false},
    {"--fixed-length",    Opt::FixedLength,    false},
    {"--fields",          Opt::Fields,         true },
    {"--delimiter",       Opt::Delimiter,      true },
    {"--format",          Opt::Format,         true },
    {"--lf",              Opt::Lf,             false},
    {"--header",          Opt::Header,         false},
    {"--no-header",       Opt::NoHeader,       false},
    {"--cache-minutes",   Opt::CacheMinutes,   true },
    {"--no-cache",        Opt::NoCache,        false},
    {"--quiet",           Opt::Quiet,          false},
    {"--settings",        Opt::Settings,       true },
    {"--window",          Opt::Window,         false},
    {"--in-flight",       Opt::InFlight,       true },
    {"--qps",             Opt::Qps,            true },
    {"--ipv6",            Opt::Ipv6,           false},
    {"--family",          Opt::Family,         true },
    {"--shard",           Opt::Shard,          true },
    {"--resume",          Opt::Resume,         false},
    {"--headless",        Opt::Headless,       false},
    {"--report-memory",   Opt::ReportMemory,   false},
    {"--help",            Opt::Help,           false},
    {"--version",         Opt::Version,        false},
};

// Short options share ids with the long table. A letter added here also becomes a "-x" name in
// conventionalOptionNames and counts as known in isConventionalOptionName.
struct ShortOption
{
    char letter;
    Opt id;
    bool takesValue;
};

// There is no letter for the version, which is why the bundle loop in parseConventional ends early
// for Help alone.
constexpr ShortOption kShortOptions[] = {
    {'o', Opt::Output, true },
    {'q', Opt::Quiet,  false},
    {'h', Opt::Help,   false},
};

// Value ranges of the numeric options.
constexpr long kMaxTimeoutMs = 600000; // ten minutes per try
// A bound here must stay within nine digits, the longest text wholeNumber reads, and within an
// int, to which apply casts the result. helpText repeats the bounds as literal text, so a change
// has to be made there as well.
constexpr long kMaxTries = 100;
constexpr long kMaxCacheMinutes = 5256000; // ten years
constexpr long kMaxInFlight = 10000;
constexpr long kMaxQps = 1000000; // the settings file's bound for queries_per_second

// Suggestions for what other programs spell differently.
struct Alias
{
    // Compared exactly, with case: -V is listed, -v is not.
    const char* typed;
    // Suggested only when the name list handed to nearestOption contains it.
    const char* meant;
};
constexpr Alias kAliases[] = {
    {"-V", "--version"},
    {"-?", "--help"   },
};

// ASCII letters only and independent of the locale; other bytes, such as those of UTF-8 text, pass
// unchanged.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// The sizes must be compared first: std::equal is given no end for b and would read past it if b
// were shorter.
bool equalNoCase(std::string_view a, std::string_view b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return lower(x) == lower(y);
           });
}

// The size test keeps a text shorter than the prefix from being compared as a cut-off prefix.
bool beginsNoCase(std::string_view text, std::string_view prefix)
{
    return text.size() >= prefix.size() && equalNoCase(text.substr(0, prefix.size()), prefix);
}

// Drops the leading run of slashes and dashes, so /probe, -probe and --probe compare as the same
// word. Inner dashes stay: --no-cache gives no-cache. A text made only of these characters gives
// an empty view. The result points into name and must not outlive it.
std::string_view bareName(std::string_view name)
{
    const std::size_t first = name.find_first_not_of("/-");
    return first == std::string_view::npos ? std::string_view{} : name.substr(first);
}

std::string lowered(std::string_view text)
{
    std::string s(text);
    for (char& c : s) {
        c = lower(c);
    }
    return s;
}

// The name part of an option argument: up to '=' (or a blank, inside one argument).
std::string_view namePart(std::string_view arg)
{
    // With neither character present both finds return npos, and substr then yields the whole
    // argument. "--qps=5" gives "--qps".
    return arg.substr(0, std::min(arg.find('='), arg.find(' ')));
}

// Command line text goes into messages through here, so control characters in it arrive escaped.
std::string quoted(std::string_view text) { return "'" + shownText(text) + "'"; }

// Builds the refusal text. The search uses only the name part, so a long value does not push the
// typed name away from its neighbours. The otherwise hint appears only when no near name was
// found.
std::string unknownOption(std::string_view arg,
                          const std::vector<std::string>& names,
                          const std::string& otherwise = {})
{
    std::string message = "tandril: unknown option " + quoted(arg);
    const std::string near = nearestOption(namePart(arg), names);
    if (!near.empty()) {
        message += " (did you mean " + near + "?)";
    } else if (!otherwise.empty()) {
        message += " (" + otherwise + ")";
    }
    return message;
}

// Tells whether a slash name stands at the front of text, whatever follows it. Since "/probe" is
// also a prefix of longer names, the row returned need not be the exact option; parseSlash only
// compares the result with nullptr.
const SlashOption* knownSlashOptionBeginning(std::string_view text)
{
    for (const SlashOption& o : kSlashOptions) {
        if (beginsNoCase(text, o.name)) {
            return &o;
        }
    }
    return nullptr;
}

// Exact match with case, for a bare name without '='. parseSlash uses it to point a user who typed
// a conventional option without a leading mode word to the right form.
bool isConventionalOptionName(std::string_view name)
{
    const bool isShort =
        name.size() == 2 && name[0] == '-'
        && std::any_of(std::begin(kShortOptions), std::end(kShortOptions),
                       [name](const ShortOption& o) { return name[1] == o.letter; });
    return isShort
           || std::any_of(std::begin(kLongOptions), std::end(kLongOptions),
                          [name](const LongOption& o) { return name == o.name; });
}

// ---- the slash form ------------------------------------------------------------------------

bool onlySkippable(std::string_view text)
{
    // True for an empty text as well, so empty arguments between an option and its value are
    // passed over.
    return text.find_first_not_of("= ") == std::string_view::npos;
}

// Works in three steps: take out the program options, walk the rest gathering modes and values,
// then settle the one mode. An unknown option ends the walk with a refusal; a word without '/' or
// '-' only leads to a warning, since it may be a leftover of a value with blanks.
ParsedArguments parseSlash(const std::vector<std::string>& arguments)
{
    Invocation inv;
    inv.form = ArgumentForm::Slash;
    bool help = false;
    bool version = false;
    // Holds the arguments without the program options. Views into its strings (rest, tail) are
    // used below, so it must not change once the walk has begun.
    std::vector<std::string> args;
    for (const std::string& a : arguments) {
        // Program options are removed before values are read, so they can never be the value of
        // the option in front: "/inifile --help" shows the help.
        if (a == "--help" || a == "-h") {
            help = true;
        } else if (a == "--version") {
            version = true;
        } else if (a == "--headless") {
            inv.headless = true;
        } else if (a == "--report-memory") {
            inv.reportMemory = true;
        } else {
            args.push_back(a);
        }
    }
    // Returned before the other arguments are looked at, so help works even beside an option that
    // would be refused. Help wins when both were given.
    if (help || version) {
        inv.action = help ? ArgumentAction::Help : ArgumentAction::Version;
        return ParsedArguments::of(std::move(inv));
    }

    const std::vector<std::string> names = slashOptionNames();
    bool rev = false;
    bool fwd = false;
    bool probe = false;
    bool anyOption = false;
    std::vector<std::string> stray;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.empty()) {
            continue;
        }
        const SlashOption* option = nullptr;
        std::string_view rest;
        // A prefix match is not enough. For "/revbatchinfile=a" the /revbatch row leaves
        // "infile=a", which is neither empty nor a value, so the search goes on to the longer
        // name.
        for (const SlashOption& o : kSlashOptions) {
            if (!beginsNoCase(arg, o.name)) {
                continue;
            }
            rest = std::string_view(arg).substr(std::strlen(o.name));
            const bool whole = rest.empty();
            const bool withValue =
                !whole && o.kind == SlashKind::Value && (rest[0] == '=' || rest[0] == ' ');
            if (whole || withValue) {
                option = &o;
                break;
            }
        }
        if (option == nullptr) {
            if (arg[0] == '/' || arg[0] == '-') {
                // A lone dash means standard input in the conventional form, so the refusal names
                // that form instead of suggesting a similar option.
                if (arg == "-") {
                    return ParsedArguments::refused(
                        "tandril: unknown option '-' (standard input is read by tandril "
                        "reverse|forward [OPTIONS] -)");
                }
                const std::string name(namePart(arg));
                // A Mode row never matches with something after its name, so "/probe=5" arrives
                // here. It gets its own message, as "unknown option" followed by a suggestion of
                // /probe itself would not help.
                for (const SlashOption& o : kSlashOptions) {
                    if (o.kind == SlashKind::Mode && equalNoCase(name, o.name)) {
                        return ParsedArguments::refused("tandril: " + std::string(o.name)
                                                        + " takes no value: " + quoted(arg));
                    }
                }
                std::string otherwise;
                if (isConventionalOptionName(name)) {
                    otherwise = name + " belongs to tandril reverse|forward|probe [OPTIONS]";
                }
                return ParsedArguments::refused(unknownOption(arg, names, otherwise));
            }
            // Kept aside until the mode is settled, so its warnings follow those about cut-off
            // values.
            stray.push_back(arg);
            continue;
        }
        anyOption = true;
        // Modes are gathered from every recognised option, including one whose value is empty or
        // later dropped as a repeat.
        rev = rev || option->selects == RunMode::Reverse;
        fwd = fwd || option->selects == RunMode::Forward;
        probe = probe || option->selects == RunMode::Probe;
        if (option->kind == SlashKind::Mode) {
            continue;
        }

        std::string value;
        std::string_view tail; // what follows the value in its argument (after a comma)
        const std::size_t start = rest.find_first_not_of("= ");
        if (start != std::string_view::npos) {
            const std::string_view text = rest.substr(start);
            value = std::string(text.substr(0, text.find(',')));
            tail = text.substr(value.size());
        } else {
            // Nothing but '=' and blanks followed the name, so the value is looked for further on:
            // "/inifile = a.ini" given as three arguments yields "a.ini".
            std::size_t j = i + 1;
            while (j < args.size() && onlySkippable(args[j])) {
                ++j;
            }
            if (j < args.size()) {
                const std::string_view next = args[j];
                const std::size_t from = next.find_first_not_of("= ");
                // Only an option name at the very start of the argument stops the search; after a
                // leading '=' the same text is a value. The test is by prefix, so "/probes.txt"
                // also counts as an option here, while "/inifile=/probes.txt" takes it as the
                // file.
                if (from == 0 && knownSlashOptionBeginning(next) != nullptr) {
                    // The loop's ++i then lands on j. Setting i to j here would skip that option.
                    i = j - 1; // an empty value: the option there is read next
                } else {
                    const std::string_view text = next.substr(from);
                    value = std::string(text.substr(0, text.find(',')));
                    tail = text.substr(value.size());
                    i = j;
                }
            } else {
                // The arguments ran out. j equals args.size(), which ends the walk and passes over
                // trailing '=' arguments; the option is recorded with an empty value.
                i = j;
            }
        }
        if (!tail.empty()) {
            inv.warnings.push_back("tandril: " + std::string(option->name) + ": " + quoted(tail)
                                   + " is ignored (a value ends at a comma)");
        }
        std::optional<std::string>& slot = inv.slash.*(option->value);
        // The first occurrence wins: "/inifile=a /inifile=b" keeps a. An empty first value counts
        // too, because the slot is then engaged. In the conventional form a later option replaces
        // an earlier one.
        if (!slot) {
            slot = std::move(value);
        }
    }

    // The order in which the modes override each other, a batch before the probe.
    bool batch = false;
    // The three steps below depend on their order, each overwriting the direction left by the one
    // before. rev with fwd ends as Forward. probe alone sets the direction but not batch, so it
    // ends as Probe. fwd with probe has batch set and the direction turned to reverse, so it ends
    // as Reverse, as do rev with probe and all three together.
    bool reverse = false;
    bool forward = false;
    if (rev) {
        batch = reverse = true;
        forward = false;
    }
    if (fwd) {
        batch = forward = true;
        reverse = false;
    }
    if (probe) {
        reverse = true;
        forward = false;
    }
    // Batches are tested first, so Probe is reached only when no batch option was given.
    if (batch && reverse) {
        inv.mode = RunMode::Reverse;
    } else if (batch && forward) {
        inv.mode = RunMode::Forward;
    } else if (probe) {
        inv.mode = RunMode::Probe;
    }

    for (const std::string& word : stray) {
        inv.warnings.push_back("tandril: " + quoted(word) + " is not an option and is ignored");
    }
    // Silent for an empty command line or one with only program options, where having no mode is
    // the normal way to open the window.
    if (inv.mode == RunMode::None && (anyOption || !stray.empty())) {
        inv.warnings.push_back(
            "tandril: no mode option (/revbatch, /fwdbatch or /probe): nothing runs unattended");
    }
    return ParsedArguments::of(std::move(inv));
}

// ---- value checks --------------------------------------------------------------------------

std::optional<long> wholeNumber(std::string_view text, long low, long high)
{
    // Nine digits at most keeps the sum below within a 32-bit long, so no overflow test is needed.
    // Signs, blanks and an empty text are refused. Leading zeros are allowed but count as digits:
    // "007" is 7, while ten characters fail whatever their value.
    if (text.empty() || text.size() > 9
        || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return std::nullopt;
    }
    long n = 0;
    for (char c : text) {
        n = n * 10 + (c - '0');
    }
    if (n < low || n > high) {
        return std::nullopt;
    }
    return n;
}

// inet_pton takes only four decimal parts, unlike inet_addr with its octal, hex and shortened
// forms. With hostOrder null this is a pure test; on failure *hostOrder keeps its value.
bool ipv4(const std::string& text, std::uint32_t* hostOrder = nullptr)
{
    in_addr a{};
    if (::inet_pton(AF_INET, text.c_str(), &a) != 1) {
        return false;
    }
    // Host order lets probeOperands mask and add as on ordinary numbers.
    if (hostOrder != nullptr) {
        *hostOrder = ntohl(a.s_addr);
    }
    return true;
}

// Accepts a.b.c.d, a.b.c.d:port, [v6] and [v6]:port. IPv6 needs the brackets, since its colons
// could not be told from the one before the port: for "::1" the text before the first colon is
// empty and fails as IPv4. A colon with nothing after it is refused through wholeNumber.
bool serverText(const std::string& s)
{
    std::string port;
    if (!s.empty() && s[0] == '[') {
        const std::size_t close = s.find(']');
        if (close == std::string::npos) {
            return false;
        }
        in6_addr a{};
        // The count close - 1 leaves out both brackets: in "[::1]:53" close is 4 and the three
        // characters "::1" are checked.
        if (::inet_pton(AF_INET6, s.substr(1, close - 1).c_str(), &a) != 1) {
            return false;
        }
        const std::string after = s.substr(close + 1);
        if (after.empty()) {
            return true;
        }
        if (after[0] != ':') {
            return false;
        }
        port = after.substr(1);
    } else {
        const std::size_t colon = s.find(':');
        if (!ipv4(s.substr(0, colon))) {
            return false;
        }
        if (colon == std::string::npos) {
            return true;
        }
        port = s.substr(colon + 1);
    }
    return wholeNumber(port, 1, 65535).has_value();
}

// Returns the error message, or nullopt on success. Runs of commas, blanks and tabs count as one
// separator. On an error out may hold the servers read so far, so the caller has to give up the
// whole run, as parseConventional does.
std::optional<std::string> parseServers(const std::string& list, std::vector<std::string>& out)
{
    // Makes a repeated --servers replace the earlier list instead of adding to it.
    out.clear();
    std::size_t p = 0;
    while (p < list.size()) {
        const std::size_t start = list.find_first_not_of(", \t", p);
        if (start == std::string::npos) {
            break;
        }
        // The last server has no separator after it; npos is then brought down to the list's
        // length, which also ends the loop.
        const std::size_t end = std::min(list.find_first_of(", \t", start), list.size());
        std::string server = list.substr(start, end - start);
        if (!serverText(server)) {
            return "tandril: --servers: " + quoted(server) + " is not an address[:port]";
        }
        out.push_back(std::move(server));
        p = end;
    }
    // Reached with an empty list for "" or a text of separators only. It is refused so that an
    // option given without a server does not pass unnoticed.
    if (out.empty()) {
        return "tandril: --servers: " + quoted(list) + " is not an address[:port]";
    }
    return std::nullopt;
}

std::string fieldNames()
{
    std::string names;
    // Key 0 is left out, as in parseFields, where index 0 serves as "not found".
    for (int k = 1; k < kFieldKindCount; ++k) {
        names += std::string(k > 1 ? ", " : "") + fieldKindKeys[k];
    }
    return names;
}

// Returns the error message, or nullopt on success. Fields keep the order they were typed in,
// repeats are accepted, and unused places stay None. Unlike parseServers it does not skip empty
// words, so a trailing comma leaves one more word to be looked up.
std::optional<std::string> parseFields(const std::string& list,
                                       std::array<FieldKind, kFieldCount>& out)
{
    out.fill(FieldKind::None);
    std::size_t n = 0;
    std::size_t p = 0;
    for (;;) {
        const std::size_t comma = list.find(',', p);
        // After a trailing comma p equals the list's size, which substr still allows; the word is
        // then empty.
        const std::string word = list.substr(p, comma == std::string::npos ? comma : comma - p);
        int kind = 0;
        for (int k = 1; k < kFieldKindCount; ++k) {
            if (equalNoCase(word, fieldKindKeys[k])) {
                kind = k;
            }
        }
        if (kind == 0) {
            return "tandril: --fields: " + quoted(word) + " is not a field (" + fieldNames() + ")";
        }
        // Has to come before the write below, which would otherwise pass the end of the array.
        if (n == out.size()) {
            return "tandril: --fields: " + quoted(list) + " names more than 7 fields";
        }
        // The index into fieldKindKeys becomes the enum value, so the keys must stay in the order
        // of FieldKind.
        out[n++] = static_cast<FieldKind>(kind);
        if (comma == std::string::npos) {
            return std::nullopt;
        }
        p = comma + 1;
    }
}

// --format: the lines' form for this run.
std::optional<std::string>
applyFormat(ConventionalOptions& o, const std::string& head, const std::string& value)
{
    if (equalNoCase(value, "jsonl")) {
        o.jsonLines = true;
        return std::nullopt;
    }
    if (equalNoCase(value, "delimited")) {
        // Stores false instead of leaving the option unset: this is how a run asks for delimited
        // lines over a settings file that turns JSON on. It also undoes an earlier --format=jsonl.
        o.jsonLines = false;
        return std::nullopt;
    }
    return head + quoted(value) + " is not jsonl or delimited";
}

// ---- the conventional form -----------------------------------------------------------------

struct Conventional
{
    // parseConventional fills this struct by position, so the order of the first four members
    // matters.
    RunMode mode;
    // Points into the caller's first argument, so the argument list must outlive this struct.
    const char* word;
    Invocation inv;
    // Only gathered during the walk and interpreted after it, when the options that bear on them
    // (--ipv6, --window) are known wherever they stood.
    std::vector<std::string> operands;
    // The conventional form is headless by default, so this does not choose anything; it is kept
    // to detect --headless together with --window.
    bool headlessGiven = false;
};

// Applies one option; an error message, or nullopt. value is set for options that take one.
std::optional<std::string>
apply(Conventional& c, Opt id, const char* shown, const std::string& value)
{
    // Options are applied in the order typed, each writing over what an earlier one set, so of
    // --verify and --no-verify the last holds. After an error the caller drops the whole
    // Invocation, so a half-applied state is never used.
    ConventionalOptions& o = c.inv.options;
    const std::string head = std::string("tandril: ") + shown + ": ";
    // The lowest value is 1. --qps calls wholeNumber itself because 0 is allowed there and means
    // no cap.
    auto number = [&value](long high) { return wholeNumber(value, 1, high); };
    switch (id) {
    case Opt::Output:
        if (value.empty()) {
            return head + "the file name is empty";
        }
        // "-" clears the name, so "-o a.txt -o -" writes to standard output again. resumeRefusal
        // then sees no file, just as when -o was never given.
        o.output = value == "-" ? std::nullopt : std::optional<std::string>(value);
        return std::nullopt;
    case Opt::Servers:
        return parseServers(value, o.servers);
    case Opt::Timeout:
        if (const auto n = number(kMaxTimeoutMs)) {
            o.timeoutMs = static_cast<int>(*n);
            return std::nullopt;
        }
        return head + quoted(value) + " is not a number of milliseconds from 1 to "
               + std::to_string(kMaxTimeoutMs);
    case Opt::Tries:
        if (const auto n = number(kMaxTries)) {
            o.tries = static_cast<int>(*n);
            return std::nullopt;
        }
        return head + quoted(value) + " is not a number from 1 to " + std::to_string(kMaxTries);
    case Opt::CacheMinutes:
        if (const auto n = number(kMaxCacheMinutes)) {
            o.cacheMinutes = static_cast<int>(*n);
            return std::nullopt;
        }
        return head + quoted(value) + " is not a number of minutes from 1 to "
               + std::to_string(kMaxCacheMinutes);
    case Opt::InFlight:
        if (const auto n = number(kMaxInFlight)) {
            o.inFlight = static_cast<int>(*n);
            return std::nullopt;
        }
        return head + quoted(value) + " is not a number from 1 to " + std::to_string(kMaxInFlight);
    case Opt::Qps:
        if (const auto n = wholeNumber(value, 0, kMaxQps)) {
            o.queriesPerSecond = static_cast<int>(*n);
            return std::nullopt;
        }
        return head + quoted(value) + " is not a number from 0 to " + std::to_string(kMaxQps);
    case Opt::Ipv6:
        // The mode is known from the first word before any option is read, so the option can be
        // refused at once.
        if (c.mode == RunMode::Forward) {
            return head + "applies to tandril reverse and probe; forward asks AAAA with --family";
        }
        o.ipv6 = true;
        return std::nullopt;
    case Opt::Family:
        if (value == "4") {
            o.family = ForwardFamily::Ipv4;
        } else if (value == "6") {
            o.family = ForwardFamily::Ipv6;
        } else if (value == "any") {
            o.family = ForwardFamily::Any;
        } else {
            return head + quoted(value) + " is not 4, 6 or any";
        }
        // Checked after the value, so --family=5 given to reverse is reported as a bad value.
        if (c.mode != RunMode::Forward) {
            return head + "applies to tandril forward only";
        }
        return std::nullopt;
    case Opt::Shard:
        if (const ShardValueError error = parseShardValue(value.c_str(), o.shard);
            error != ShardValueError::None) {
            return "tandril: --shard=" + shownText(value) + ": " + shardValueErrorText(error);
        }
        return std::nullopt;
    case Opt::Resume:
        o.resume = true;
        return std::nullopt;
    case Opt::Verify:
        o.verify = true;
        return std::nullopt;
    case Opt::NoVerify:
        o.verify = false;
        return std::nullopt;
    case Opt::IncludeInvalid:
        o.includeInvalid = true;
        return std::nullopt;
    case Opt::OnlyFound:
        o.onlyFound = true;
        return std::nullopt;
    case Opt::FixedLength:
        o.fixedLength = true;
        return std::nullopt;
    case Opt::Fields: {
        // Parsed into a local array, so o.fields is set only from a list that was accepted as a
        // whole.
        std::array<FieldKind, kFieldCount> fields{};
        if (auto error = parseFields(value, fields)) {
            return error;
        }
        o.fields = fields;
        return std::nullopt;
    }
    case Opt::Delimiter:
        for (int k = 0; k < kDelimiterKindCount; ++k) {
            if (equalNoCase(value, delimiterTitles[k])) {
                // The title's index becomes the enum value; delimiterTitles has to stay in the
                // order of DelimiterKind.
                o.delimiter = static_cast<DelimiterKind>(k);
                return std::nullopt;
            }
        }
        return head + quoted(value) + " is not comma, space or tab";
    case Opt::Format:
        return applyFormat(o, head, value);
    case Opt::Lf:
        o.lf = true;
        return std::nullopt;
    case Opt::Header:
        o.header = true;
        return std::nullopt;
    case Opt::NoHeader:
        // False differs from unset: unset leaves the choice to the defaults of the run, and
        // resumeRefusal objects only to an explicit --no-header.
        o.header = false;
        return std::nullopt;
    case Opt::NoCache:
        o.noCache = true;
        return std::nullopt;
    case Opt::Quiet:
        o.quiet = true;
        return std::nullopt;
    case Opt::Settings:
        if (value.empty()) {
            return head + "the file name is empty";
        }
        o.settingsFile = value;
        return std::nullopt;
    case Opt::Window:
        o.window = true;
        return std::nullopt;
    case Opt::ReportMemory:
        c.inv.reportMemory = true;
        return std::nullopt;
    case Opt::Headless:
        c.headlessGiven = true;
        return std::nullopt;
    case Opt::Help:
    case Opt::Version:
        // Listed so that the switch names each Opt; parseConventional returns before it would call
        // apply with these.
        return std::nullopt; // handled by the caller
    }
    return std::nullopt;
}

// Gives a message only when the name part is exactly a slash option; otherwise the result is empty
// and the caller takes the argument as an operand. "/probe=x" is refused, while "/probe/data.txt"
// is a path. To name a file called like an option, put it after "--".
std::string slashRefusal(const Conventional& c, const std::string& arg)
{
    const std::string_view name = namePart(arg);
    for (const SlashOption& o : kSlashOptions) {
        if (equalNoCase(name, o.name)) {
            return "tandril: " + std::string(c.word) + " takes no slash options: " + quoted(arg)
                   + " (use " + o.conventional + ")";
        }
    }
    return {};
}

// probe START END with an IPv6 address: both of one family, checked as the probe reads them.
std::optional<std::string>
ipv6ProbeOperands(ConventionalOptions& o, const std::string& start, const std::string& end)
{
    // Without --ipv6 the message quotes START if that holds the colon, otherwise END, so it always
    // names an argument that is an IPv6 address by its shape.
    if (!o.ipv6) {
        return "tandril: probe: " + quoted(start.find(':') != std::string::npos ? start : end)
               + " is an IPv6 address; IPv6 ranges need --ipv6";
    }
    if (const std::string refusal = ipv6RangeRefusal("START", "END", start, end);
        !refusal.empty()) {
        return "tandril: probe: " + refusal;
    }
    // IPv6 ranges are passed on as text; the numeric probe fields, which are filled for IPv4, stay
    // as they were.
    o.probeStartText = start;
    o.probeEndText = end;
    return std::nullopt;
}

// Turns the operands into a range, whose END is exclusive. It needs the final values of ipv6 and
// window, so it must run after all options have been applied. Returns an error message or nullopt.
std::optional<std::string> probeOperands(Conventional& c)
{
    ConventionalOptions& o = c.inv.options;
    const std::vector<std::string>& ops = c.operands;
    if (ops.empty()) {
        return std::string("tandril: probe needs START END or CIDR");
    }
    if (ops.size() > 2) {
        return "tandril: probe takes START END or CIDR; " + quoted(ops[2]) + " is one too many";
    }
    // One colon in either operand is enough, so a mixed pair also goes to the IPv6 check and is
    // judged there as a pair of different families.
    if (ops.size() == 2
        && (ops[0].find(':') != std::string::npos || ops[1].find(':') != std::string::npos)) {
        return ipv6ProbeOperands(o, ops[0], ops[1]);
    }
    if (ops.size() == 1) {
        const std::string& block = ops[0];
        const std::size_t slash = block.find('/');
        std::uint32_t base = 0;
        const auto prefix = slash == std::string::npos
                                ? std::nullopt
                                : wholeNumber(std::string_view(block).substr(slash + 1), 1, 32);
        if (slash == std::string::npos || !ipv4(block.substr(0, slash), &base) || !prefix) {
            return "tandril: probe: " + quoted(block)
                   + " is not a CIDR block a.b.c.d/N (N from 1 to 32); a range is START END";
        }
        const std::uint64_t size = std::uint64_t{1} << (32 - *prefix);
        const auto mask = static_cast<std::uint32_t>(~(size - 1));
        o.probeStart = base & mask;
        o.probeCount = size;
        o.probeEnd = static_cast<std::uint32_t>(o.probeStart + size);
        return std::nullopt;
    }
    std::uint32_t start = 0;
    std::uint32_t end = 0;
    if (!ipv4(ops[0], &start)) {
        return "tandril: probe: START " + quoted(ops[0]) + " is not an IPv4 address a.b.c.d";
    }
    if (!ipv4(ops[1], &end)) {
        return "tandril: probe: END " + quoted(ops[1]) + " is not an IPv4 address a.b.c.d";
    }
    const ProbeWalk walk = probeWalkOf(start, end);
    o.probeStart = start;
    o.probeEnd = end;
    o.probeCount = walk.count;
    o.probeWraps = walk.wraps;
    // Refused only for a terminal run, where nobody can be asked; with --window the range goes on
    // with probeWraps set.
    if (walk.wraps && !o.window) {
        return wrapRefusal(ops[0], ops[1], walk);
    }
    return std::nullopt;
}

// --resume goes on with a file whose header line tells how its lines were laid out.
std::optional<std::string> resumeRefusal(const ConventionalOptions& o)
{
    if (!o.resume) {
        return std::nullopt;
    }
    if (!o.output) {
        return std::string("tandril: --resume: standard output cannot be resumed; name the "
                           "output file with -o FILE");
    }
    // The member is optional, so this comparison is true only for an explicit --no-header. An
    // unset header compares unequal to false and passes.
    if (o.header == false) {
        return std::string("tandril: --resume: the header line tells whether a file is this "
                           "run's; --no-header leaves it out");
    }
    return std::nullopt;
}

// Walks the arguments once, applying options as they come and gathering operands, then makes the
// checks that concern several options together. The first error met ends the parse, so no partly
// read command line is ever returned as valid.
ParsedArguments parseConventional(const std::vector<std::string>& arguments, RunMode mode)
{
    Conventional c{mode, arguments[0].c_str(), {}, {}};
    c.inv.form = ArgumentForm::Conventional;
    c.inv.mode = mode;
    const std::vector<std::string> names = conventionalOptionNames();
    bool optionsEnded = false;
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        const std::string& arg = arguments[i];
        // Empty arguments are kept as operands, so an empty INPUT can be reported below; testing
        // for them here also guards the look at arg[0]. After "--" even "--help" is an operand.
        if (optionsEnded || arg == "-" || arg.empty() || (arg[0] != '-' && arg[0] != '/')) {
            c.operands.push_back(arg);
            continue;
        }
        if (arg == "--") {
            optionsEnded = true;
            continue;
        }
        if (arg[0] == '/') {
            const std::string refusal = slashRefusal(c, arg);
            if (!refusal.empty()) {
                return ParsedArguments::refused(refusal);
            }
            c.operands.push_back(arg); // a path
            continue;
        }
        if (arg.compare(0, 2, "--") == 0) {
            const std::size_t eq = arg.find('=');
            const std::string name = arg.substr(0, eq);
            const LongOption* option = nullptr;
            for (const LongOption& o : kLongOptions) {
                if (name == o.name) {
                    option = &o;
                }
            }
            if (option == nullptr) {
                return ParsedArguments::refused(unknownOption(arg, names));
            }
            std::string value;
            if (!option->takesValue) {
                if (eq != std::string::npos) {
                    return ParsedArguments::refused("tandril: " + name + " takes no value");
                }
            } else if (eq != std::string::npos) {
                // May be empty, as in "--output="; whether that is acceptable is left to apply.
                value = arg.substr(eq + 1);
            } else if (i + 1 < arguments.size()) {
                // Taken whatever it looks like, as getopt_long does: "--output --lf" names a file
                // "--lf". The ++i keeps it from being read again as an option.
                value = arguments[++i];
            } else {
                return ParsedArguments::refused("tandril: " + name + " needs a value");
            }
            // Ends the walk at once, so what follows is not checked, but an error before it has
            // already been returned: "--bogus --help" is refused. The slash form looks for help
            // first.
            if (option->id == Opt::Help || option->id == Opt::Version) {
                c.inv.action =
                    option->id == Opt::Help ? ArgumentAction::Help : ArgumentAction::Version;
                return ParsedArguments::of(std::move(c.inv));
            }
            if (auto error = apply(c, option->id, name.c_str(), value)) {
                return ParsedArguments::refused(*error);
            }
            continue;
        }
        // One or more short options in one argument.
        for (std::size_t k = 1; k < arg.size(); ++k) {
            const ShortOption* option = nullptr;
            for (const ShortOption& o : kShortOptions) {
                if (arg[k] == o.letter) {
                    option = &o;
                }
            }
            // Messages name the single letter, not the whole bundle: for "-qx" the unknown option
            // is "-x".
            const std::string shown = std::string("-") + arg[k];
            if (option == nullptr) {
                return ParsedArguments::refused(unknownOption(shown, names));
            }
            if (option->id == Opt::Help) {
                c.inv.action = ArgumentAction::Help;
                return ParsedArguments::of(std::move(c.inv));
            }
            std::string value;
            if (option->takesValue) {
                // The rest of the argument is the value, so "-oq" writes to a file named "q", and
                // "-o=x" to one named "=x". In "-qo FILE" the o stands last and takes the next
                // argument.
                if (k + 1 < arg.size()) {
                    value = arg.substr(k + 1);
                } else if (i + 1 < arguments.size()) {
                    value = arguments[++i];
                } else {
                    return ParsedArguments::refused("tandril: " + shown + " needs a value");
                }
                // The remaining letters were the value; this ends the loop before they are read as
                // options.
                k = arg.size();
            }
            if (auto error = apply(c, option->id, shown.c_str(), value)) {
                return ParsedArguments::refused(*error);
            }
        }
    }
    // Checked after the walk so that the order of the two options does not matter.
    if (c.headlessGiven && c.inv.options.window) {
        return ParsedArguments::refused("tandril: --window and --headless exclude each other");
    }
    // An option that was not given counts as false here, so this compares only what the command
    // line itself says. A later --format=delimited lifts the conflict.
    if (c.inv.options.jsonLines.value_or(false) && c.inv.options.header.value_or(false)) {
        return ParsedArguments::refused("tandril: --header: JSON lines have no header line");
    }
    // The reverse of the slash form's default: here the terminal is used unless the window was
    // asked for.
    c.inv.headless = !c.inv.options.window;
    if (auto error = resumeRefusal(c.inv.options)) {
        return ParsedArguments::refused(*error);
    }
    if (mode == RunMode::Probe) {
        if (auto error = probeOperands(c)) {
            return ParsedArguments::refused(*error);
        }
    } else {
        if (c.operands.size() > 1) {
            return ParsedArguments::refused("tandril: " + std::string(c.word) + " takes one INPUT; "
                                            + quoted(c.operands[1]) + " is one too many");
        }
        if (!c.operands.empty() && c.operands[0].empty()) {
            return ParsedArguments::refused("tandril: " + std::string(c.word)
                                            + ": the INPUT file name is empty");
        }
        // "-" and no operand at all both leave input unset, which stands for standard input.
        if (!c.operands.empty() && c.operands[0] != "-") {
            c.inv.options.input = c.operands[0];
        }
    }
    return ParsedArguments::of(std::move(c.inv));
}

} // namespace

// Makes a text fit for one line of a message: tab, newline and carriage return get their usual
// escapes, other control bytes and DEL become \x and two digits (byte 27 gives \x1b). Bytes from
// 0x80 up pass unchanged, so UTF-8 names stay readable. Backslashes are not doubled, so the result
// cannot be turned back with certainty.
std::string shownText(std::string_view text)
{
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(text.size());
    for (const char c : text) {
        // Where char is signed, a byte such as 0xC3 would be negative and fall under 0x20; the
        // shifts below need the unsigned value too.
        const auto b = static_cast<unsigned char>(c);
        if (b >= 0x20 && b != 0x7F) {
            out.push_back(c);
        } else if (c == '\t') {
            out += "\\t";
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else {
            out += "\\x";
            out.push_back(kHex[b >> 4]);
            out.push_back(kHex[b & 0xF]);
        }
    }
    return out;
}

// The result of an accepted command line: m_error keeps its initial value. refused is the
// counterpart, which sets the message and leaves m_invocation as constructed.
ParsedArguments ParsedArguments::of(Invocation invocation)
{
    ParsedArguments p;
    p.m_invocation = std::move(invocation);
    return p;
}

ParsedArguments ParsedArguments::refused(std::string message)
{
    ParsedArguments p;
    p.m_error = std::move(message);
    return p;
}

// Only the very first argument, in exact lowercase, chooses the conventional form. "tandril
// --headless reverse a.txt" is therefore read as the slash form, where "reverse" and "a.txt" are
// ignored with warnings.
ParsedArguments parseArguments(const std::vector<std::string>& arguments)
{
    if (!arguments.empty()) {
        const std::string& first = arguments[0];
        if (first == "reverse") {
            return parseConventional(arguments, RunMode::Reverse);
        }
        if (first == "forward") {
            return parseConventional(arguments, RunMode::Forward);
        }
        if (first == "probe") {
            return parseConventional(arguments, RunMode::Probe);
        }
    }
    return parseSlash(arguments);
}

// The names open to suggestion in the slash form. Their order matters to nearestOption, which
// keeps the first of equally good names.
std::vector<std::string> slashOptionNames()
{
    std::vector<std::string> names;
    for (const SlashOption& o : kSlashOptions) {
        names.emplace_back(o.name);
    }
    for (const char* o : kProgramOptions) {
        names.emplace_back(o);
    }
    return names;
}

// Long names come before the short ones, so a long name wins a tie in nearestOption.
std::vector<std::string> conventionalOptionNames()
{
    std::vector<std::string> names;
    for (const LongOption& o : kLongOptions) {
        names.emplace_back(o.name);
    }
    for (const ShortOption& o : kShortOptions) {
        names.push_back(std::string("-") + o.letter);
    }
    return names;
}

// Counts insertions, deletions, replacements and swaps of two neighbouring letters, each as 1,
// without regard to case. "tires" and "tries" are 1 apart through the swap, where replacements
// alone would give 2. Time and memory grow with the product of the lengths.
std::size_t editDistance(std::string_view a, std::string_view b)
{
    const std::string x = lowered(a);
    const std::string y = lowered(b);
    const std::size_t n = x.size();
    const std::size_t m = y.size();
    // d[i][j] is the distance between the first i characters of x and the first j of y. The whole
    // table is kept because the swap looks back two rows.
    std::vector<std::vector<std::size_t>> d(n + 1, std::vector<std::size_t>(m + 1));
    for (std::size_t i = 0; i <= n; ++i) {
        d[i][0] = i;
    }
    for (std::size_t j = 0; j <= m; ++j) {
        d[0][j] = j;
    }
    for (std::size_t i = 1; i <= n; ++i) {
        for (std::size_t j = 1; j <= m; ++j) {
            const std::size_t cost = x[i - 1] == y[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            // The last two characters of both prefixes are each other's mirror: one swap on top of
            // the distance without them.
            if (i > 1 && j > 1 && x[i - 1] == y[j - 2] && x[i - 2] == y[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[n][m];
}

// Tries the surest match first: an alias, the same word behind other leading characters, an
// abbreviation, and last a small typing error. Returns an empty string when nothing is close
// enough.
std::string nearestOption(std::string_view typed, const std::vector<std::string>& names)
{
    auto known = [&names](const char* name) {
        return std::find(names.begin(), names.end(), name) != names.end();
    };
    for (const Alias& a : kAliases) {
        if (typed == a.typed && known(a.meant)) {
            return a.meant;
        }
    }
    const std::string_view bare = bareName(typed);
    if (bare.empty()) {
        return {};
    }
    // Catches a wrong lead or wrong case: "--probe" in the slash form finds "/probe".
    for (const std::string& name : names) {
        if (equalNoCase(bareName(name), bare)) {
            return name;
        }
    }
    // Under three characters too many names would begin alike. The shortest match is the least
    // specific one: "/rev" finds /revbatch, not /revbatchinfile. On equal length the earlier name
    // stays.
    if (bare.size() >= 3) {
        const std::string* shortest = nullptr;
        for (const std::string& name : names) {
            if (beginsNoCase(bareName(name), bare)
                && (shortest == nullptr || name.size() < shortest->size())) {
                shortest = &name;
            }
        }
        if (shortest != nullptr) {
            return *shortest;
        }
    }
    const std::string* best = nullptr;
    std::size_t bestDistance = 0;
    for (const std::string& name : names) {
        const std::string_view candidate = bareName(name);
        const std::size_t longer = std::max(bare.size(), candidate.size());
        const std::size_t shorter = std::min(bare.size(), candidate.size());
        if ((longer - shorter) * 3 > longer) {
            continue; // the distance is at least the difference in length: too far
        }
        const std::size_t d = editDistance(bare, candidate);
        // At most one error for each three characters of the longer word: "tires" against "tries"
        // has distance 1, and 3 <= 5 passes, while a distance of 2 would give 6 and fail. The
        // strict comparison keeps the earlier name on a tie.
        if (d * 3 <= longer && (best == nullptr || d < bestDistance)) {
            best = &name;
            bestDistance = d;
        }
    }
    return best != nullptr ? *best : std::string{};
}

// Puts a list that is already split to the same test as --servers. Returns the first bad entry's
// message without a program or option prefix, so the caller can add its own context. An empty list
// is no problem here, although parseServers refuses one.
std::string serverListProblem(const std::vector<std::string>& servers)
{
    for (const std::string& server : servers) {
        if (!serverText(server)) {
            return quoted(server) + " is not an address[:port]";
        }
    }
    return {};
}

std::string helpText()
{
    // Ranges, field names and delimiter words are written out by hand. When a kMax constant, a
    // table row or a field key changes, this text has to be changed with it.
    std::string text =
        "Usage: tandril [--headless] [/MODE] [/OPTION=VALUE...]\n"
        "       tandril reverse [OPTIONS] [INPUT|-]\n"
        "       tandril forward [OPTIONS] [INPUT|-]\n"
        "       tandril probe [OPTIONS] START END\n"
        "       tandril probe [OPTIONS] CIDR\n"
        "\n"
        "Without arguments the window opens. A slash mode option, or a first argument\n"
        "reverse, forward or probe, runs one operation unattended and ends the program\n"
        "when it is done. An unknown option is refused before anything runs.\n"
        "\n"
        "Slash form (names without regard to case; a value ends at a blank or a comma,\n"
        "and may follow its option as the next argument). Without a display (neither\n"
        "DISPLAY nor WAYLAND_DISPLAY set) or with --headless it runs in the terminal.\n"
        "  /revbatch              resolve every IPv4 address found in a text file\n"
        "  /fwdbatch              resolve every host name found in a text file\n"
        "  /probe                 resolve every address of a range into a log file\n"
        "  /revbatchinfile=FILE   reverse batch input (selects the reverse batch)\n"
        "  /revbatchoutfile=FILE  reverse batch output\n"
        "  /fwdbatchinfile=FILE   forward batch input (selects the forward batch)\n"
        "  /fwdbatchoutfile=FILE  forward batch output\n"
        "  /probestartaddr=ADDR   first address of the probe (selects the probe)\n"
        "  /probeendaddr=ADDR     end of the range (itself not probed)\n"
        "  /probenetlog=FILE      log file of the probe\n"
        "  /inifile=FILE          settings for this run in place of tandril.ini\n"
        "  --headless             run in the terminal even when a display is available\n"
        "  --report-memory        at the end of a terminal run, print the bytes the cache\n"
        "                         index holds on stderr (both forms)\n"
        "\n"
        "Conventional form: runs in the terminal unless --window is given. INPUT - or\n"
        "none is standard input, read to its end before the lookups start (the counts\n"
        "need the whole input). Results go to standard output with LF line ends and no\n"
        "header, or with -o to a file with CR LF line ends and a header. Progress and\n"
        "the summary go to stderr. The options apply to this run only and are never\n"
        "saved; what they leave out comes from tandril.ini (or --settings).\n"
        "  -o, --output=FILE      write the results to FILE (-: standard output)\n"
        "  --servers=A[:P],...    name servers to ask (IPv6 as [::1]:53)\n"
        "  --timeout=MS           how long one try waits, 1 to 600000 milliseconds\n"
        "  --tries=N              tries per lookup, 1 to 100\n"
        "  --verify, --no-verify  confirm each answer by a lookup the other way, or not\n"
        "  --include-invalid      with --verify, also write the unconfirmed items\n"
        "  --only-found           leave out items for which no name or address exists\n"
        "  --fixed-length         pad dotted addresses with blanks to 15 characters\n"
        "  --fields=LIST          the fields of a line, comma-separated, from\n"
        "                         HexAddress, DecimalAddress, Hostname, RevOrderHostname,\n"
        "                         RevHostName, Status, Count\n"
        "  --delimiter=WORD       comma, space or tab between the fields\n"
        "  --format=WORD          jsonl (one JSON object per item, no header) or\n"
        "                         delimited lines; over output_jsonl for this run\n"
        "  --lf                   LF line ends in a file named by -o too\n"
        "  --header, --no-header  write the header line, or leave it out\n"
        "  --cache-minutes=N      how long a cached answer is used, 1 to 5256000\n"
        "  --no-cache             neither use nor keep cached answers\n"
        "  --in-flight=N          lookups in flight at once, 1 to 10000\n"
        "  --qps=N                queries sent per second at most, 0 (no cap) to 1000000\n"
        "  --ipv6                 reverse, probe: take IPv6 addresses too (START END may\n"
        "                         then be IPv6 addresses, at most 4294967296 apart)\n"
        "  --family=4|6|any       forward: ask A records (4, the default), AAAA records\n"
        "                         (6), or A and, for a name without one, AAAA (any)\n"
        "  --shard=K/N            do part K (0 to N-1) of N parts: the items whose FNV-1a\n"
        "                         hash modulo N is K; the N outputs hold every line once\n"
        "  --resume               go on with the file -o names: skip the items its lines\n"
        "                         list, append the rest (its header must be this run's)\n"
        "  --settings=FILE        settings in place of tandril.ini (as /inifile=)\n"
        "  -q, --quiet            print only errors and the no-answer line on stderr\n"
        "  --window               run in the window instead of the terminal\n"
        "  START END              probe from START up to END, END itself not probed\n"
        "  CIDR                   probe every address of a block, as 192.0.2.0/24\n"
        "\n"
        "  --version              print the version\n"
        "  -h, --help             print this text\n"
        "\n"
        "A console run ends with a summary on stderr: the items counted by outcome\n"
        "(OK, not confirmed, not found, no answer, refused, bad format) and how many\n"
        "came from the cache. A probe range that would pass 255.255.255.255 is refused\n"
        "in every unattended run (exit status 2); the window asks first.\n"
        "\n"
        "Examples:\n"
        "  tandril /revbatch /revbatchinfile=access.log /revbatchoutfile=names.txt\n"
        "  tandril /probe /probestartaddr=10.0.0.1 /probeendaddr=10.0.1.0\n"
        "  zcat access.log.gz | tandril reverse --servers=127.0.0.1:5353 | sort\n"
        "  tandril forward -o addresses.txt --fields=Hostname,DecimalAddress hosts.txt\n"
        "  tandril probe -o net.log 192.0.2.0/24\n"
        "\n";
    // The exit codes come from the module that defines their text, so they are not repeated in the
    // literal above.
    text += exitStatusHelpText();
    return text;
}

} // namespace tandril
