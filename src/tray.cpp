#include "tray.h"

#include <QAction>
#include <QCloseEvent>
#include <QGuiApplication>
#include <QImage>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QStringList>
#include <algorithm>
#include <iostream>

#include "history_list.h"
#include "main_window.h"
#include "preferences.h"
#include "private_file.h"
#include "window_icons.h"

namespace {

// The clip on one line of at most `chars` characters: each run of white space (line breaks
// included) and control characters becomes one space, and a longer text is cut with an ellipsis.
// Reads no further than it needs to, however long the clip.
QString one_line(const QString& text, int chars) {
    QString line;
    int count = 0;
    bool gap = false;
    for (qsizetype i = 0; i < text.size(); ++i) {
        const QChar ch = text.at(i);
        if (ch.isSpace() || ch.category() == QChar::Other_Control) {
            gap = !line.isEmpty();
            continue;
        }
        if (count + (gap ? 1 : 0) + 1 > chars)
            return line + QChar(0x2026);
        if (gap) {
            line += QLatin1Char(' ');
            ++count;
            gap = false;
        }
        line += ch;
        // A surrogate pair is one character.
        if (ch.isHighSurrogate() && i + 1 < text.size() && text.at(i + 1).isLowSurrogate())
            line += text.at(++i);
        ++count;
    }
    return line;
}

// A menu entry's text shows an ampersand only when it is doubled.
QString menu_text(QString text) {
    return text.replace(QLatin1Char('&'), QStringLiteral("&&"));
}

constexpr int look_size = 64;

} // namespace

Tray::Tray(MainWindow* window)
    : QObject(window), window(window), tray_icon(new QSystemTrayIcon(this)),
      // A child of the window, so that it outlives the icon that shows it.
      tray_menu(new QMenu(window)), state(window->session()->state()) {
    Session* session = window->session();
    plain_icon = window->windowIcon();
    if (plain_icon.isNull())
        plain_icon = svg_icon(clipboard_svg);

    clips_end = tray_menu->addSeparator();
    QAction* show_action = tray_menu->addAction(QStringLiteral("Show Vantrel Cloud"));
    show_action->setObjectName(QStringLiteral("tray_show"));
    connect(show_action, &QAction::triggered, window, &MainWindow::bring_to_front);
    pause_action = tray_menu->addAction(QStringLiteral("Pause capture"));
    pause_action->setObjectName(QStringLiteral("tray_pause"));
    pause_action->setCheckable(true);
    pause_action->setChecked(session->capture_paused());
    connect(pause_action, &QAction::toggled, session, &Session::set_capture_paused);
    tray_menu->addSeparator();
    QAction* quit_action = tray_menu->addAction(QStringLiteral("Quit"));
    quit_action->setObjectName(QStringLiteral("tray_quit"));
    connect(quit_action, &QAction::triggered, this, &Tray::quit);
    // The clips are read when the menu opens: nothing is done for each new row.
    connect(tray_menu, &QMenu::aboutToShow, this, &Tray::list_clips);
    list_clips();
    tray_icon->setContextMenu(tray_menu);

    connect(tray_icon, &QSystemTrayIcon::activated, this,
            [this](QSystemTrayIcon::ActivationReason reason) {
                if (reason == QSystemTrayIcon::Trigger)
                    toggle_window();
            });
    connect(session, &Session::state_changed, this, [this](Session::State next) {
        state = next;
        update_look();
    });
    connect(session, &Session::live_changed, this, [this](bool on) {
        live = on;
        update_look();
    });
    connect(session, &Session::capture_paused_changed, this, [this](bool paused) {
        pause_action->setChecked(paused);
        update_look();
    });
    update_look();

    window->installEventFilter(this);
    if (QSystemTrayIcon::isSystemTrayAvailable())
        tray_icon->show();
    // With the icon in a tray the program runs on with no window shown: another window of its
    // own closing must not end it. Quit does.
    QGuiApplication::setQuitOnLastWindowClosed(!tray_icon->isVisible());
}

Tray::~Tray() = default;

bool Tray::in_tray() const {
    return tray_icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable();
}

void Tray::list_clips() {
    qDeleteAll(clip_actions);
    clip_actions.clear();
    const NumberedListWidget* list = window->history_list;
    // The newest rows are on top, the clips waiting for the backend first. Rows of a long history
    // whose clips are still to come stay below: they are not asked for here.
    const int rows = std::min(menu_clips, list->count() - list->pending_count());
    for (int row = 0; row < rows; ++row) {
        const QString text = list->text_at(row);
        auto* action = new QAction(
            QStringLiteral("%1. %2").arg(row + 1).arg(menu_text(one_line(text, menu_clip_chars))),
            tray_menu);
        // The clip as it was when the menu opened, wherever its row has gone since.
        connect(action, &QAction::triggered, window,
                [window = window, text] { window->copy_back(text); });
        clip_actions << action;
    }
    if (clip_actions.isEmpty()) {
        auto* none = new QAction(QStringLiteral("No clips yet"), tray_menu);
        none->setEnabled(false);
        clip_actions << none;
    }
    tray_menu->insertActions(clips_end, clip_actions);
}

void Tray::update_look() {
    const bool paused = window->session()->capture_paused();
    const bool offline = state == Session::State::Offline;
    const bool live_off = offline || !live;
    QStringList tip{QStringLiteral("Vantrel Cloud")};
    if (paused)
        tip << QStringLiteral("Capture paused: nothing copied is taken");
    if (offline)
        tip << QStringLiteral("Offline: copies wait until the backend answers");
    else if (!live)
        tip << QStringLiteral("Live sync is off: clips from other computers show after "
                              "\"Cloud Sync\"");
    tray_icon->setToolTip(tip.join(QLatin1Char('\n')));
    if (!paused && !live_off) {
        tray_icon->setIcon(plain_icon);
        return;
    }
    QImage look(look_size, look_size, QImage::Format_ARGB32_Premultiplied);
    look.fill(Qt::transparent);
    QPainter painter(&look);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.drawPixmap(look.rect(), plain_icon.pixmap(look_size, look_size));
    const int badge = look_size * 7 / 16;
    painter.setPen(QPen(Qt::white, look_size / 32));
    if (live_off) {
        // The grey dot beside the window's status, bottom right.
        painter.setBrush(QColor(0x9E, 0x9E, 0x9E));
        painter.drawEllipse(
            QRect(look_size - badge, look_size - badge, badge, badge).adjusted(1, 1, -1, -1));
    }
    if (paused) {
        // A pause sign, bottom left: two white bars on a dark disc.
        const QRect disc = QRect(0, look_size - badge, badge, badge).adjusted(1, 1, -1, -1);
        painter.setBrush(QColor(0x42, 0x42, 0x42));
        painter.drawEllipse(disc);
        painter.setPen(Qt::NoPen);
        painter.setBrush(Qt::white);
        const int bar_w = badge / 7;
        const int bar_h = badge / 2;
        const QPoint centre = disc.center();
        painter.drawRect(centre.x() - 2 * bar_w, centre.y() - bar_h / 2, bar_w, bar_h);
        painter.drawRect(centre.x() + bar_w, centre.y() - bar_h / 2, bar_w, bar_h);
    }
    painter.end();
    tray_icon->setIcon(QIcon(QPixmap::fromImage(look)));
}

void Tray::toggle_window() {
    if (window->isVisible() && !window->isMinimized())
        window->hide();
    else
        window->bring_to_front();
}

void Tray::quit() {
    quitting = true;
    window->close();
    QCoreApplication::quit();
}

bool Tray::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window || event->type() != QEvent::Close || quitting)
        return QObject::eventFilter(watched, event);
    if (!in_tray()) {
        // No tray (any more): closing ends the program, as it always did without one.
        QGuiApplication::setQuitOnLastWindowClosed(true);
        return false;
    }
    event->ignore();
    window->hide();
    note_running_on_once();
    return true;
}

void Tray::note_running_on_once() {
    if (note_shown)
        return;
    note_shown = true;
    const QString path = Preferences::default_path();
    Preferences preferences = Preferences::load(path);
    if (preferences.tray_note_shown)
        return;
    tray_icon->showMessage(
        QStringLiteral("Vantrel Cloud is still running"),
        QStringLiteral("It keeps your clipboard history from its icon in the tray. To end it, "
                       "choose \"Quit\" in the icon's menu."),
        QSystemTrayIcon::Information, 10000);
    preferences.tray_note_shown = true;
    try {
        preferences.save(path);
    } catch (const PrivateFileError& error) {
        std::cout << "Could not save the preferences: " << error.what() << std::endl;
    }
}
