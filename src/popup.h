#pragma once

#include <QFrame>
#include <QRect>
#include <QSize>
#include <functional>

#include "paste_back.h"

class NumberedListWidget;
class PopupRows;
class QLabel;
class QLineEdit;
class QListView;
class QTimer;

// The history where the user types: a small frameless window under the pointer with a search
// field (which has the focus) above the history, numbered and newest first, one or two lines a
// clip. It shows the main list's own rows (its model, through a filter of the popup's own), so
// that there is one history: rows that arrive while it is open show in it, and each keeps its
// number in the whole history.
//
// Typing filters as the main window's search does. Up/Down, Page Up/Page Down and Home/End move
// the current row; Enter pastes its clip into the window the user came from (PasteBack), or only
// copies it when "Paste after choosing" is off; Shift+Enter only copies it; Alt+1 to Alt+9 paste
// the first to ninth row shown at once; a click on a row pastes it. Each of these closes the popup
// and gives the focus back to that window; so does Esc, without a clip. Losing the focus closes
// it too. The copy is the window's copy back: marked as the program's own, so it is not uploaded
// and its row does not move.
//
// The view's model gives each shown row's clip (Qt::DisplayRole; nothing for a clip still to come)
// and its number in the whole history (Qt::UserRole).
class Popup : public QFrame {
    Q_OBJECT
public:
    static constexpr QSize fixed_size{420, 360};

    // copy_back puts the clip at a position of the list on the clipboard.
    Popup(NumberedListWidget* list, std::function<void(int)> copy_back, QWidget* parent = nullptr);
    ~Popup() override;

    // Notes the window that has the focus, then shows the popup under the pointer with an empty
    // search and the newest clip current, and takes the focus. Open already: only the focus.
    void open();

    // Where a popup of `size` opens for a pointer at `pointer`: its top left corner there, moved
    // into `area` (the available part of the pointer's screen).
    static QRect place(QPoint pointer, QSize size, const QRect& area);

signals:
    // A clip was chosen and is on the clipboard (paste: its keys were asked for).
    void chosen(int position, bool paste);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void changeEvent(QEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    enum class Choice { Paste, Copy };
    // Puts the clip of a shown row on the clipboard, closes, and pastes or only gives the focus
    // back.
    void choose(int shown_row, Choice how);
    // Closes; the focus goes back to the window the user came from when `give_focus_back`.
    void close_popup(bool give_focus_back);
    void move_current(int key);
    void set_current(int shown_row);
    void show_note(PasteBack::Outcome outcome);

    NumberedListWidget* list;
    std::function<void(int)> copy_back;
    QLineEdit* field;
    QListView* view;
    PopupRows* rows;
    PasteBack* paste_back;
    QLabel* note;
    QTimer* note_timer;
    PasteBack::Keys note_keys = PasteBack::Keys::CtrlV;
    bool choosing = false;      // a chosen clip is on its way to the clipboard
    bool focus_is_ours = false; // the popup's window is Qt's focus window
};
