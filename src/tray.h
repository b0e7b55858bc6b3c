#pragma once

#include <QIcon>
#include <QList>
#include <QObject>
#include <QSystemTrayIcon>

#include "session.h"

class MainWindow;
class QAction;
class QMenu;

// The program's icon in the desktop's tray, where there is one (a StatusNotifierItem host over
// D-Bus, or an XEmbed tray on X11; Qt picks). A left click shows or hides the window; its menu
// holds the newest clips (a click copies one back, as the list does), "Show Vantrel Cloud",
// "Pause capture" and "Quit". A small overlay on the icon tells that capture is paused (a pause
// sign) or that live sync is off (a grey dot).
//
// With the icon in a tray, closing the window hides it and the program runs on: live sync,
// capture and the global shortcut go on; the first time ever, a notification says so. "Quit" ends
// the program as closing the window without a tray does. Without a tray, closing ends it.
class Tray : public QObject {
    Q_OBJECT
public:
    // How many of the newest clips the menu lists, and how many characters of each.
    static constexpr int menu_clips = 10;
    static constexpr int menu_clip_chars = 50;

    // Becomes the window's child. Shows the icon at once when the desktop has a tray.
    explicit Tray(MainWindow* window);
    ~Tray() override;

    // Whether the icon is in a tray: closing the window then only hides it.
    bool in_tray() const;
    QSystemTrayIcon* icon() const { return tray_icon; }
    QMenu* menu() const { return tray_menu; }

    // Shows the window when it is hidden or minimised, else hides it (a left click).
    void toggle_window();
    // Ends the program: the window closes as without a tray (the session shuts down), then the
    // event loop ends.
    void quit();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void list_clips();
    void update_look();
    void note_running_on_once();

    MainWindow* window;
    QSystemTrayIcon* tray_icon;
    QMenu* tray_menu;
    QList<QAction*> clip_actions;
    QAction* clips_end;
    QAction* pause_action;
    QIcon plain_icon;
    bool live = true;
    Session::State state;
    bool quitting = false;
    bool note_shown = false;
};
