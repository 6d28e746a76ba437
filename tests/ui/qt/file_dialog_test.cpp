// File selection on the Qt file dialog: the filter list, the checks on a chosen file, and the
// dialog asking again after a refused choice.
#include "qt_support.h"
#include "tests/support/temp_dir.h"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <filesystem>
#include <gtest/gtest.h>

namespace tandril {
namespace {

using test::RecordingProcedure;
using test::runWithScript;
using test::TempDir;

// Checks the filter translation and the test of a chosen path as plain tables, then works real
// file dialogs through chooseFile(). That call returns only when the choice is settled, so each
// window's reply is registered with onWindow() before the window appears. A refused file leads to
// a message and a second dialog, a new output file leads to a question, and a cancelled dialog
// gives no value.
TEST(QtFileDialog, CommaPairFiltersBecomeQtNameFilters)
{
    struct Row
    {
        const char* text;
        const char* filters;
    };
    // The tail " - *.txt" is dropped when it repeats the pattern, as Qt adds the pattern in
    // brackets. "Logs - old" keeps its tail because "old" is not the pattern, and " - *.log" keeps
    // it because nothing would be left. "*.*" becomes "*", which also matches names without a dot.
    // A description without a pattern yields no filter.
    const Row rows[] = {
  // A description that ends with its patterns shows them once.
        {"Text Files - *.txt,*.txt,All Files - *.*,*.*", "Text Files (*.txt);;All Files (*)"},
        {"Log Files - *.log,*.log,All Files - *.*,*.*",  "Log Files (*.log);;All Files (*)" },
        {"Logs,*.log;*.txt",                             "Logs (*.log *.txt)"               },
        {"Logs - old,*.log",                             "Logs - old (*.log)"               },
        {" - *.log,*.log",                               " - *.log (*.log)"                 },
        {"Dangling description",                         ""                                 },
        {"",                                             ""                                 },
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.text);
        EXPECT_EQ(qtNameFilter(row.text), QString::fromUtf8(row.filters));
    }
}

// An input only has to be there, so locked.txt passes as input and is refused as output. A missing
// output is a question and not an error, unless its folder is missing too, since then it could not
// be created. A folder is refused because it is not a regular file.
TEST(QtFileDialog, ChosenFilesAreCheckedLikeTheOpenFileDialog)
{
    TempDir dir;
    dir.write("in.txt", "1.2.3.4\n");
    dir.write("locked.txt", "");
    // This call replaces the whole mode, so the write bits are gone for owner, group and others.
    std::filesystem::permissions(dir.file("locked.txt"), std::filesystem::perms::owner_read
                                                             | std::filesystem::perms::group_read
                                                             | std::filesystem::perms::others_read);
    struct Row
    {
        std::string path;
        bool mustExist;
        FileProblem problem;
    };
    const Row rows[] = {
        {dir.file("in.txt"),                 true,  FileProblem::None      },
        {dir.file("in.txt"),                 false, FileProblem::None      },
        {dir.file("missing.txt"),            true,  FileProblem::Missing   },
        {dir.file("missing.txt"),            false, FileProblem::AskCreate },
 // Read-only by its mode bits, also for root, who could write it anyway.
        {dir.file("locked.txt"),             false, FileProblem::ReadOnly  },
        {dir.file("locked.txt"),             true,  FileProblem::None      },
        {dir.file("no-such-folder/out.txt"), false, FileProblem::NoFolder  },
        {dir.path().string(),                false, FileProblem::NotRegular},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.path + (row.mustExist ? " (input)" : " (output)"));
        EXPECT_EQ(checkChosenFile(row.path, row.mustExist), row.problem);
    }
}

// An empty dialog that serves only as the owner from which chooseFile() is called.
const DialogTemplate kOwner{"OWNER", "Owner", 100, 40, true, {}};

TEST(QtFileDialog, AReadOnlyOutputIsRefusedAndTheDialogAsksAgain)
{
    TempDir dir;
    dir.write("locked.txt", "");
    std::filesystem::permissions(dir.file("locked.txt"), std::filesystem::perms::owner_read);
    const QString locked = QString::fromStdString(dir.file("locked.txt"));
    const QString fresh = QString::fromStdString(dir.file("fresh.txt"));

    FileRequest request;
    request.filter = "Text Files - *.txt,*.txt,All Files - *.*,*.*";
    request.title = "Select Input File";
    request.defaultExtension = ".txt";
    // The folder ends with a slash, the form in which the main window splits a path for its
    // requests.
    request.initialDirectory = dir.path().string() + "/";
    request.initialName = "rev-out.txt";

    QString firstTitle, initialName, refusal, question;
    QStringList nameFilters;
    int dialogsShown = 0;
    // A named std::function, since the reply registers itself again for the second dialog, which a
    // plain lambda can't do by its own name. It is held by reference, so it must live until
    // runWithScript() returns.
    std::function<void(QFileDialog*)> answer = [&](QFileDialog* chooser) {
        ++dialogsShown;
        if (dialogsShown == 1) {
            firstTitle = chooser->windowTitle();
            nameFilters = chooser->nameFilters();
            initialName = chooser->selectedFiles().value(0);
            // Registered before accept() below, because the refusal box comes up in answer to that
            // call and would otherwise wait for a click that never comes.
            test::onWindow<QMessageBox>([&](QMessageBox* box) {
                refusal = box->text();
                box->accept();
                // The next dialog appears only after this box is closed, so its reply is
                // registered now.
                test::onWindow<QFileDialog>(answer);
            });
            chooser->selectFile(locked);
        } else {
            test::onWindow<QMessageBox>([&](QMessageBox* box) {
                question = box->text();
                box->button(QMessageBox::Yes)->click();
            });
            chooser->selectFile(fresh);
        }
        // accept() is protected in QFileDialog but public in QDialog. The call is virtual, so the
        // file dialog's own version still runs.
        static_cast<QDialog*>(chooser)->accept(); // as the Open button does
    };

    RecordingProcedure proc;
    std::optional<std::string> chosen;
    runWithScript(kOwner, proc, [&](QtDialog& d) {
        test::onWindow<QFileDialog>(answer);
        chosen = d.chooseFile(request);
    });
    EXPECT_EQ(firstTitle, "Select Input File");
    EXPECT_EQ(nameFilters, (QStringList{"Text Files (*.txt)", "All Files (*)"}));
    // Only the end is compared: the folder in front is a temporary one.
    EXPECT_TRUE(initialName.endsWith("/rev-out.txt")) << initialName.toStdString();
    EXPECT_EQ(refusal, fileProblemText(FileProblem::ReadOnly, locked));
    EXPECT_EQ(question, fileProblemText(FileProblem::AskCreate, fresh));
    // One dialog for the refused file and one for the new file. The Yes to creating it must not
    // bring up a third.
    EXPECT_EQ(dialogsShown, 2);
    ASSERT_TRUE(chosen.has_value());
    EXPECT_EQ(*chosen, fresh.toStdString());
    EXPECT_FALSE(std::filesystem::exists(fresh.toStdString())) << "the dialog creates nothing";
}

TEST(QtFileDialog, CancelChoosesNothing)
{
    RecordingProcedure proc;
    // Starts with a value, so that an empty result can only come from chooseFile().
    std::optional<std::string> chosen = std::string("untouched");
    runWithScript(kOwner, proc, [&](QtDialog& d) {
        test::onWindow<QFileDialog>([](QFileDialog* chooser) { chooser->reject(); });
        FileRequest request;
        request.filter = "Log Files - *.log,*.log,All Files - *.*,*.*";
        request.title = "Select Log File";
        request.mustExist = true;
        chosen = d.chooseFile(request);
    });
    EXPECT_FALSE(chosen.has_value());
}

} // namespace
} // namespace tandril
