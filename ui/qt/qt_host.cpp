// The Qt Widgets host. Each template control becomes one widget placed absolutely from dialog
// units of the dialog font; the procedure sees the dialog manager's messages, not Qt's:
//  - Escape gives command 2; the title-bar close and Alt+F4 give the close request and, when
//    the procedure leaves it unhandled, command 2; Enter gives the default button's command.
//    Nothing but endDialog ends a dialog (a plain QDialog would reject on Escape and end the
//    main window in the middle of a batch).
//  - Check boxes do not toggle themselves: a click only reports the command.
//  - A drop-down list reports its close-up (queued, so that the selection has been taken by
//    then) and each selection the user makes; programmatic changes report nothing.
//  - Edits report a focus the user gave them (EN_SETFOCUS), queued.
// Texts reach the widgets coalesced per window: a text or bar position is handed to its widget
// at once unless the window's last hand-over was less than kPresentMs ago; then it waits for a
// timer that hands over every waiting one at the end of the period. A worker's text update
// only queues the hand-over and goes on (the shadow below already holds the text). The
// widgets then ask Qt for their repaint as usual (update()), which Qt coalesces into one per
// window. So every
// change reaches the screen within about one period, during a run as when idle, and a batch
// pays for one text layout and repaint per control and period instead of one per status
// update (a line edit's text layout and its accessibility notice cost more than the lookup's
// own work on the UI thread). Updates are never turned off: a window with updates off drops
// the repaint it was asked for and is not asked again.
// Control texts are mirrored in a shadow under a mutex, so reading a text and skipping an
// update that changes nothing need no round trip to the GUI thread.
#include "ui/qt/qt_host.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontMetrics>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPainter>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStandardPaths>
#include <QTextBlock>
#include <QTextCursor>
#include <QTextDocument>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_map>
#include <utility>

namespace tandril {

namespace {

constexpr int kPresentMs = 40;
constexpr const char* kHelpCaption = "Tandril Help";

const QEvent::Type kPostedMessageEvent = static_cast<QEvent::Type>(QEvent::registerEventType());

struct PostedMessage final : QEvent
{
    PostedMessage(unsigned m, std::uintptr_t w, long l)
        : QEvent(kPostedMessageEvent), message(m), wParam(w), lParam(l)
    {
    }
    unsigned message;
    std::uintptr_t wParam;
    long lParam;
};

bool onGuiThread()
{
    return QCoreApplication::instance() != nullptr
           && QThread::currentThread() == QCoreApplication::instance()->thread();
}

// Runs fn on the GUI thread and waits; at once when already there (a blocking queued call
// made from the GUI thread itself would deadlock).
void runOnGui(QObject* context, const std::function<void()>& fn)
{
    if (onGuiThread()) {
        fn();
        return;
    }
    QMetaObject::invokeMethod(
        context, [&fn] { fn(); }, Qt::BlockingQueuedConnection);
}

std::vector<QtDialog*>& dialogStack()
{
    static std::vector<QtDialog*> stack;
    return stack;
}

UrlOpener& urlOpener()
{
    static UrlOpener opener = [](const QUrl& url) { return QDesktopServices::openUrl(url); };
    return opener;
}

std::atomic<bool> gModalsStopped{false};

// A modal piece that closed hands the keyboard back to its owner: without a window manager
// nobody else would, and the owner's access keys would reach no window.
void giveBackFocus(QWidget* owner)
{
    if (owner != nullptr && owner->isVisible()) {
        owner->activateWindow();
    }
}

// A check box that leaves its state to the procedure.
class ManualCheckBox final : public QCheckBox
{
public:
    using QCheckBox::QCheckBox;

protected:
    void nextCheckState() override {}
};

// A drop-down list that tells when its list closes.
class DropDownList final : public QComboBox
{
public:
    using QComboBox::QComboBox;
    std::function<void()> onCloseUp;

    void hidePopup() override
    {
        const bool wasOpen = view() != nullptr && view()->isVisible();
        QComboBox::hidePopup();
        // Queued: a mouse choice is taken only after the popup has been hidden.
        if (wasOpen && onCloseUp) {
            QMetaObject::invokeMethod(this, onCloseUp, Qt::QueuedConnection);
        }
    }
};

class DialogWindow;

struct Control
{
    int id;
    ControlKind kind;
    QWidget* widget;
};

} // namespace

struct QtDialog::Impl
{
    QtDialog& self;
    const DialogTemplate& dialog;
    DialogProcedure& procedure;
    QtWindowSystem* system = nullptr;
    QObject* context = nullptr; // lives as long as the host: the target of workers' calls
    QPointer<DialogWindow> window;
    DialogUnits units;
    std::vector<Control> controls;
    std::unordered_map<int, std::size_t> byId;
    std::map<int, QTimer*> timers;
    QEventLoop loop;
    bool looping = false;
    std::atomic<bool> ended{false};
    int result = 0;
    int applying = 0;   // >0 while the host itself changes a widget
    int quietFocus = 0; // >0 while showing: QDialog then fakes a Tab focus on its focus widget
    int defaultButton = 0;

    // Shadow of what the controls show, readable from any thread.
    std::mutex shadowMutex;
    std::unordered_map<int, std::string> texts;
    std::unordered_map<int, int> positions;
    std::string titleText;

    // Guards the window against posts racing the dialog's teardown.
    std::mutex postMutex;
    bool accepting = true;

    // Ids a worker queued for present, and whether a queued call will take them (shadowMutex).
    std::vector<int> queued;
    bool presentQueued = false;
    // Texts waiting for their widgets (GUI thread).
    QElapsedTimer sincePresent;
    QTimer* presentTimer = nullptr;
    std::vector<int> waiting;

    Impl(QtDialog& s, const DialogTemplate& d, DialogProcedure& p)
        : self(s), dialog(d), procedure(p)
    {
    }

    // A control whose widget exists (GUI thread).
    Control* find(int id)
    {
        auto it = byId.find(id);
        return it == byId.end() || window.isNull() ? nullptr : &controls[it->second];
    }
    bool hasControl(int id) const { return byId.count(id) != 0; }

    // Runs fn on the GUI thread while the window exists and waits for it; at once on the GUI
    // thread. Once the dialog ended nothing runs and nobody waits.
    void gui(const std::function<void()>& fn)
    {
        if (onGuiThread()) {
            if (!window.isNull()) {
                fn();
            }
            return;
        }
        if (ended) {
            return;
        }
        QMetaObject::invokeMethod(
            context,
            [this, &fn] {
                if (!window.isNull()) {
                    fn();
                }
            },
            Qt::BlockingQueuedConnection);
    }

    bool dispatch(unsigned message, std::uintptr_t wParam, long lParam)
    {
        return procedure.handle(self, message, wParam, lParam);
    }
    void command(int id, unsigned notification = 0)
    {
        if (!ended) {
            dispatch(kMsgCommand, makeCommandWParam(id, notification), 0);
        }
    }
    void closeRequest()
    {
        if (ended) {
            return;
        }
        // The dialog manager turns an unhandled close request into Cancel, posted.
        if (!dispatch(kMsgClose, 0, 0)) {
            self.post(kMsgCommand, makeCommandWParam(kIdCancel), 0);
        }
    }
    void enterPressed();
    void build();
    void shadowFromWidget(int id, const QString& text)
    {
        if (applying == 0) {
            std::lock_guard lock(shadowMutex);
            texts[id] = text.toStdString();
        }
    }
    // The control's shadow is to be shown: now, or with the next hand-over (GUI thread).
    void present(int id);
    // present(id) from any thread: at once on the GUI thread; from a worker queued without
    // waiting, the ids of one queued call gathered, so that a status update costs the worker
    // no round trip.
    void queuePresent(int id);
    void presentWaiting();
    void applyText(int id);
};

namespace {

class DialogWindow final : public QDialog
{
public:
    DialogWindow(QtDialog::Impl& impl, QWidget* parent) : QDialog(parent), m_impl(impl) {}

    bool event(QEvent* e) override
    {
        if (e->type() == kPostedMessageEvent) {
            auto* m = static_cast<PostedMessage*>(e);
            if (!m_impl.ended) {
                m_impl.dispatch(m->message, m->wParam, m->lParam);
            }
            return true;
        }
        return QDialog::event(e);
    }

    // Only endDialog ends a dialog.
    void done(int) override {}
    void accept() override {}
    void reject() override { m_impl.command(kIdCancel); }

protected:
    void keyPressEvent(QKeyEvent* e) override
    {
        const auto mods = e->modifiers() & ~Qt::KeypadModifier;
        if (e->key() == Qt::Key_Escape && mods == Qt::NoModifier) {
            m_impl.command(kIdCancel);
            return;
        }
        if ((e->key() == Qt::Key_Return || e->key() == Qt::Key_Enter) && mods == Qt::NoModifier) {
            m_impl.enterPressed();
            return;
        }
        if (e->key() == Qt::Key_F4 && mods == Qt::AltModifier) {
            m_impl.closeRequest();
            return;
        }
        // Not QDialog's: its Escape and default-button handling is the one replaced above.
        QWidget::keyPressEvent(e); // NOLINT(bugprone-parent-virtual-call)
    }

    void closeEvent(QCloseEvent* e) override
    {
        e->ignore();
        QMetaObject::invokeMethod(
            this, [this] { m_impl.closeRequest(); }, Qt::QueuedConnection);
    }

    void paintEvent(QPaintEvent* e) override
    {
        QDialog::paintEvent(e);
        if (!m_impl.dialog.hasCaption) {
            QPainter p(this);
            p.setPen(palette().color(QPalette::Dark));
            p.drawRect(rect().adjusted(0, 0, -1, -1));
        }
    }

private:
    QtDialog::Impl& m_impl;
};

// Reports a focus the user gave an edit as EN_SETFOCUS.
class FocusReporter final : public QObject
{
public:
    FocusReporter(QtDialog::Impl& impl, int id, QObject* parent)
        : QObject(parent), m_impl(impl), m_id(id)
    {
    }
    bool eventFilter(QObject* watched, QEvent* e) override
    {
        if (e->type() == QEvent::FocusIn) {
            const auto reason = static_cast<QFocusEvent*>(e)->reason();
            // The user's moves only: not the procedure's own, a popup's or a window's activation.
            if (m_impl.quietFocus == 0 && reason != Qt::OtherFocusReason
                && reason != Qt::PopupFocusReason && reason != Qt::ActiveWindowFocusReason) {
                QMetaObject::invokeMethod(
                    this, [this] { m_impl.command(m_id, kNotifySetFocus); }, Qt::QueuedConnection);
            }
        }
        return QObject::eventFilter(watched, e);
    }

private:
    QtDialog::Impl& m_impl;
    int m_id;
};

Qt::Alignment alignmentOf(unsigned style)
{
    if (style & StyleRightAlign) {
        return Qt::AlignRight;
    }
    if (style & StyleCentre) {
        return Qt::AlignHCenter;
    }
    return Qt::AlignLeft;
}

QMessageBox::Icon qtIcon(BoxIcon icon)
{
    switch (icon) {
    case BoxIcon::Warning:
        return QMessageBox::Warning;
    case BoxIcon::Error:
        return QMessageBox::Critical;
    case BoxIcon::Information:
        return QMessageBox::Information;
    }
    return QMessageBox::NoIcon;
}

QString slugOf(const QString& heading)
{
    QString slug;
    bool dash = false;
    for (QChar c : heading.toLower()) {
        if (c.isLetterOrNumber()) {
            if (dash && !slug.isEmpty()) {
                slug += '-';
            }
            slug += c;
            dash = false;
        } else {
            dash = true;
        }
    }
    return slug;
}

QString findManualSource()
{
    const QString appDir = QCoreApplication::applicationDirPath();
    QStringList candidates = {appDir + "/../share/doc/tandril/manual.md",
                              appDir + "/docs/manual.md", appDir + "/../docs/manual.md"};
#ifdef TANDRIL_MANUAL_SOURCE
    candidates << QStringLiteral(TANDRIL_MANUAL_SOURCE);
#endif
    for (const QString& c : candidates) {
        if (QFileInfo(c).isFile()) {
            return QFileInfo(c).absoluteFilePath();
        }
    }
    return {};
}

} // namespace

void QtDialog::Impl::enterPressed()
{
    QWidget* focus = window->focusWidget();
    for (const Control& c : controls) {
        if (c.widget == focus
            && (c.kind == ControlKind::Button || c.kind == ControlKind::DefaultButton)) {
            command(c.id);
            return;
        }
    }
    command(defaultButton != 0 ? defaultButton : kIdOk);
}

void QtDialog::Impl::build()
{
    for (const ControlTemplate& t : dialog.controls) {
        const QString text = QString::fromUtf8(t.text != nullptr ? t.text : "");
        QWidget* w = nullptr;
        const int id = t.id;
        switch (t.kind) {
        case ControlKind::Edit:
        case ControlKind::ReadOnlyEdit: {
            auto* e = new QLineEdit(text, window);
            e->setAlignment(alignmentOf(t.style) | Qt::AlignVCenter);
            if (t.kind == ControlKind::ReadOnlyEdit) {
                e->setReadOnly(true);
                // Shown, not edited: no tab stop, but a click still gives it the focus.
                e->setFocusPolicy(Qt::ClickFocus);
                e->setFrame((t.style & StyleBorder) != 0);
                QPalette pal = e->palette();
                pal.setColor(QPalette::Base, pal.color(QPalette::Window));
                e->setPalette(pal);
            }
            e->setCursorPosition(0);
            QObject::connect(e, &QLineEdit::textChanged, e,
                             [this, id](const QString& s) { shadowFromWidget(id, s); });
            e->installEventFilter(new FocusReporter(*this, id, e));
            w = e;
            break;
        }
        case ControlKind::Button:
        case ControlKind::DefaultButton: {
            auto* b = new QPushButton(text, window);
            if (t.kind == ControlKind::DefaultButton) {
                b->setDefault(true);
                defaultButton = id;
            }
            QObject::connect(b, &QPushButton::clicked, b, [this, id] { command(id); });
            w = b;
            break;
        }
        case ControlKind::CheckBox:
        case ControlKind::ThreeStateCheckBox: {
            auto* b = new ManualCheckBox(text, window);
            b->setTristate(t.kind == ControlKind::ThreeStateCheckBox);
            QObject::connect(b, &QCheckBox::clicked, b, [this, id] { command(id); });
            w = b;
            break;
        }
        case ControlKind::DropDownList: {
            auto* c = new DropDownList(window);
            c->onCloseUp = [this, id] { command(id, kNotifyCloseUp); };
            QObject::connect(c, &QComboBox::currentIndexChanged, c, [this, id, c](int) {
                shadowFromWidget(id, c->currentText());
                if (applying == 0) {
                    command(id, kNotifySelChange);
                }
            });
            w = c;
            break;
        }
        case ControlKind::GroupBox:
            w = new QGroupBox(text, window);
            break;
        case ControlKind::Label: {
            auto* l = new QLabel(text, window);
            l->setAlignment(alignmentOf(t.style) | Qt::AlignTop);
            l->setWordWrap(true);
            w = l;
            break;
        }
        case ControlKind::ProgressBar: {
            auto* p = new QProgressBar(window);
            p->setRange(0, 100);
            p->setValue(0);
            p->setTextVisible(true);
            p->setFormat(text.isEmpty() ? QStringLiteral(" ") : text);
            p->setAlignment(Qt::AlignCenter);
            w = p;
            break;
        }
        }
        int height = units.y(t.height);
        if (t.kind == ControlKind::DropDownList) {
            // The template's height includes the dropped list.
            height = std::min(height, w->sizeHint().height());
        }
        w->setGeometry(units.x(t.x), units.y(t.y), units.x(t.width), height);
        w->setObjectName(QStringLiteral("id%1").arg(id));
        if (id != -1 && byId.find(id) == byId.end()) {
            byId[id] = controls.size();
        }
        controls.push_back({id, t.kind, w});
        std::lock_guard lock(shadowMutex);
        texts[id] = t.text != nullptr ? t.text : "";
    }
    // Frames lie under the controls they enclose; a label's access key moves to the next control.
    for (std::size_t i = 0; i < controls.size(); ++i) {
        if (controls[i].kind == ControlKind::GroupBox) {
            controls[i].widget->lower();
        }
        if (controls[i].kind == ControlKind::Label && i + 1 < controls.size()) {
            static_cast<QLabel*>(controls[i].widget)->setBuddy(controls[i + 1].widget);
        }
    }
}

void QtDialog::Impl::applyText(int id)
{
    Control* c = find(id);
    if (c == nullptr) {
        return;
    }
    std::string value;
    int position = 0;
    {
        std::lock_guard lock(shadowMutex);
        value = texts[id];
        position = positions[id];
    }
    const QString text = QString::fromUtf8(value.data(), static_cast<qsizetype>(value.size()));
    ++applying;
    switch (c->kind) {
    case ControlKind::Edit:
    case ControlKind::ReadOnlyEdit: {
        auto* e = static_cast<QLineEdit*>(c->widget);
        e->setText(text);
        e->setCursorPosition(0);
        break;
    }
    case ControlKind::Button:
    case ControlKind::DefaultButton:
    case ControlKind::CheckBox:
    case ControlKind::ThreeStateCheckBox:
        static_cast<QAbstractButton*>(c->widget)->setText(text);
        break;
    case ControlKind::GroupBox:
        static_cast<QGroupBox*>(c->widget)->setTitle(text);
        break;
    case ControlKind::Label:
        static_cast<QLabel*>(c->widget)->setText(text);
        break;
    case ControlKind::ProgressBar: {
        auto* p = static_cast<QProgressBar*>(c->widget);
        p->setValue(std::clamp(position, 0, 100));
        p->setFormat(text);
        break;
    }
    case ControlKind::DropDownList:
        break; // a drop-down list shows its selection
    }
    --applying;
}

void QtDialog::Impl::present(int id)
{
    if (!presentTimer->isActive()
        && (!sincePresent.isValid() || sincePresent.elapsed() >= kPresentMs)) {
        sincePresent.start();
        applyText(id);
        return;
    }
    if (std::find(waiting.begin(), waiting.end(), id) == waiting.end()) {
        waiting.push_back(id);
    }
    if (!presentTimer->isActive()) {
        presentTimer->start(
            static_cast<int>(std::max<qint64>(0, kPresentMs - sincePresent.elapsed())));
    }
}

void QtDialog::Impl::queuePresent(int id)
{
    if (onGuiThread()) {
        if (!window.isNull()) {
            present(id);
        }
        return;
    }
    {
        std::lock_guard lock(shadowMutex);
        if (std::find(queued.begin(), queued.end(), id) == queued.end()) {
            queued.push_back(id);
        }
        if (presentQueued || ended) {
            return;
        }
        presentQueued = true;
    }
    // Calls queued before a worker's next blocking one run first, so the order holds. The
    // context goes with the host, and a call still queued then with it.
    QMetaObject::invokeMethod(
        context,
        [this] {
            std::vector<int> ids;
            {
                std::lock_guard lock(shadowMutex);
                ids.swap(queued);
                presentQueued = false;
            }
            if (!window.isNull()) {
                for (int id : ids) {
                    present(id);
                }
            }
        },
        Qt::QueuedConnection);
}

void QtDialog::Impl::presentWaiting()
{
    sincePresent.start();
    for (int id : std::exchange(waiting, {})) {
        applyText(id);
    }
}

DialogUnits dialogUnitsOf(const QFont& font)
{
    const QFontMetrics fm(font);
    const int width = fm.horizontalAdvance(
        QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    DialogUnits u;
    u.baseX = std::max(1, (width / 26 + 1) / 2);
    u.baseY = std::max(1, fm.height());
    return u;
}

QFont dialogFont()
{
    QFont font = QApplication::font();
    font.setPointSizeF(8.0);
    return font;
}

QString qtNameFilter(const std::string& commaPairs)
{
    const QStringList parts = QString::fromUtf8(commaPairs).split(',');
    QStringList filters;
    for (qsizetype i = 0; i + 1 < parts.size(); i += 2) {
        QStringList patterns;
        for (const QString& p : parts[i + 1].split(';', Qt::SkipEmptyParts)) {
            patterns << (p.trimmed() == "*.*" ? QStringLiteral("*") : p.trimmed());
        }
        // The chooser shows the patterns itself: "Log Files - *.log" would show them twice.
        QString name = parts[i];
        const QString shown = " - " + parts[i + 1].trimmed();
        if (name.endsWith(shown) && name.size() > shown.size()) {
            name.chop(shown.size());
        }
        filters << name + " (" + patterns.join(' ') + ")";
    }
    return filters.join(";;");
}

FileProblem checkChosenFile(const std::string& path, bool mustExist)
{
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            return FileProblem::NotRegular;
        }
        if (!mustExist
            && ((st.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0
                || ::access(path.c_str(), W_OK) != 0)) {
            return FileProblem::ReadOnly;
        }
        return FileProblem::None;
    }
    const auto slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash + 1);
    struct stat dir
    {
    };
    if (::stat(folder.c_str(), &dir) != 0 || !S_ISDIR(dir.st_mode)) {
        return FileProblem::NoFolder;
    }
    return mustExist ? FileProblem::Missing : FileProblem::AskCreate;
}

QString fileProblemText(FileProblem problem, const QString& path)
{
    switch (problem) {
    case FileProblem::None:
        return {};
    case FileProblem::NoFolder:
        return path + "\nPath does not exist.\nCheck the path and try again.";
    case FileProblem::Missing:
        return path + "\nFile not found.\nCheck the file name and try again.";
    case FileProblem::AskCreate:
        return path + "\nThis file does not exist.\nDo you want to create it?";
    case FileProblem::ReadOnly:
        return path + "\nThis file is set to read-only.\nTry again with a different file name.";
    case FileProblem::NotRegular:
        return path + "\nThis is a folder, not a file.\nChoose a file.";
    }
    return {};
}

void setUrlOpener(UrlOpener opener) { urlOpener() = std::move(opener); }

QString manualHtmlPath()
{
    const QString source = findManualSource();
    if (source.isEmpty()) {
        return {};
    }
    QFile in(source);
    if (!in.open(QIODevice::ReadOnly)) {
        return {};
    }
    QTextDocument doc;
    doc.setMarkdown(QString::fromUtf8(in.readAll()));
    // Headings become anchors, so that Help can open a section.
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        if (b.blockFormat().headingLevel() > 0 && !b.text().isEmpty()) {
            QTextCursor cursor(b);
            cursor.movePosition(QTextCursor::EndOfBlock, QTextCursor::KeepAnchor);
            QTextCharFormat anchor;
            anchor.setAnchor(true);
            anchor.setAnchorNames({slugOf(b.text())});
            cursor.mergeCharFormat(anchor);
        }
    }
    doc.setMetaInformation(QTextDocument::DocumentTitle, QStringLiteral("Tandril manual"));
    QString dir = QStandardPaths::writableLocation(QStandardPaths::GenericCacheLocation);
    if (dir.isEmpty()) {
        dir = QDir::tempPath();
    }
    dir += "/tandril";
    QDir().mkpath(dir);
    QString target = dir + "/manual.html";
    QFile out(target);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) {
        return {};
    }
    out.write(doc.toHtml().toUtf8());
    return target;
}

QUrl manualUrl(const char* section)
{
    const QString path = manualHtmlPath();
    if (path.isEmpty()) {
        return {};
    }
    QUrl url = QUrl::fromLocalFile(path);
    const QString slug = slugOf(QString::fromUtf8(section != nullptr ? section : ""));
    if (!slug.isEmpty()) {
        url.setFragment(slug);
    }
    return url;
}

namespace {

// What Help shows when no browser takes the manual: where to read it instead.
QString helpFallbackText(const QUrl& page)
{
    const QString source = findManualSource();
    if (source.isEmpty()) {
        return QStringLiteral("The manual (manual.md) was not found: it is installed in "
                              "share/doc/tandril beside the program's folder.");
    }
    QString text = QStringLiteral("No web browser could be started for the manual.\n\n"
                                  "It is the file\n")
                   + source;
    if (page.isValid()) {
        text += QStringLiteral("\n\nor, as a page for a browser,\n") + page.toLocalFile();
        if (page.hasFragment()) {
            text += QStringLiteral(" (section #") + page.fragment() + ')';
        }
    }
    return text;
}

} // namespace

int showQtMessageBox(QWidget* owner, const char* text, const char* caption, BoxIcon icon)
{
    int result = kIdOk;
    const QString t = QString::fromUtf8(text != nullptr ? text : "");
    const QString c = QString::fromUtf8(caption != nullptr ? caption : "");
    QPointer<QWidget> parent(owner);
    runOnGui(QCoreApplication::instance(), [&] {
        if (gModalsStopped) {
            return; // the program is ending: the box's only button answers at once
        }
        QMessageBox box(qtIcon(icon), c, t, QMessageBox::Ok, parent.data());
        box.setTextFormat(Qt::PlainText);
        const int answer = box.exec();
        result = answer == QMessageBox::Ok ? kIdOk : answer;
        giveBackFocus(parent.data());
    });
    return result;
}

void stopModalPieces() { gModalsStopped = true; }

bool modalPiecesStopped() { return gModalsStopped; }

int closeModalPieces(QtDialog* keep)
{
    int open = 0;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        auto* box = qobject_cast<QDialog*>(w);
        if (box != nullptr && box->isVisible() && dynamic_cast<DialogWindow*>(box) == nullptr) {
            box->done(QDialog::Rejected);
            ++open;
        }
    }
    const std::vector<QtDialog*> dialogs = dialogStack();
    for (auto it = dialogs.rbegin(); it != dialogs.rend(); ++it) {
        if (*it != keep) {
            (*it)->requestClose();
            ++open;
        }
    }
    return open;
}

QtWindowSystem::QtWindowSystem() = default;

QtWindowSystem::~QtWindowSystem()
{
    // Owned dialogs first: a nested dialog's window is a child of its owner's.
    while (!m_dialogs.empty()) {
        m_dialogs.pop_back();
    }
}

QtDialog&
QtWindowSystem::create(const DialogTemplate& dialog, DialogProcedure& procedure, QWidget* parent)
{
    m_dialogs.push_back(std::make_unique<QtDialog>(dialog, procedure, parent, this));
    return *m_dialogs.back();
}

int QtWindowSystem::runModal(const DialogTemplate& dialog, DialogProcedure& procedure)
{
    if (gModalsStopped) {
        return 0;
    }
    return create(dialog, procedure, nullptr).run();
}

int QtWindowSystem::messageBox(const char* text, const char* caption, BoxIcon icon)
{
    return showQtMessageBox(nullptr, text, caption, icon);
}

QtDialog::QtDialog(const DialogTemplate& dialog,
                   DialogProcedure& procedure,
                   QWidget* parent,
                   QtWindowSystem* system)
    : m(std::make_unique<Impl>(*this, dialog, procedure))
{
    m->system = system;
    m->context = new QObject;
    m->window = new DialogWindow(*m, parent);
    Qt::WindowFlags flags = Qt::Dialog | Qt::CustomizeWindowHint;
    if (dialog.hasCaption) {
        flags |= Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint;
    } else {
        flags |= Qt::FramelessWindowHint;
    }
    m->window->setWindowFlags(flags);
    m->window->setWindowModality(Qt::ApplicationModal);
    m->window->setObjectName(QString::fromUtf8(dialog.resourceName));
    const QFont font = dialogFont();
    m->window->setFont(font);
    m->units = dialogUnitsOf(font);
    m->titleText = dialog.title != nullptr ? dialog.title : "";
    m->window->setWindowTitle(QString::fromStdString(m->titleText));
    m->window->setFixedSize(m->units.x(dialog.width), m->units.y(dialog.height));
    m->presentTimer = new QTimer(m->window);
    m->presentTimer->setSingleShot(true);
    m->presentTimer->setTimerType(Qt::PreciseTimer);
    QObject::connect(m->presentTimer, &QTimer::timeout, m->window, [this] { m->presentWaiting(); });
    m->build();
}

QtDialog::~QtDialog()
{
    {
        std::lock_guard lock(m->postMutex);
        m->accepting = false;
    }
    m->ended = true;
    auto& stack = dialogStack();
    stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
    delete m->window.data();
    delete m->context;
}

int QtDialog::run()
{
    if (m->window.isNull()) {
        return m->result;
    }
    dialogStack().push_back(this);
    // An initialisation reported as handled leaves the focus to the first control that takes it.
    if (m->dispatch(kMsgInitDialog, 0, 0) && !m->window.isNull()) {
        for (const Control& c : m->controls) {
            if ((c.widget->focusPolicy() & Qt::TabFocus) && c.widget->isEnabled()) {
                c.widget->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    if (!m->ended) {
        ++m->quietFocus;
        m->window->show();
        // A dialog takes the keyboard when it opens, with or without a window manager.
        m->window->activateWindow();
        --m->quietFocus;
        m->looping = true;
        m->loop.exec();
        m->looping = false;
    }
    m->ended = true;
    {
        std::lock_guard lock(m->postMutex);
        m->accepting = false;
    }
    for (auto& [id, timer] : m->timers) {
        timer->stop();
    }
    m->window->hide();
    giveBackFocus(m->window->parentWidget());
    // The platform's own destroy message as the dialog is torn down.
    m->dispatch(kMsgDestroy, 0, 0);
    auto& stack = dialogStack();
    stack.erase(std::remove(stack.begin(), stack.end(), this), stack.end());
    // The widgets go; the texts stay readable.
    m->timers.clear();
    delete m->window.data();
    for (Control& c : m->controls) {
        c.widget = nullptr;
    }
    return m->result;
}

void QtDialog::post(unsigned message, std::uintptr_t wParam, long lParam)
{
    std::lock_guard lock(m->postMutex);
    if (m->accepting) {
        QCoreApplication::postEvent(m->window, new PostedMessage(message, wParam, lParam));
    }
}

std::string QtDialog::text(int id)
{
    std::lock_guard lock(m->shadowMutex);
    auto it = m->texts.find(id);
    return it == m->texts.end() ? std::string() : it->second;
}

std::size_t QtDialog::getText(int id, char* buffer, std::size_t capacity)
{
    if (capacity == 0) {
        return 0;
    }
    std::lock_guard lock(m->shadowMutex);
    auto it = m->texts.find(id);
    const std::size_t n = it == m->texts.end() ? 0 : std::min(it->second.size(), capacity - 1);
    if (n > 0) {
        std::memcpy(buffer, it->second.data(), n);
    }
    buffer[n] = '\0';
    return n;
}

void QtDialog::setText(int id, const char* text)
{
    if (m->find(id) == nullptr) {
        return;
    }
    const char* value = text != nullptr ? text : "";
    {
        std::lock_guard lock(m->shadowMutex);
        std::string& shown = m->texts[id];
        if (shown == value) {
            return;
        }
        shown = value;
    }
    m->queuePresent(id);
}

int QtDialog::checkState(int id)
{
    int state = 0;
    m->gui([&] {
        Control* c = m->find(id);
        if (c != nullptr
            && (c->kind == ControlKind::CheckBox || c->kind == ControlKind::ThreeStateCheckBox)) {
            switch (static_cast<QCheckBox*>(c->widget)->checkState()) {
            case Qt::Unchecked:
                state = 0;
                break;
            case Qt::Checked:
                state = 1;
                break;
            case Qt::PartiallyChecked:
                state = 2;
                break;
            }
        }
    });
    return state;
}

void QtDialog::setCheckState(int id, int state)
{
    m->gui([&] {
        Control* c = m->find(id);
        if (c != nullptr
            && (c->kind == ControlKind::CheckBox || c->kind == ControlKind::ThreeStateCheckBox)) {
            auto* box = static_cast<QCheckBox*>(c->widget);
            box->setCheckState(state == 0   ? Qt::Unchecked
                               : state == 2 ? Qt::PartiallyChecked
                                            : Qt::Checked);
        }
    });
}

namespace {

DropDownList* listOf(Control* c)
{
    return c != nullptr && c->kind == ControlKind::DropDownList
               ? static_cast<DropDownList*>(c->widget)
               : nullptr;
}

} // namespace

void QtDialog::clearList(int id)
{
    m->gui([&] {
        if (auto* list = listOf(m->find(id))) {
            ++m->applying;
            list->clear();
            --m->applying;
            std::lock_guard lock(m->shadowMutex);
            m->texts[id].clear();
        }
    });
}

void QtDialog::addListItem(int id, const char* text)
{
    m->gui([&] {
        if (auto* list = listOf(m->find(id))) {
            ++m->applying;
            const int before = list->currentIndex();
            list->addItem(QString::fromUtf8(text != nullptr ? text : ""));
            // Adding to a list selects nothing, whatever Qt does with a first item.
            if (before == -1) {
                list->setCurrentIndex(-1);
            }
            --m->applying;
        }
    });
}

int QtDialog::listSelection(int id)
{
    int index = -1;
    m->gui([&] {
        if (auto* list = listOf(m->find(id))) {
            index = list->currentIndex();
        }
    });
    return index;
}

void QtDialog::setListSelection(int id, int index)
{
    m->gui([&] {
        if (auto* list = listOf(m->find(id))) {
            ++m->applying;
            list->setCurrentIndex(index >= 0 && index < list->count() ? index : -1);
            --m->applying;
            std::lock_guard lock(m->shadowMutex);
            m->texts[id] = list->currentText().toStdString();
        }
    });
}

void QtDialog::setProgress(int id, int position, const char* barText)
{
    Control* c = m->find(id);
    if (c == nullptr || c->kind != ControlKind::ProgressBar) {
        return;
    }
    const char* value = barText != nullptr ? barText : "";
    {
        std::lock_guard lock(m->shadowMutex);
        std::string& shown = m->texts[id];
        int& at = m->positions[id];
        if (shown == value && at == position) {
            return;
        }
        shown = value;
        at = position;
    }
    m->queuePresent(id);
}

void QtDialog::setFocus(int id)
{
    m->gui([&] {
        if (Control* c = m->find(id)) {
            c->widget->setFocus(Qt::OtherFocusReason);
        }
    });
}

int QtDialog::focusedControl()
{
    int id = 0;
    m->gui([&] {
        for (QWidget* w = m->window->focusWidget(); w != nullptr && w != m->window;
             w = w->parentWidget()) {
            for (const Control& c : m->controls) {
                if (c.widget == w) {
                    id = c.id;
                    return;
                }
            }
        }
    });
    return id;
}

void QtDialog::setTitle(const char* title)
{
    const char* value = title != nullptr ? title : "";
    {
        std::lock_guard lock(m->shadowMutex);
        if (m->titleText == value) {
            return;
        }
        m->titleText = value;
    }
    m->gui([&] { m->window->setWindowTitle(QString::fromUtf8(value)); });
}

std::string QtDialog::title()
{
    std::lock_guard lock(m->shadowMutex);
    return m->titleText;
}

void QtDialog::startTimer(int id, int milliseconds)
{
    m->gui([&] {
        QTimer*& timer = m->timers[id];
        if (timer == nullptr) {
            timer = new QTimer(m->window);
            timer->setTimerType(Qt::PreciseTimer);
            QObject::connect(timer, &QTimer::timeout, m->window, [this, id] {
                if (!m->ended) {
                    m->dispatch(kMsgTimer, static_cast<std::uintptr_t>(id), 0);
                }
            });
        }
        timer->start(std::max(0, milliseconds));
    });
}

void QtDialog::stopTimer(int id)
{
    m->gui([&] {
        auto it = m->timers.find(id);
        if (it != m->timers.end()) {
            it->second->stop();
        }
    });
}

int QtDialog::messageBox(const char* text, const char* caption, BoxIcon icon)
{
    return showQtMessageBox(m->window.data(), text, caption, icon);
}

int QtDialog::runDialog(const DialogTemplate& dialog, DialogProcedure& procedure)
{
    int result = 0;
    m->gui([&] {
        if (gModalsStopped) {
            return;
        }
        if (m->system != nullptr) {
            result = m->system->create(dialog, procedure, m->window).run();
        } else {
            QtDialog nested(dialog, procedure, m->window);
            result = nested.run();
        }
    });
    return result;
}

void QtDialog::endDialog(int result)
{
    m->gui([&] {
        if (m->ended) {
            return;
        }
        m->ended = true;
        m->result = result;
        if (m->looping) {
            m->loop.exit(result);
        }
    });
}

std::optional<std::string> QtDialog::chooseFile(const FileRequest& request)
{
    std::optional<std::string> chosen;
    m->gui([&] {
        if (gModalsStopped) {
            return;
        }
        const QString title = QString::fromUtf8(request.title);
        QFileDialog dlg(m->window, title, QString::fromUtf8(request.initialDirectory));
        dlg.setNameFilter(qtNameFilter(request.filter));
        QString suffix = QString::fromUtf8(request.defaultExtension);
        if (suffix.startsWith('.')) {
            suffix.remove(0, 1);
        }
        dlg.setDefaultSuffix(suffix);
        dlg.setAcceptMode(QFileDialog::AcceptOpen);
        dlg.setFileMode(request.mustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
        if (!request.initialName.empty()) {
            dlg.selectFile(QString::fromUtf8(request.initialName));
        }
        const auto pick = [&]() -> std::optional<std::string> {
            for (;;) {
                if (gModalsStopped || dlg.exec() != QDialog::Accepted
                    || dlg.selectedFiles().isEmpty()) {
                    return std::nullopt;
                }
                const QString path = dlg.selectedFiles().constFirst();
                const FileProblem problem = checkChosenFile(path.toStdString(), request.mustExist);
                if (problem == FileProblem::None) {
                    return path.toStdString();
                }
                if (problem == FileProblem::AskCreate) {
                    if (QMessageBox::question(&dlg, title, fileProblemText(problem, path),
                                              QMessageBox::Yes | QMessageBox::No)
                        == QMessageBox::Yes) {
                        return path.toStdString();
                    }
                    continue;
                }
                QMessageBox::warning(&dlg, title, fileProblemText(problem, path));
            }
        };
        chosen = pick();
        giveBackFocus(m->window);
    });
    return chosen;
}

void QtDialog::openHelp(const char* section)
{
    const std::string name = section != nullptr ? section : "";
    m->gui([&] {
        const QUrl url = manualUrl(name.c_str());
        if (url.isValid() && urlOpener()(url)) {
            return;
        }
        showQtMessageBox(m->window, helpFallbackText(url).toUtf8().constData(), kHelpCaption,
                         BoxIcon::Information);
    });
}

void QtDialog::send(const std::function<void()>& fn)
{
    if (onGuiThread()) {
        fn();
    } else if (!m->ended) {
        runOnGui(m->context, fn);
    }
}

bool QtDialog::onUiThread() { return onGuiThread(); }

Size QtDialog::screenSize()
{
    Size size;
    m->gui([&] {
        QScreen* screen = m->window->screen();
        if (screen == nullptr) {
            screen = QGuiApplication::primaryScreen();
        }
        if (screen != nullptr) {
            size = {screen->geometry().width(), screen->geometry().height()};
        }
    });
    return size;
}

Size QtDialog::windowSize()
{
    Size size;
    m->gui([&] {
        const QRect frame = m->window->frameGeometry();
        size = {frame.width(), frame.height()};
    });
    return size;
}

void QtDialog::moveWindow(int x, int y)
{
    m->gui([&] { m->window->move(x, y); });
}

QWidget* QtDialog::widget() const { return m->window; }

QWidget* QtDialog::control(int id) const
{
    Control* c = m->find(id);
    return c != nullptr ? c->widget : nullptr;
}

const char* QtDialog::resourceName() const { return m->dialog.resourceName; }

std::vector<QtDialog*> QtDialog::openDialogs() { return dialogStack(); }

void QtDialog::requestClose()
{
    if (!m->window.isNull()) {
        m->closeRequest();
    }
}

} // namespace tandril
