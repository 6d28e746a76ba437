// The slot-aware half of the result line: reads a finished task, applies the drop rule of
// its option set, and hands the seven field texts to the formatter: the delimited one, or
// the JSON lines one when the run's output file asks for it, with the outcome of the item's
// own lookup. Either line is built on the stack at its largest size: nothing is allocated.
#include "engine/result_line.h"

#include "address/address.h"
#include "address/ipv6.h"
#include "engine/status_words.h"
#include "engine/task_table.h"
#include "output/json_line.h"
#include "output/line_writer.h"
#include "output/output_options.h"
#include "window/dialog_host.h"
#include "window/status_display.h"

#include <charconv>
#include <cstring>

namespace tandril {

static_assert(kNameCapacity == kFieldTextCapacity, "a slot's name fits one output field");

namespace {

DnsOutcome dnsOutcomeOf(ReplyOutcome outcome)
{
    switch (outcome) {
    case ReplyOutcome::NoError:
        return DnsOutcome::NoError;
    case ReplyOutcome::NxDomain:
        return DnsOutcome::NxDomain;
    case ReplyOutcome::NoData:
        return DnsOutcome::NoData;
    case ReplyOutcome::ServFail:
        return DnsOutcome::ServFail;
    case ReplyOutcome::Refused:
        return DnsOutcome::Refused;
    case ReplyOutcome::Timeout:
        return DnsOutcome::Timeout;
    case ReplyOutcome::NotAsked:
        break;
    }
    return DnsOutcome::None;
}

void writeJsonLine(const LookupTask& t, const OutputOptions& options)
{
    char line[kJsonLineCapacity];
    const std::size_t length =
        formatJsonLine(options, t.fieldTexts(), dnsOutcomeOf(t.ownOutcome), line);
    t.outputFile->writeLine(line, length);
}

} // namespace

void writeResultLine(LookupTask& t, std::int32_t completedCount)
{
    static const OutputOptions kDefaults;
    // A task without its run's set is a caller's fault; the defaults keep it harmless.
    const OutputOptions& options = t.options ? *t.options : kDefaults;

    if (options.verifyResultValidity && !options.includeInvalidResults
        && std::strcmp(t.statusText, statusText(StatusWord::Ok)) != 0) {
        return;
    }

    if (t.outputFile) {
        reverseLabelOrder(t.hostName, t.reverseOrderName, sizeof t.reverseOrderName);
        if (options.fixedLengthOutput && hasField(options, FieldKind::DecimalAddress)) {
            if (t.ipv6) {
                // Every IPv6 address as eight groups of four digits: 39 characters.
                formatIpv6Full(t.address6, t.address6Text, sizeof t.address6Text);
            } else {
                padAddressText(t.addressText, sizeof t.addressText);
            }
        }
        if (t.outputFile->jsonLines()) {
            writeJsonLine(t, options);
        } else {
            char line[kLineCapacity];
            const std::size_t length = formatLine(options, t.fieldTexts(), line);
            t.outputFile->writeLine(line, length);
        }
    }

    if (DialogHost* window = t.window) {
        window->setText(kIdLastAddress, t.ipv6 ? t.address6Text : t.addressText);
        window->setText(kIdLastHostName, t.hostName);
        char count[24];
        *std::to_chars(count, count + sizeof count - 1, completedCount).ptr = '\0';
        window->setText(kIdCompletedCount, count);
    }
}

} // namespace tandril
