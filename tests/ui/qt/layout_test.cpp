// Nothing is clipped: every control of every dialog template, built by the Qt host at the
// dialog font, is wide enough for its text (drop-down lists for their longest item, the
// status fields for every text the window writes there).
#include "output/output_options.h"
#include "qt_support.h"
#include "ui/templates.h"
#include "window/status_display.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionGroupBox>
#include <gtest/gtest.h>
#include <map>

namespace tandril {
namespace {

// Texts the window writes at run time into controls whose template text is empty or short.
const std::map<int, std::vector<const char*>> kRunTimeTexts = {
    {kIdLastAddress,    {"255.255.255.255"}                                },
    {kIdStateWord,
     {"IDLE", "LOOKING", "RUNNING", "SCANNING", "CANCELING", "PROBING - Setup", "PROBING",
      "DONE - Checked:", "Local Host"}                                     },
    {kIdCompletedCount, {"4294967295"}                                     },
    {kIdSpinner,        {"-", "\\", "|", "/"}                              },
    {kIdElapsed,        {"Elapsed:  00:00:00", "Elapsed:  100:00:00"}      },
    {kIdPercent,        {"100 % Complete", "100 % Scanned", "0 % Complete"}},
    {kIdProgressBar,    {"100%"}                                           },
};

// The width a text takes in a control, "&" shown as the access key's underline.
int textWidth(const QWidget* w, const QString& text)
{
    // With TextShowMnemonic a single "&" takes no room, so "&Check" is measured as "Check".
    return w->fontMetrics().size(Qt::TextShowMnemonic, text).width();
}

// Why text does not fit into the control, or "" when it does.
std::string clipped(QWidget* w, ControlKind kind, const QString& text)
{
    const QStyle* style = w->style();
    int room = 0;
    // The width of the bare text is only the starting value; check boxes, drop-down lists and
    // group boxes replace it below with a width that takes in their other parts.
    int needed = textWidth(w, text);
    switch (kind) {
    case ControlKind::Edit:
    case ControlKind::ReadOnlyEdit: {
        auto* e = static_cast<QLineEdit*>(w);
        const int frame = e->hasFrame() ? style->pixelMetric(QStyle::PM_DefaultFrameWidth) : 0;
        const QMargins m = e->textMargins();
        // With a width of 100, a frame of 1 and no text margins, 100 - 2 - 4 leaves 94 pixels for
        // the text.
        room = e->width() - 2 * frame - 4 - m.left() - m.right(); // 2 px inner margin a side
        break;
    }
    case ControlKind::Button:
    case ControlKind::DefaultButton:
        // The button margin comes off once and the frame width twice, once for each side: a width
        // of 80 with a margin of 6 and a frame of 2 leaves 70.
        room = w->width() - style->pixelMetric(QStyle::PM_ButtonMargin)
               - 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth);
        break;
    case ControlKind::CheckBox:
    case ControlKind::ThreeStateCheckBox:
        room = w->width();
        // The size hint adds the box and its spacing to the label, which the text width alone
        // would miss.
        needed = w->sizeHint().width();
        break;
    case ControlKind::DropDownList:
        room = w->width();
        // The hint grows with the items in the list, so the caller has to fill the list before it
        // calls this.
        needed = static_cast<QComboBox*>(w)->sizeHint().width();
        break;
    case ControlKind::GroupBox: {
        auto* g = static_cast<QGroupBox*>(w);
        QStyleOptionGroupBox opt;
        opt.initFrom(g);
        // initFrom() copies the general widget state but not the title, and the style needs the
        // title to work out the label's rectangle.
        opt.text = g->title();
        opt.subControls = QStyle::SC_GroupBoxLabel | QStyle::SC_GroupBoxFrame;
        opt.lineWidth = 1;
        const QRect label =
            style->subControlRect(QStyle::CC_GroupBox, &opt, QStyle::SC_GroupBoxLabel, g);
        room = g->width();
        // QRect::right() is the last pixel inside, hence the + 1. Adding left() keeps the same gap
        // after the label as before it: a label at 8 with a width of 40 has right() 47, so 47 + 1
        // + 8 = 56 pixels are needed.
        needed = label.right() + 1 + label.left();
        break;
    }
    case ControlKind::Label: {
        auto* l = static_cast<QLabel*>(w);
        room = l->contentsRect().width();
        break;
    }
    case ControlKind::ProgressBar:
        room = w->width() - 2 * style->pixelMetric(QStyle::PM_DefaultFrameWidth);
        break;
    }
    if (needed <= room) {
        return {};
    }
    return "\"" + text.toStdString() + "\" needs " + std::to_string(needed) + " px, has "
           + std::to_string(room);
}

TEST(QtLayout, EveryTemplateControlFitsItsText)
{
    const DialogTemplate* dialogs[] = {&mainDialogTemplate(), &outputOptionsDialogTemplate(),
                                       &performanceOptionsDialogTemplate(),
                                       &versionDialogTemplate(), &thanksDialogTemplate()};
    // Counts the texts checked, so that the test cannot pass by looping over nothing.
    int checked = 0;
    for (const DialogTemplate* dialog : dialogs) {
        SCOPED_TRACE(dialog->resourceName);
        test::RecordingProcedure proc;
        test::runWithScript(*dialog, proc, [&](QtDialog& d) {
            // The widget of each template entry (labels have no id): the one at its place.
            const DialogUnits u = dialogUnitsOf(d.widget()->font());
            std::vector<QWidget*> widgets;
            for (const ControlTemplate& t : dialog->controls) {
                QWidget* found = nullptr;
                for (QObject* child : d.widget()->children()) {
                    auto* w = qobject_cast<QWidget*>(child);
                    // Every label with id -1 has the same object name, so the position is what
                    // tells them apart.
                    if (w != nullptr && w->objectName() == QStringLiteral("id%1").arg(t.id)
                        && w->pos() == QPoint(u.x(t.x), u.y(t.y))) {
                        found = w;
                    }
                }
                // ASSERT leaves only this script, not the whole test; the loop goes on to the next
                // dialog.
                ASSERT_NE(found, nullptr) << "template entry of control " << t.id;
                widgets.push_back(found);
            }
            for (std::size_t i = 0; i < widgets.size(); ++i) {
                const ControlTemplate& t = dialog->controls[i];
                QWidget* w = widgets[i];
                std::vector<QString> texts = {QString::fromUtf8(t.text != nullptr ? t.text : "")};
                if (t.kind == ControlKind::DropDownList) {
                    // The delimiter list gets the delimiter titles, and any other drop-down list
                    // gets the field titles. They are added before the check so that the longest
                    // one counts in the size hint.
                    const bool fields = t.id != kIdOptionsDelimiter;
                    const int n = fields ? kFieldKindCount : kDelimiterKindCount;
                    for (int k = 0; k < n; ++k) {
                        d.addListItem(t.id, fields ? fieldKindTitles[k] : delimiterTitles[k]);
                    }
                }
                // The run-time texts belong to the main window alone; without the second
                // condition, a control in another dialog that had the same id would be measured
                // against them.
                if (auto it = kRunTimeTexts.find(t.id);
                    it != kRunTimeTexts.end() && dialog == &mainDialogTemplate()) {
                    for (const char* s : it->second) {
                        texts.push_back(QString::fromUtf8(s));
                    }
                }
                for (const QString& text : texts) {
                    const std::string problem = clipped(w, t.kind, text);
                    EXPECT_EQ(problem, "") << "control " << t.id << " (template entry " << i << ")";
                    ++checked;
                }
            }
        });
    }
    EXPECT_GT(checked, 90);
}

} // namespace
} // namespace tandril
