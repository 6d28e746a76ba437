// The dialog templates: every control the dialogs need, and a layout in which each control
// lies inside its dialog and its group box and no two controls of one group overlap.
#include "ui/templates.h"

#include <gtest/gtest.h>
#include <map>
#include <string>

namespace tandril {
namespace {

// Checks the dialog templates as plain data, without opening a window. Small geometry helpers turn
// a control's position and size into a rectangle and compare two of them, and the layout check
// applies them to every control of a dialog and to the pairs within a group. The other tests hold
// tables of expected sizes, captions, ids, kinds, texts and groups, and compare the templates with
// them row by row. The tests share no state, so they can run in any order.
struct Rect
{
    // The left and top edge, then the size: the right edge is x + w and the bottom edge y + h. The
    // braced initialisers below rely on this order.
    int x, y, w, h;
};

// A control and its group box are both measured from the dialog's origin, so their rectangles
// compare directly without adding the box's position.
Rect rectOf(const ControlTemplate& c) { return {c.x, c.y, c.width, c.height}; }

bool inside(const Rect& inner, const Rect& outer)
{
    // Shared edges count as inside. With an outer box from x 10 to x 110, a control 50 wide fits
    // at x 60 (60 + 50 = 110) but not at x 61.
    return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w
           && inner.y + inner.h <= outer.y + outer.h;
}

bool overlap(const Rect& a, const Rect& b)
{
    // The comparisons are strict, so controls that merely touch do not overlap: one at x 10 with
    // width 50 ends at 60, and a neighbour starting at 60 passes, while one starting at 59 fails
    // if their rows also meet.
    return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Most checks are EXPECTs, so one run reports many layout faults. The ASSERT inside leaves only
// this function, and the caller still goes on to the next dialog.
void expectTidy(const DialogTemplate& t)
{
    SCOPED_TRACE(t.resourceName);
    // The margin comes off both sides, hence 14: a dialog of 375 by 262 leaves 361 by 248, so
    // controls must end at x 368 and y 255 at the latest.
    const Rect dialog{7, 7, t.width - 14, t.height - 14}; // the 7-unit margin
    // Filled completely before the second loop, so a control may name a group box that comes later
    // in the list. The pointers refer to the elements of t.controls.
    std::map<int, const ControlTemplate*> byId;
    for (const ControlTemplate& c : t.controls) {
        // The id -1 may be used by several controls, so it takes no part in the uniqueness check
        // and cannot be looked up as a group.
        if (c.id != -1) {
            EXPECT_EQ(byId.count(c.id), 0u) << "duplicate id " << c.id;
            byId[c.id] = &c;
        }
    }
    for (const ControlTemplate& c : t.controls) {
        SCOPED_TRACE(c.text);
        // Sizes are checked separately because a control of zero or negative width or height could
        // still pass the test for lying inside the dialog.
        EXPECT_GT(c.width, 0);
        EXPECT_GT(c.height, 0);
        EXPECT_TRUE(inside(rectOf(c), dialog));
        // Group 0 means that the control stands directly in the dialog. A nested box is a control
        // with a group too, so each level of nesting is checked against the one around it.
        if (c.group != 0) {
            // This has to stop the function: operator[] on a missing id would insert a null
            // pointer, which the next line would dereference.
            ASSERT_EQ(byId.count(c.group), 1u);
            EXPECT_EQ(byId[c.group]->kind, ControlKind::GroupBox);
            EXPECT_TRUE(inside(rectOf(c), rectOf(*byId[c.group])));
        }
        // Push buttons share one size, whether or not they are the default. Edit fields below
        // share only their height, as their width depends on the content.
        if (c.kind == ControlKind::Button || c.kind == ControlKind::DefaultButton) {
            EXPECT_EQ(c.width, 50);
            EXPECT_EQ(c.height, 14);
        }
        if (c.kind == ControlKind::Edit || c.kind == ControlKind::ReadOnlyEdit) {
            EXPECT_EQ(c.height, 12);
        }
    }
    for (std::size_t i = 0; i < t.controls.size(); ++i) {
        // Starting at i + 1 compares each pair once and never a control with itself.
        for (std::size_t j = i + 1; j < t.controls.size(); ++j) {
            const ControlTemplate& a = t.controls[i];
            const ControlTemplate& b = t.controls[j];
            // Skipping these pairs loses nothing: controls of different boxes lie within their own
            // boxes, and boxes standing side by side have the same group, so they are compared
            // here.
            if (a.group != b.group) {
                continue; // a control and its own group box, or different groups
            }
            EXPECT_FALSE(overlap(rectOf(a), rectOf(b))) << a.text << " / " << b.text;
        }
    }
}

TEST(TemplatesTest, EveryDialogIsLaidOutTidily)
{
    for (const char* name :
         {"TANDRIL_DIALOG", "OUTPUT_OPTIONS_DIALOG", "PERFORMANCE_OPTIONS_DIALOG",
          "WINSOCK_VERSION_DIALOG", "THANKS_DIALOG"}) {
        const DialogTemplate* t = findDialogTemplate(name);
        // The pointer is dereferenced next, so an unknown name must end the test here.
        ASSERT_NE(t, nullptr) << name;
        expectTidy(*t);
    }
    // An unknown name gives null, not some default dialog.
    EXPECT_EQ(findDialogTemplate("NO_SUCH_DIALOG"), nullptr);
}

TEST(TemplatesTest, DialogSizesAndCaptions)
{
    const struct
    {
        const DialogTemplate& t;
        // Width and height 0 mean that the size is not checked for this row; the two are set or
        // left out together.
        int width, height;
        bool caption;
        // A null title means that the title is not checked.
        const char* title;
    } rows[] = {
        {mainDialogTemplate(),               375, 262, true,  nullptr              },
        {versionDialogTemplate(),            347, 126, false, nullptr              },
        {thanksDialogTemplate(),             207, 111, false, nullptr              },
        {performanceOptionsDialogTemplate(), 0,   0,   true,  "Performance Options"},
        {outputOptionsDialogTemplate(),      0,   0,   true,  "Output Options"     },
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.t.resourceName);
        if (row.width != 0) {
            EXPECT_EQ(row.t.width, row.width);
            EXPECT_EQ(row.t.height, row.height);
        }
        EXPECT_EQ(row.t.hasCaption, row.caption);
        if (row.title != nullptr) {
            EXPECT_STREQ(row.t.title, row.title);
        }
    }
}

TEST(TemplatesTest, TheMainWindowHasEveryControlWithItsTextAndGroup)
{
    using K = ControlKind;
    // The rows stand in the template's own order and cover all its controls, so a new control
    // needs a row at the same position.
    const struct
    {
        int id;
        K kind;
        // Compared with the ampersand, which marks the access key: "&Run" answers to Alt+R and
        // "R&un" to Alt+U.
        const char* text;
        // The id of the innermost box only: 123 names 605, and 605 in turn names 604.
        int group;
    } rows[] = {
        {601, K::GroupBox,     "IP Address to Hostname",                     0  },
        {192, K::Edit,         "0.0.0.0",                                    601},
        {191, K::ReadOnlyEdit, "",                                           601},
        {512, K::Button,       "&Lookup",                                    601},
        {602, K::GroupBox,     "Hostname to IP Address",                     0  },
        {111, K::Edit,         "",                                           602},
        {112, K::ReadOnlyEdit, "0.0.0.0",                                    602},
        {511, K::Button,       "Loo&kup",                                    602},
        {604, K::GroupBox,     "Probe Range of Addresses",                   0  },
        {701, K::Label,        "Start Address:",                             604},
        {121, K::Edit,         "",                                           604},
        {702, K::Label,        "End Address:",                               604},
        {122, K::Edit,         "",                                           604},
        {605, K::GroupBox,     "Log File Name",                              604},
        {123, K::Edit,         "net.log",                                    605},
        {521, K::Button,       "Brow&se",                                    605},
        {522, K::Button,       "Pro&be",                                     604},
        {523, K::Button,       "Optio&ns",                                   604},
        {606, K::GroupBox,     "Batch Processing  (IP Address to Hostname)", 0  },
        {608, K::GroupBox,     "Input File Name",                            606},
        {131, K::Edit,         "rev-in.txt",                                 608},
        {531, K::Button,       "Brow&se",                                    608},
        {609, K::GroupBox,     "Output File Name",                           606},
        {132, K::Edit,         "rev-out.txt",                                609},
        {532, K::Button,       "Brow&se",                                    609},
        {533, K::Button,       "&Run",                                       606},
        {534, K::Button,       "Op&tions",                                   606},
        {607, K::GroupBox,     "Batch Processing  (Hostname to IP Address)", 0  },
        {610, K::GroupBox,     "Input File Name",                            607},
        {141, K::Edit,         "fwd-in.txt",                                 610},
        {541, K::Button,       "Brow&se",                                    610},
        {611, K::GroupBox,     "Output File Name",                           607},
        {142, K::Edit,         "fwd-out.txt",                                611},
        {542, K::Button,       "Brow&se",                                    611},
        {543, K::Button,       "R&un",                                       607},
        {544, K::Button,       "&Options",                                   607},
        {603, K::GroupBox,     "Operation",                                  0  },
        {151, K::ReadOnlyEdit, "0.0.0.0",                                    603},
        {152, K::ReadOnlyEdit, "",                                           603},
        {153, K::ReadOnlyEdit, "",                                           603},
        {154, K::ReadOnlyEdit, "",                                           603},
        {155, K::ReadOnlyEdit, "",                                           603},
        {156, K::ReadOnlyEdit, "Elapsed:  00:00:00",                         603},
        {157, K::ReadOnlyEdit, " ",                                          603},
        {158, K::ProgressBar,  "",                                           603},
        {575, K::Button,       "Per&formance",                               603},
        {571, K::Button,       "&Version",                                   603},
        {2,   K::Button,       "Cancel",                                     603},
        {573, K::Button,       "Loc&alHost",                                 603},
        {572, K::Button,       "&Help",                                      603},
        {574, K::Button,       "E&xit",                                      603},
    };
    const DialogTemplate& t = mainDialogTemplate();
    // Both lists are indexed together below, so a different length must stop the test before
    // either is read past its end.
    ASSERT_EQ(t.controls.size(), std::size(rows));
    for (std::size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].id);
        const ControlTemplate& c = t.controls[i]; // the order is the tab order too
        EXPECT_EQ(c.id, rows[i].id);
        EXPECT_EQ(c.kind, rows[i].kind);
        EXPECT_STREQ(c.text, rows[i].text);
        EXPECT_EQ(c.group, rows[i].group);
    }
}

TEST(TemplatesTest, TheSmallerDialogsHaveTheirControls)
{
    using K = ControlKind;
    // Unlike the main window's table, this one is searched by id, so its order does not matter and
    // controls without a row go unnoticed.
    const struct
    {
        const DialogTemplate& t;
        int id;
        K kind;
        const char* text;
    } rows[] = {
        {outputOptionsDialogTemplate(),      201, K::DropDownList,       ""                                     },
        {outputOptionsDialogTemplate(),      207, K::DropDownList,       ""                                     },
        {outputOptionsDialogTemplate(),      208, K::DropDownList,       ""                                     },
        {outputOptionsDialogTemplate(),      210, K::CheckBox,           "Verify that results are valid"        },
        {outputOptionsDialogTemplate(),      209, K::ThreeStateCheckBox,
         "Include invalid results in output"                                                                    },
        {outputOptionsDialogTemplate(),      212, K::CheckBox,           "Fixed-length IP addresses in output"  },
        {outputOptionsDialogTemplate(),      211, K::CheckBox,           "List only those hosts/addresses found"},
        {outputOptionsDialogTemplate(),      1,   K::DefaultButton,      "OK"                                   },
        {outputOptionsDialogTemplate(),      2,   K::Button,             "Cancel"                               },
        {outputOptionsDialogTemplate(),      213, K::Button,             "&Help"                                },
        {performanceOptionsDialogTemplate(), 403, K::Edit,               "2000"                                 },
        {performanceOptionsDialogTemplate(), 401, K::Button,             "&Clear Cache"                         },
        {performanceOptionsDialogTemplate(), 1,   K::DefaultButton,      "OK"                                   },
        {performanceOptionsDialogTemplate(), 2,   K::Button,             "Cancel"                               },
        {performanceOptionsDialogTemplate(), 402, K::Button,             "&Help"                                },
        {versionDialogTemplate(),            901, K::ReadOnlyEdit,       ""                                     },
        {versionDialogTemplate(),            902, K::ReadOnlyEdit,       ""                                     },
        {versionDialogTemplate(),            904, K::ReadOnlyEdit,       ""                                     },
        {versionDialogTemplate(),            903, K::ReadOnlyEdit,       ""                                     },
        {versionDialogTemplate(),            1,   K::DefaultButton,      "OK"                                   },
        {thanksDialogTemplate(),             1,   K::DefaultButton,      "OK"                                   },
    };
    for (const auto& row : rows) {
        // The dialog's name is part of the trace because ids such as 1 and 2 recur in several
        // dialogs.
        SCOPED_TRACE(std::string(row.t.resourceName) + " " + std::to_string(row.id));
        // Reset for every row, so that a missing control cannot pass with the previous row's
        // match.
        const ControlTemplate* found = nullptr;
        for (const ControlTemplate& c : row.t.controls) {
            if (c.id == row.id) {
                found = &c;
            }
        }
        ASSERT_NE(found, nullptr);
        EXPECT_EQ(found->kind, row.kind);
        EXPECT_STREQ(found->text, row.text);
    }

    // The version fields from top to bottom: 901, 902, 904, 903.
    std::vector<int> order;
    // The search by id above ignores order, so the list order is compared here. A further
    // read-only field would fail this too.
    for (const ControlTemplate& c : versionDialogTemplate().controls) {
        if (c.kind == K::ReadOnlyEdit) {
            order.push_back(c.id);
        }
    }
    EXPECT_EQ(order, (std::vector<int>{901, 902, 904, 903}));

    // Held as strings so that the vectors compare by characters; vectors of char pointers would
    // compare addresses. The labels are collected by kind, so an additional or reordered one fails
    // as well.
    std::vector<std::string> lines;
    for (const ControlTemplate& c : thanksDialogTemplate().controls) {
        if (c.kind == K::Label) {
            lines.emplace_back(c.text);
        }
    }
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "Thanks for using Tandril!",
                         "You can always find the latest version at:", kMakerAddress}));
}

} // namespace
} // namespace tandril
