// The plan of an unattended run. The slash form's values become the fields' texts as they
// always did; the conventional form's INPUT, -o and range fill the same fields, so both forms
// run through the same button presses and the same run procedures.
#include "app/run_plan.h"

#include "app/probe_range.h"

namespace tandril {

RunPlan planOf(const Invocation& invocation)
{
    RunPlan plan;
    plan.mode = invocation.mode;
    plan.form = invocation.form;
    plan.reportMemory = invocation.reportMemory;
    if (invocation.form == ArgumentForm::Slash) {
        const SlashValues& v = invocation.slash;
        plan.settingsFile = v.iniFile;
        plan.probeStart = v.probeStart;
        plan.probeEnd = v.probeEnd;
        plan.probeLog = v.probeLog;
        plan.fwdInput = v.fwdInput;
        plan.fwdOutput = v.fwdOutput;
        plan.revInput = v.revInput;
        plan.revOutput = v.revOutput;
        return plan;
    }

    const ConventionalOptions& o = invocation.options;
    plan.options = o;
    plan.settingsFile = o.settingsFile;
    plan.standardOutput = !o.output.has_value();
    const std::string output = o.output.value_or(kStandardStreamText);
    switch (invocation.mode) {
    case RunMode::Reverse:
    case RunMode::Forward: {
        plan.standardInput = !o.input.has_value();
        const std::string input = o.input.value_or(kStandardStreamText);
        if (invocation.mode == RunMode::Reverse) {
            plan.revInput = input;
            plan.revOutput = output;
        } else {
            plan.fwdInput = input;
            plan.fwdOutput = output;
        }
        break;
    }
    case RunMode::Probe:
        plan.probeStart = o.probeStartText.empty() ? dottedText(o.probeStart) : o.probeStartText;
        plan.probeEnd = o.probeEndText.empty() ? dottedText(o.probeEnd) : o.probeEndText;
        plan.probeLog = output;
        break;
    case RunMode::None:
        break;
    }
    return plan;
}

} // namespace tandril
