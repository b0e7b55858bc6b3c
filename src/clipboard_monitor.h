#pragma once

#include <QObject>
#include <QString>

class QClipboard;
class QMimeData;
class WaylandClipboard;

// The MIME type that marks what this program itself puts on the clipboard; its data is "1".
inline constexpr char own_clip_type[] = "application/x-vantrel-cloud-own-copy";

// Whether this program put the content on the clipboard (it carries own_clip_type).
bool is_own_clip(const QMimeData* data);
// Puts the text on the clipboard with own_clip_type beside it.
void put_own_clip_on(QClipboard* clipboard, const QString& text);

// Whether the clipboard's owner marked its content as concealed (a password manager's secret,
// say): such content is never passed on or remembered.
bool is_concealed_clip(const QMimeData* data);

// A clip cut to its first 50000 code points followed by "... (truncated)" when it is longer;
// otherwise the text unchanged. Never cuts inside a surrogate pair.
QString truncate_clip(const QString& text);

// Watches the system clipboard and passes on each new text: cut when over-long, held back when it
// equals the clip passed on just before, skipped when this program put it there. In a Wayland
// session, where Qt hears of changes only while a window of this program has the focus, changes
// come from wl-paste when it can watch there; otherwise a one-line notice on standard output says
// what is missed and why.
class ClipboardMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr qsizetype max_code_points = 50000;

    explicit ClipboardMonitor(QObject* parent = nullptr);

    void on_clipboard_changed();
    // Puts a clip on the clipboard as this program's own copy: marked, so that it is not passed
    // on, and remembered as the last clip, so that the same text copied elsewhere is not either.
    void put_own_clip(const QString& text);
    // Unsubscribes from clipboard changes (and ends wl-paste); a second call does nothing.
    void stop();

    QClipboard* clipboard;
    QString last_clip;

signals:
    void new_clip_signal(const QString& clip);
    void error_signal(const QString& title, const QString& message);

private:
    void subscribe();
    void fall_back_to_qt_clipboard();
    // The clipboard's text; empty when its owner marked the content concealed, or it is this
    // program's own.
    QString unconcealed_text() const;

    QMetaObject::Connection subscription;
    // The source of changes in a Wayland session; null where Qt's clipboard is the source.
    WaylandClipboard* wayland = nullptr;
};
