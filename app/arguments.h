// The command line as a value: every argument is checked before anything runs, and the
// result is either a usage error (exit status 2, with its one-line message), a request for
// the help or the version, or an Invocation naming the form, the mode and every option.
//
// Two forms. The slash form (/revbatch /revbatchinfile=FILE ...) is the one unattended runs
// always had: option names without regard to case, values keeping theirs. The conventional
// form begins with the word reverse, forward or probe and takes getopt-style options
// (tandril reverse --servers=127.0.0.1:5353 -o names.txt access.log).
#pragma once

#include "batch/shard.h"
#include "engine/lookup_engine.h"
#include "output/output_options.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tandril {

enum class ArgumentForm { Slash, Conventional };

// What runs unattended. None: the window opens (interactive use).
enum class RunMode { None, Reverse, Forward, Probe };

enum class ArgumentAction { Run, Help, Version };

// The slash form's values, each as its option gave it; absent when the option is not there.
// Only the first of a repeated option counts. Lengths are not checked here: the window's
// fields limit them (a path that does not fit is refused when the options are applied).
struct SlashValues
{
    std::optional<std::string> iniFile;    // /inifile
    std::optional<std::string> probeStart; // /probestartaddr
    std::optional<std::string> probeEnd;   // /probeendaddr
    std::optional<std::string> probeLog;   // /probenetlog
    std::optional<std::string> fwdInput;   // /fwdbatchinfile
    std::optional<std::string> fwdOutput;  // /fwdbatchoutfile
    std::optional<std::string> revInput;   // /revbatchinfile
    std::optional<std::string> revOutput;  // /revbatchoutfile
};

// The conventional form's options: they apply to this run only. An absent optional leaves
// the settings (tandril.ini or --settings) in force.
struct ConventionalOptions
{
    std::optional<std::string> input;  // INPUT; absent: standard input ("-" or none)
    std::optional<std::string> output; // -o FILE; absent: standard output ("-o -" or none)
    std::vector<std::string> servers;  // --servers, each "a.b.c.d[:port]" or "[v6][:port]"
    std::optional<int> timeoutMs;      // --timeout
    std::optional<int> tries;          // --tries
    std::optional<bool> verify;        // --verify / --no-verify
    bool includeInvalid = false;       // --include-invalid
    bool onlyFound = false;            // --only-found
    bool fixedLength = false;          // --fixed-length
    // --fields: FieldKind values in order, the unnamed rest None (0).
    std::optional<std::array<FieldKind, kFieldCount>> fields;
    std::optional<DelimiterKind> delimiter;  // --delimiter
    std::optional<bool> jsonLines;           // --format=jsonl (true) or delimited (false)
    bool lf = false;                         // --lf: LF line ends in a named file too
    std::optional<bool> header;              // --header / --no-header
    std::optional<int> cacheMinutes;         // --cache-minutes
    bool noCache = false;                    // --no-cache (wins over --cache-minutes)
    bool quiet = false;                      // -q, --quiet
    std::optional<std::string> settingsFile; // --settings
    bool window = false;                     // --window: run in the window
    std::optional<int> inFlight;             // --in-flight: lookups in flight, 1 to 10000
    std::optional<int> queriesPerSecond;     // --qps: 0 (no cap) to 1000000
    bool ipv6 = false;                       // --ipv6: IPv6 items in a reverse batch or probe
    std::optional<ForwardFamily> family;     // --family=4|6|any (forward batches)
    // probe START END of IPv6 addresses (with --ipv6): the texts as given, checked already;
    // empty for an IPv4 range.
    std::string probeStartText;
    std::string probeEndText;
    ShardChoice shard;   // --shard=K/N: this run's part of a sweep
    bool resume = false; // --resume: go on with what -o FILE holds

    // probe: the first address and the first one not probed (host order); the end wraps to
    // 0.0.0.0 for a block that ends at 255.255.255.255. count is the number of addresses
    // (END excluded; a CIDR covers its whole block).
    std::uint32_t probeStart = 0;
    std::uint32_t probeEnd = 0;
    std::uint64_t probeCount = 0;
    // The walk would pass 255.255.255.255: refused unless --window, where the window asks.
    bool probeWraps = false;
};

struct Invocation
{
    ArgumentAction action = ArgumentAction::Run;
    ArgumentForm form = ArgumentForm::Slash;
    RunMode mode = RunMode::None;
    bool headless = false;     // --headless
    bool reportMemory = false; // --report-memory: the cache index's bytes at the end
    SlashValues slash;
    ConventionalOptions options;
    // Lines for stderr (no newline) about arguments that are taken but do nothing: words
    // that are no options, value options without a mode.
    std::vector<std::string> warnings;
};

// Either an Invocation or the usage error that refused the command line.
class ParsedArguments
{
public:
    static ParsedArguments of(Invocation invocation);
    static ParsedArguments refused(std::string message);

    bool ok() const { return m_error.empty(); }
    const Invocation& invocation() const { return m_invocation; }
    // One line without a newline, beginning "tandril: "; exit status 2.
    const std::string& error() const { return m_error; }

private:
    Invocation m_invocation;
    std::string m_error;
};

// An argument as a message shows it: every control byte (below 0x20, and 0x7F) written as
// \t, \n, \r or \xHH, so that a refusal or a warning stays one line and no byte of an
// argument reaches the terminal as a control.
std::string shownText(std::string_view text);

// arguments: argv after the program's name.
ParsedArguments parseArguments(const std::vector<std::string>& arguments);

// Why name servers (as --servers or name_servers list them) cannot be used: the first that is
// no address[:port] ("'x' is not an address[:port]"), else "" (each is one).
std::string serverListProblem(const std::vector<std::string>& servers);

// The options a form knows, as written on the command line ("/revbatch", "--servers", "-o"),
// for the help, the manual and the completion to be checked against.
std::vector<std::string> slashOptionNames();
std::vector<std::string> conventionalOptionNames();

// The nearest name to what was typed (compared without the leading '/' and '-', without
// regard to case), or "" when none is near: a name that differs only in its prefix or case,
// a known alias (-V for --version), a name the typed text begins (at least three letters),
// or one within an edit distance of a third of the longer name (transpositions count one).
std::string nearestOption(std::string_view typed, const std::vector<std::string>& names);

// Damerau-Levenshtein distance (optimal string alignment) without regard to ASCII case.
std::size_t editDistance(std::string_view a, std::string_view b);

// The usage text of --help: both forms, their options and the exit statuses.
std::string helpText();

} // namespace tandril
