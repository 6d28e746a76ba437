// Help opens the manual, rendered from docs/manual.md, in the desktop's browser; the output
// options' Help opens its section; without a browser a box says where the manual is.
#include "qt_support.h"

#include <QFile>
#include <QMessageBox>
#include <gtest/gtest.h>

namespace tandril {
namespace {

// Calls openHelp() with the desktop's browser replaced by a function that either records each URL
// or refuses it, then checks the URL and the page behind it, or the box shown instead. The opener
// is shared by the whole process, so each test puts a harmless one back when it is done.
TEST(QtHelp, HelpOpensTheManualAtTheNamedSection)
{
    std::vector<QUrl> opened;
    setUrlOpener([&](const QUrl& url) {
        opened.push_back(url);
        return true;
    });
    const DialogTemplate owner{"OWNER", "Owner", 100, 40, true, {}};
    test::RecordingProcedure proc;
    test::runWithScript(owner, proc, [&](QtDialog& d) {
        d.openHelp("");
        d.openHelp("Output Format Options:");
    });
    // The recording opener refers to the local list, which is gone after this test, so it must not
    // stay installed.
    setUrlOpener([](const QUrl&) { return true; });
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_TRUE(opened[0].isLocalFile());
    EXPECT_TRUE(opened[0].fragment().isEmpty());
    // The section title becomes an anchor in lower case, with hyphens for spaces and without the
    // colon.
    EXPECT_EQ(opened[1].fragment(), "output-format-options");
    // The path carries no fragment, so it can be opened as a file.
    QFile page(opened[1].toLocalFile());
    ASSERT_TRUE(page.open(QIODevice::ReadOnly));
    const QString html = QString::fromUtf8(page.readAll());
    EXPECT_TRUE(html.contains("name=\"output-format-options\"")) << "the section has its anchor";
    EXPECT_TRUE(html.contains("lookup_timeout_ms"));
}

TEST(QtHelp, WithoutABrowserABoxSaysWhereTheManualIs)
{
    // Returning false tells the caller that no browser took the URL.
    setUrlOpener([](const QUrl&) { return false; });
    QString text, caption;
    const DialogTemplate owner{"OWNER", "Owner", 100, 40, true, {}};
    test::RecordingProcedure proc;
    test::runWithScript(owner, proc, [&](QtDialog& d) {
        test::onWindow<QMessageBox>([&](QMessageBox* box) {
            text = box->text();
            caption = box->windowTitle();
            box->accept();
        });
        d.openHelp("Output Format Options:");
    });
    setUrlOpener([](const QUrl&) { return true; });
    EXPECT_EQ(caption, "Tandril Help");
    // The box must name the rendered page, its source and the section, so the reader can find the
    // place by hand.
    EXPECT_TRUE(text.contains(manualHtmlPath())) << text.toStdString();
    EXPECT_TRUE(text.contains("/docs/manual.md")) << text.toStdString();
    EXPECT_TRUE(text.contains("#output-format-options")) << text.toStdString();
}

} // namespace
} // namespace tandril
