// The Qt Widgets host of the window abstraction: real widgets built from the dialog
// templates, the procedures driven by Qt's event loop.
#pragma once

#include "window/dialog_host.h"

#include <QFont>
#include <QString>
#include <QUrl>
#include <functional>
#include <memory>
#include <string>
#include <vector>

class QWidget;

namespace tandril {

// Dialog base units of a font: the average width of "A".."Z""a".."z" and the line height.
struct DialogUnits
{
    int baseX = 6;
    int baseY = 13;
    int x(int units) const { return (units * baseX + 2) / 4; }
    int y(int units) const { return (units * baseY + 4) / 8; }
};
DialogUnits dialogUnitsOf(const QFont& font);

// The font every dialog is laid out in.
QFont dialogFont();

// "Text Files - *.txt,*.txt,All Files - *.*,*.*" as a Qt name filter list:
// "Text Files (*.txt);;All Files (*)". A description that ends with its own patterns loses
// them (the chooser shows them); "*.*" matches every name here.
QString qtNameFilter(const std::string& commaPairs);

// Why a path picked in the file chooser cannot be taken as it is.
enum class FileProblem {
    None,
    NoFolder,   // the folder does not exist
    Missing,    // an input that must exist does not
    AskCreate,  // an output that does not exist yet: ask whether to create it
    ReadOnly,   // an output that is read-only (no write bit, or not writable for us)
    NotRegular, // a folder or device where a file was asked for
};
FileProblem checkChosenFile(const std::string& path, bool mustExist);
// The text shown for a problem (AskCreate: the question).
QString fileProblemText(FileProblem problem, const QString& path);

// How Help reaches the desktop's browser; tests replace it to see the address.
using UrlOpener = std::function<bool(const QUrl&)>;
void setUrlOpener(UrlOpener opener);
// The manual as a local HTML page, written from docs/manual.md when needed; empty when no
// manual is found.
QString manualHtmlPath();
// The address Help opens for a section ("" for the contents).
QUrl manualUrl(const char* section);

class QtDialog;

// Runs Qt dialogs. Every dialog's host stays valid until the window system is destroyed:
// once a dialog ended its widgets are gone, its texts can still be read, and calls on it
// from any thread are harmless and never wait for the GUI thread.
class QtWindowSystem final : public WindowSystem
{
public:
    QtWindowSystem();
    ~QtWindowSystem() override;
    QtWindowSystem(const QtWindowSystem&) = delete;
    QtWindowSystem& operator=(const QtWindowSystem&) = delete;

    int runModal(const DialogTemplate& dialog, DialogProcedure& procedure) override;
    int messageBox(const char* text, const char* caption, BoxIcon icon) override;

    // A dialog owned by this system; parent is the owning dialog's widget or nullptr.
    QtDialog& create(const DialogTemplate& dialog, DialogProcedure& procedure, QWidget* parent);

private:
    std::vector<std::unique_ptr<QtDialog>> m_dialogs;
};

// A message box with an OK button on the GUI thread, from any thread (the caller waits).
int showQtMessageBox(QWidget* owner, const char* text, const char* caption, BoxIcon icon);

// The program is ending on a stop signal: from now on every message box is answered OK at
// once, and no dialog or file chooser opens (each returns as cancelled). Any thread.
void stopModalPieces();
bool modalPiecesStopped();
// Closes what is open on top of keep: boxes and file choosers as cancelled, dialogs by their
// close request, innermost first. Returns how many were open (GUI thread).
int closeModalPieces(QtDialog* keep);

class QtDialog final : public DialogHost
{
public:
    // Builds the widgets; parent is the owning dialog's widget or nullptr. Nested dialogs
    // are created by system (or live only while they run when it is nullptr).
    QtDialog(const DialogTemplate& dialog,
             DialogProcedure& procedure,
             QWidget* parent,
             QtWindowSystem* system = nullptr);
    ~QtDialog() override;
    QtDialog(const QtDialog&) = delete;
    QtDialog& operator=(const QtDialog&) = delete;

    // Runs the dialog modally until endDialog, then destroys its widgets; returns its result
    // (GUI thread). A dialog runs once.
    int run();

    // MessageTarget.
    void post(unsigned message, std::uintptr_t wParam, long lParam) override;

    // DialogHost.
    std::string text(int id) override;
    std::size_t getText(int id, char* buffer, std::size_t capacity) override;
    void setText(int id, const char* text) override;
    int checkState(int id) override;
    void setCheckState(int id, int state) override;
    void clearList(int id) override;
    void addListItem(int id, const char* text) override;
    int listSelection(int id) override;
    void setListSelection(int id, int index) override;
    void setProgress(int id, int position, const char* barText) override;
    void setFocus(int id) override;
    int focusedControl() override;
    void setTitle(const char* title) override;
    std::string title() override;
    void startTimer(int id, int milliseconds) override;
    void stopTimer(int id) override;
    int messageBox(const char* text, const char* caption, BoxIcon icon) override;
    int runDialog(const DialogTemplate& dialog, DialogProcedure& procedure) override;
    void endDialog(int result) override;
    std::optional<std::string> chooseFile(const FileRequest& request) override;
    void openHelp(const char* section) override;
    void send(const std::function<void()>& fn) override;
    bool onUiThread() override;
    Size screenSize() override;
    Size windowSize() override;
    void moveWindow(int x, int y) override;

    // For tests and the screenshot tool (GUI thread).
    QWidget* widget() const;
    QWidget* control(int id) const;
    const char* resourceName() const;
    // The open dialogs, innermost last.
    static std::vector<QtDialog*> openDialogs();
    // The close request of the title bar's button (GUI thread).
    void requestClose();

    struct Impl;

private:
    std::unique_ptr<Impl> m;
};

} // namespace tandril
