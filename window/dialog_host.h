// The window abstraction: dialog templates as data, dialog procedures that react to
// messages and reach controls by id, and the DialogHost through which they act.
// Two hosts implement it: headless (tests, console runs) and Qt Widgets.
#pragma once

#include "nameservice/name_service.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tandril {

// The messages a dialog procedure handles. Their numbers share one space with the completion
// messages (1126 + slot), so each must stay apart from that range.
inline constexpr unsigned kMsgDestroy = 0x0002;
inline constexpr unsigned kMsgClose = 0x0010;
inline constexpr unsigned kMsgInitDialog = 0x0110;
inline constexpr unsigned kMsgCommand = 0x0111;  // wParam: id | notification << 16
inline constexpr unsigned kMsgTimer = 0x0113;    // wParam: timer id
inline constexpr unsigned kNotifySetFocus = 256; // EN_SETFOCUS
inline constexpr unsigned kNotifyCloseUp = 8;    // CBN_CLOSEUP (a drop-down list closed)
inline constexpr unsigned kNotifySelChange = 1;  // CBN_SELCHANGE

inline constexpr int kIdOk = 1;
inline constexpr int kIdCancel = 2;

inline constexpr std::uintptr_t makeCommandWParam(int id, unsigned notification = 0)
{
    return static_cast<std::uintptr_t>((id & 0xffff) | ((notification & 0xffff) << 16));
}
inline constexpr int commandId(std::uintptr_t wParam) { return static_cast<int>(wParam & 0xffff); }
inline constexpr unsigned commandNotification(std::uintptr_t wParam)
{
    return static_cast<unsigned>((wParam >> 16) & 0xffff);
}

enum class ControlKind {
    Edit,
    ReadOnlyEdit,
    Button,
    DefaultButton,
    CheckBox,
    ThreeStateCheckBox,
    DropDownList,
    GroupBox,
    Label,
    ProgressBar,
};

enum ControlStyle : unsigned {
    StyleNone = 0,
    StyleRightAlign = 1,
    StyleCentre = 2,
    StyleBorder = 4,
};

// Positions and sizes are dialog units.
struct ControlTemplate
{
    int id; // -1 for a static label without id
    ControlKind kind;
    const char* text; // "&" marks the access key
    int x, y, width, height;
    int group = 0; // id of the enclosing group box, 0 for none
    unsigned style = StyleNone;
};

struct DialogTemplate
{
    const char* resourceName; // "TANDRIL_DIALOG", ...
    const char* title;
    int width, height; // dialog units
    bool hasCaption = true;
    std::vector<ControlTemplate> controls;
};

class DialogHost;

// Handles one message; returns true when it reports the message as handled.
class DialogProcedure
{
public:
    virtual ~DialogProcedure() = default;
    virtual bool
    handle(DialogHost& dialog, unsigned message, std::uintptr_t wParam, long lParam) = 0;
};

enum class BoxIcon {
    Warning,
    Error,
    Information,
    Question, // OK and Cancel: the box answers kIdOk or kIdCancel
};

struct FileRequest
{
    std::string filter; // "Text Files - *.txt,*.txt,All Files - *.*,*.*"
    std::string title;
    std::string defaultExtension; // ".txt"
    bool mustExist = false;       // otherwise: may be new (create prompt), not read-only
    std::string initialDirectory;
    std::string initialName;
};

struct Size
{
    int width = 0, height = 0;
};

// One open dialog. Control operations may be called from any thread: off the UI thread
// they run on it while the caller waits (a synchronous send). setText skips an update that
// would not change what the control shows, without a round trip.
class DialogHost : public MessageTarget
{
public:
    ~DialogHost() override = default;

    // Controls.
    virtual std::string text(int id) = 0;
    // Copies at most capacity-1 characters, always terminated; returns the count.
    virtual std::size_t getText(int id, char* buffer, std::size_t capacity) = 0;
    virtual void setText(int id, const char* text) = 0;
    virtual int checkState(int id) = 0; // 0 clear, 1 ticked, 2 grayed
    virtual void setCheckState(int id, int state) = 0;
    virtual void clearList(int id) = 0;
    virtual void addListItem(int id, const char* text) = 0;
    virtual int listSelection(int id) = 0;                // -1: no selection
    virtual void setListSelection(int id, int index) = 0; // out of range: no selection
    virtual void setProgress(int id, int position, const char* barText) = 0;
    virtual void setFocus(int id) = 0;
    virtual int focusedControl() = 0;
    virtual void setTitle(const char* title) = 0;
    virtual std::string title() = 0;

    // Timers by id: each fires kMsgTimer with wParam = id until stopped.
    virtual void startTimer(int id, int milliseconds) = 0;
    virtual void stopTimer(int id) = 0;

    // Modal pieces. Each may be requested from any thread; it is shown on the UI thread
    // while the caller waits, and timers, posted messages and sends keep being served.
    virtual int messageBox(const char* text, const char* caption, BoxIcon icon) = 0;
    // A nested modal dialog owned by this one; returns its endDialog result (UI thread).
    virtual int runDialog(const DialogTemplate& dialog, DialogProcedure& procedure) = 0;
    // Ends this dialog once the current message has been handled.
    virtual void endDialog(int result) = 0;
    // The file chooser; nullopt on cancel (UI thread).
    virtual std::optional<std::string> chooseFile(const FileRequest& request) = 0;
    // Opens the manual, at a section when one is named ("" for its contents).
    virtual void openHelp(const char* section) = 0;

    // Runs fn on the UI thread and waits for it; on the UI thread itself it runs at once.
    virtual void send(const std::function<void()>& fn) = 0;
    virtual bool onUiThread() = 0;

    // Geometry in pixels, for centring.
    virtual Size screenSize() = 0;
    virtual Size windowSize() = 0;
    virtual void moveWindow(int x, int y) = 0;
};

// Runs top-level dialogs and owner-less message boxes.
class WindowSystem
{
public:
    virtual ~WindowSystem() = default;
    // Runs a modal dialog on the calling thread (which is the UI thread); returns its result.
    virtual int runModal(const DialogTemplate& dialog, DialogProcedure& procedure) = 0;
    virtual int messageBox(const char* text, const char* caption, BoxIcon icon) = 0;
};

} // namespace tandril
