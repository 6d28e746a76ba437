// The five dialog templates. Positions are dialog units on one grid: 7-unit margins, rows
// 16 units apart inside a group box (its caption takes the first 10), buttons 50 x 14 in a
// right-hand column at x = 311, edits 12 high one unit below their row, labels 8 high three
// units below. Group boxes of the main window are 44 units high and 3 apart.
#include "ui/templates.h"

#include <cstdio>
#include <cstring>
#include <string>

namespace tandril {

namespace {

using K = ControlKind;

// The main window's columns are worked out from this width: a button at x = 311 ends at 361, 7
// units inside the outer group boxes, which end at 7 + 361 = 368. A wider button needs new x
// values, since these are written as plain numbers.
constexpr int kButtonWidth = 50;
constexpr int kButtonHeight = 14;
// Drop-down lists and the progress bar take this height too, so they line up with edits in the
// same row.
constexpr int kEditHeight = 12;
constexpr int kLabelHeight = 8;

// Makes a plain button only; the OK buttons are spelled out in full because they need
// K::DefaultButton. Group is the id of the enclosing group box and stays 0 in the dialogs that
// have none.
ControlTemplate button(int id, const char* text, int x, int y, int group = 0)
{
    return {id, K::Button, text, x, y, kButtonWidth, kButtonHeight, group};
}

ControlTemplate edit(int id, const char* text, int x, int y, int width, int group = 0)
{
    return {id, K::Edit, text, x, y, width, kEditHeight, group};
}

// Usable only in the main window's Operation box, because group 603 is fixed here.
ControlTemplate shown(int id, const char* text, int x, int y, int width, unsigned style = 0)
{
    return {id, K::ReadOnlyEdit, text, x, y, width, kEditHeight, 603, style};
}

// The size follows from the contents: 7 + 361 + 7 = 375 wide, and the last group box ends at 195 +
// 60 = 255, plus 7 makes 262. A group box is pushed before the controls that name it as their
// group, an outer box before the one nested in it.
DialogTemplate buildMainDialog()
{
    DialogTemplate t{"TANDRIL_DIALOG", "Tandril", 375, 262, true, {}};
    auto& c = t.controls;
    // Address to name (top left) and name to address (top right).
    c.push_back({601, K::GroupBox, "IP Address to Hostname", 7, 7, 177, 44});
    c.push_back(edit(192, "0.0.0.0", 14, 18, 106, 601));
    // 163 wide so that it ends at 177, level with the right edge of the Lookup button above (127 +
    // 50).
    c.push_back({191, K::ReadOnlyEdit, "", 14, 34, 163, kEditHeight, 601});
    c.push_back(button(512, "&Lookup", 127, 17, 601));
    c.push_back({602, K::GroupBox, "Hostname to IP Address", 191, 7, 177, 44});
    c.push_back(edit(111, "", 198, 18, 106, 602));
    c.push_back({112, K::ReadOnlyEdit, "0.0.0.0", 198, 34, 163, kEditHeight, 602});
    // The mnemonic is K because L belongs to the other Lookup button. In this window only S is
    // shared, by the three Browse buttons; a new button needs a letter that is still free.
    c.push_back(button(511, "Loo&kup", 311, 17, 602));

    // Probe of an address range.
    c.push_back({604, K::GroupBox, "Probe Range of Addresses", 7, 54, 361, 44});
    c.push_back({701, K::Label, "Start Address:", 14, 67, 50, kLabelHeight, 604});
    c.push_back(edit(121, "", 71, 65, 84, 604));
    c.push_back({702, K::Label, "End Address:", 14, 83, 50, kLabelHeight, 604});
    c.push_back(edit(122, "", 71, 81, 84, 604));
    // Nested in 604, yet its position and those of its children count from the dialog's corner,
    // not from the box: the edit's x is 162 + 7 = 169.
    c.push_back({605, K::GroupBox, "Log File Name", 162, 64, 142, 30, 604});
    c.push_back(edit(123, "net.log", 169, 77, 71, 605));
    c.push_back(button(521, "Brow&se", 247, 76, 605));
    c.push_back(button(522, "Pro&be", 311, 64, 604));
    c.push_back(button(523, "Optio&ns", 311, 80, 604));

    // The two batches share one shape: input group, output group, Run and Options.
    struct Batch
    {
        // Filled by position below, so two swapped ids would still compile and wire a control to
        // the wrong number.
        int group, inputGroup, outputGroup, input, output, inputBrowse, outputBrowse, run, options,
            top;
        const char *title, *inputText, *outputText, *runText, *optionsText;
    };
    // The tops continue the 47-unit step of the boxes above: 54 + 47 = 101, then 148, which leaves
    // 195 for the Operation box. The texts are literals and so outlive this local array.
    const Batch batches[] = {
        {606, 608, 609, 131, 132, 531, 532, 533, 534, 101,
         "Batch Processing  (IP Address to Hostname)", "rev-in.txt", "rev-out.txt", "&Run",
         "Op&tions"},
        {607, 610, 611, 141, 142, 541, 542, 543, 544, 148,
         "Batch Processing  (Hostname to IP Address)", "fwd-in.txt", "fwd-out.txt", "R&un",
         "&Options"},
    };
    for (const Batch& b : batches) {
        // First row inside the batch box, below its caption. For top = 101 it is 111: the inner
        // boxes span 111 to 141, their edits sit at 124 and Browse at 123, and Options at 127.
        const int row1 = b.top + 10;
        c.push_back({b.group, K::GroupBox, b.title, 7, b.top, 361, 44});
        c.push_back({b.inputGroup, K::GroupBox, "Input File Name", 14, row1, 141, 30, b.group});
        c.push_back(edit(b.input, b.inputText, 21, row1 + 13, 70, b.inputGroup));
        c.push_back(button(b.inputBrowse, "Brow&se", 98, row1 + 12, b.inputGroup));
        c.push_back({b.outputGroup, K::GroupBox, "Output File Name", 162, row1, 142, 30, b.group});
        c.push_back(edit(b.output, b.outputText, 169, row1 + 13, 71, b.outputGroup));
        c.push_back(button(b.outputBrowse, "Brow&se", 247, row1 + 12, b.outputGroup));
        c.push_back(button(b.run, b.runText, 311, row1, b.group));
        c.push_back(button(b.options, b.optionsText, 311, row1 + 16, b.group));
    }

    // Status area and the window's own buttons.
    c.push_back({603, K::GroupBox, "Operation", 7, 195, 361, 60});
    // Both status rows fill x = 14 to 361 with 7-unit gaps, here 14 + 70 + 7 = 91 and 91 + 213 + 7
    // = 311. Widening one field means moving those to its right.
    c.push_back(shown(151, "0.0.0.0", 14, 206, 70, StyleBorder));
    c.push_back(shown(152, "", 91, 206, 213, StyleBorder));
    c.push_back(shown(153, "", 311, 206, 50, StyleRightAlign));
    c.push_back(shown(154, "", 14, 222, 100, StyleRightAlign));
    c.push_back(shown(155, "", 121, 222, 8, StyleCentre));
    c.push_back(shown(156, "Elapsed:  00:00:00", 136, 222, 76));
    c.push_back(shown(157, " ", 219, 222, 60));
    c.push_back({158, K::ProgressBar, "", 286, 222, 75, kEditHeight, 603});
    // Six buttons share the width from 14 to 311, a step of 297 / 5 = 59.4 rounded to whole units,
    // which is why the gaps alternate between 9 and 10.
    c.push_back(button(575, "Per&formance", 14, 237, 603));
    c.push_back(button(571, "&Version", 73, 237, 603));
    c.push_back(button(kIdCancel, "Cancel", 133, 237, 603));
    c.push_back(button(573, "Loc&alHost", 192, 237, 603));
    c.push_back(button(572, "&Help", 252, 237, 603));
    c.push_back(button(574, "E&xit", 311, 237, 603));
    return t;
}

DialogTemplate buildOutputOptionsDialog()
{
    // Sized by the id range, so the build fails if fewer than seven ids lie between the first
    // field and the delimiter.
    static const char* const fieldLabels[kIdOptionsDelimiter - kIdOptionsFirstField] = {
        "Field 1:", "Field 2:", "Field 3:", "Field 4:", "Field 5:", "Field 6:", "Field 7:"};
    // The lists are wide enough for "Hostname from reverse lookup" with room to spare for a
    // wider font; the buttons stand to their right.
    constexpr int kListWidth = 130;
    // 211 with the present list width, which makes the dialog 211 + 50 + 7 = 268 wide; both follow
    // when kListWidth changes.
    constexpr int kButtonColumn = 74 + kListWidth + 7;
    DialogTemplate t{
        "OUTPUT_OPTIONS_DIALOG", "Output Options", kButtonColumn + kButtonWidth + 7, 209, true, {}};
    auto& c = t.controls;
    // Field i gets the id kIdOptionsFirstField + i, so these ids must stay consecutive. The labels
    // all share -1 and cannot be told apart by id.
    for (int i = 0; i < 7; ++i) {
        const int row = 7 + 16 * i;
        c.push_back({-1, K::Label, fieldLabels[i], 7, row + 2, 60, kLabelHeight});
        c.push_back(
            {kIdOptionsFirstField + i, K::DropDownList, "", 74, row, kListWidth, kEditHeight});
    }
    c.push_back({-1, K::Label, "Field Delimiter:", 7, 129, 60, kLabelHeight});
    c.push_back({kIdOptionsDelimiter, K::DropDownList, "", 74, 127, kListWidth, kEditHeight});
    // The check boxes are 14 units apart rather than 16; the last ends at 192 + 10 = 202, and the
    // margin gives the height of 209.
    c.push_back({kIdOptionsVerify, K::CheckBox, "Verify that results are valid", 7, 150, 177, 10});
    c.push_back({kIdOptionsInclude, K::ThreeStateCheckBox, "Include invalid results in output", 7,
                 164, 177, 10});
    c.push_back({kIdOptionsFixedLength, K::CheckBox, "Fixed-length IP addresses in output", 7, 178,
                 177, 10});
    c.push_back({kIdOptionsOnlyFound, K::CheckBox, "List only those hosts/addresses found", 7, 192,
                 177, 10});
    c.push_back({kIdOk, K::DefaultButton, "OK", kButtonColumn, 7, kButtonWidth, kButtonHeight});
    c.push_back(button(kIdCancel, "Cancel", kButtonColumn, 25));
    c.push_back(button(kIdOptionsHelp, "&Help", kButtonColumn, 43));
    return t;
}

DialogTemplate buildPerformanceOptionsDialog()
{
    DialogTemplate t{"PERFORMANCE_OPTIONS_DIALOG", "Performance Options", 235, 69, true, {}};
    auto& c = t.controls;
    // Spelled out because edit() takes no style; the 0 before the style stands for no group.
    c.push_back({kIdCacheMinutes, K::Edit, "2000", 178, 8, 50, kEditHeight, 0, StyleRightAlign});
    c.push_back({-1, K::Label, "Cache entry duration (in minutes)", 7, 10, 150, kLabelHeight});
    c.push_back({kIdLookupsInFlight, K::Edit, "25", 178, 26, 50, kEditHeight, 0, StyleRightAlign});
    // The range is only text here; the edit's entry carries no limit.
    c.push_back({-1, K::Label, "Lookups in flight (1 to 10,000)", 7, 28, 150, kLabelHeight});
    c.push_back(button(kIdClearCache, "&Clear Cache", 7, 48));
    c.push_back({kIdOk, K::DefaultButton, "OK", 64, 48, kButtonWidth, kButtonHeight});
    c.push_back(button(kIdCancel, "Cancel", 121, 48));
    c.push_back(button(kIdPerformanceHelp, "&Help", 178, 48));
    return t;
}

DialogTemplate buildVersionDialog()
{
    DialogTemplate t{"WINSOCK_VERSION_DIALOG", "Version", 347, 126, false, {}};
    auto& c = t.controls;
    // Order on screen, top to bottom: rows 12, 32, 52 and 72. The fields start empty and are
    // reached by these ids.
    const int fields[] = {kIdVersionTitle, kIdVersionResolver, kIdVersionStatus, kIdVersionSystem};
    int row = 12;
    for (int id : fields) {
        c.push_back({id, K::ReadOnlyEdit, "", 7, row, 333, kEditHeight, 0, StyleCentre});
        row += 20;
    }
    c.push_back({kIdOk, K::DefaultButton, "OK", 148, 105, kButtonWidth, kButtonHeight});
    return t;
}

// The button is centred by hand: (207 - 50) / 2 = 78.5, taken as 78. A change of width must be
// carried over to it and to the 193-unit labels.
DialogTemplate buildThanksDialog()
{
    DialogTemplate t{"THANKS_DIALOG", "Tandril", 207, 111, false, {}};
    auto& c = t.controls;
    c.push_back(
        {-1, K::Label, "Thanks for using Tandril!", 7, 18, 193, kLabelHeight, 0, StyleCentre});
    c.push_back({-1, K::Label, "You can always find the latest version at:", 7, 34, 193,
                 kLabelHeight, 0, StyleCentre});
    c.push_back({-1, K::Label, kMakerAddress, 7, 50, 193, kLabelHeight, 0, StyleCentre});
    c.push_back({kIdOk, K::DefaultButton, "OK", 78, 90, kButtonWidth, kButtonHeight});
    return t;
}

} // namespace

// Built on the first call, which C++ makes thread-safe for a local static, and the same object
// ever after, so callers may keep the reference. The four accessors below work alike.
const DialogTemplate& mainDialogTemplate()
{
    static const DialogTemplate t = buildMainDialog();
    return t;
}

const DialogTemplate& outputOptionsDialogTemplate()
{
    static const DialogTemplate t = buildOutputOptionsDialog();
    return t;
}

const DialogTemplate& performanceOptionsDialogTemplate()
{
    static const DialogTemplate t = buildPerformanceOptionsDialog();
    return t;
}

const DialogTemplate& versionDialogTemplate()
{
    static const DialogTemplate t = buildVersionDialog();
    return t;
}

const DialogTemplate& thanksDialogTemplate()
{
    static const DialogTemplate t = buildThanksDialog();
    return t;
}

// The pointer stays good after the call because the string is static and never changes. The
// bitness is that of the build, not of the operating system.
const char* windowTitle()
{
    static const std::string title = [] {
        char text[64];
        std::snprintf(text, sizeof text, "%s  -  %s", "Tandril 1.11",
                      sizeof(void*) == 8 ? "(64-bit)" : "(32-bit)");
        return std::string(text);
    }();
    return title.c_str();
}

// Exact, case-sensitive match; null or an unknown name gives nullptr. The first call builds
// whichever templates do not exist yet, and a new template is found only once it is added to this
// array.
const DialogTemplate* findDialogTemplate(const char* resourceName)
{
    const DialogTemplate* all[] = {&mainDialogTemplate(), &outputOptionsDialogTemplate(),
                                   &performanceOptionsDialogTemplate(), &versionDialogTemplate(),
                                   &thanksDialogTemplate()};
    for (const DialogTemplate* t : all) {
        if (resourceName != nullptr && std::strcmp(t->resourceName, resourceName) == 0) {
            return t;
        }
    }
    return nullptr;
}

} // namespace tandril
