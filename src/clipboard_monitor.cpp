#include "clipboard_monitor.h"

#include <QApplication>
#include <QClipboard>
#include <QMimeData>
#include <QStringList>
#include <exception>
#include <iostream>
#include <memory>

#include "wayland_clipboard.h"

namespace {

// Windows exposes a registered clipboard format to Qt as
// application/x-qt-windows-mime;value="<format name>".
bool names_format(const QString& mime_type, QLatin1String format) {
    if (mime_type == format)
        return true;
    return mime_type.startsWith(QLatin1String("application/x-qt-windows-mime;")) &&
           mime_type.contains(QLatin1String("value=\"") + format + QLatin1Char('"'));
}

bool is_zero_dword(const QByteArray& data) {
    return data.size() == 4 && data == QByteArray(4, '\0');
}

// Every monitor of a session would say the same: each notice is printed once per process.
void print_notice_once(const QString& notice) {
    static QStringList printed;
    if (notice.isEmpty() || printed.contains(notice))
        return;
    printed << notice;
    std::cout << notice.toStdString() << std::endl;
}

} // namespace

bool is_own_clip(const QMimeData* data) {
    return data && data->hasFormat(QLatin1String(own_clip_type));
}

bool is_concealed_clip(const QMimeData* data) {
    if (!data)
        return false;
    for (const QString& format : data->formats()) {
        // KDE's (and other Linux password managers') hint.
        if (format == QLatin1String("x-kde-passwordManagerHint") &&
            data->data(format).trimmed() == "secret")
            return true;
        // macOS.
        if (format == QLatin1String("application/x-nspasteboard-concealed-type"))
            return true;
        // Windows.
        if (names_format(format, QLatin1String("ExcludeClipboardContentFromMonitorProcessing")))
            return true;
        if ((names_format(format, QLatin1String("CanIncludeInClipboardHistory")) ||
             names_format(format, QLatin1String("CanUploadToCloudClipboard"))) &&
            is_zero_dword(data->data(format)))
            return true;
    }
    return false;
}

QString truncate_clip(const QString& text) {
    // A UTF-16 string never has more code points than code units.
    if (text.size() <= ClipboardMonitor::max_code_points)
        return text;
    qsizetype index = 0;
    qsizetype code_points = 0;
    while (index < text.size() && code_points < ClipboardMonitor::max_code_points) {
        const bool pair = text.at(index).isHighSurrogate() && index + 1 < text.size() &&
                          text.at(index + 1).isLowSurrogate();
        index += pair ? 2 : 1;
        ++code_points;
    }
    if (index == text.size())
        return text;
    return text.left(index) + QLatin1String("... (truncated)");
}

ClipboardMonitor::ClipboardMonitor(QObject* parent)
    : QObject(parent), clipboard(QApplication::clipboard()) {
    if (WaylandClipboard::in_session()) {
        auto* watcher = new WaylandClipboard(this);
        if (watcher->start()) {
            wayland = watcher;
            connect(wayland, &WaylandClipboard::failed, this,
                    &ClipboardMonitor::fall_back_to_qt_clipboard);
        } else {
            print_notice_once(watcher->problem);
            delete watcher;
        }
    }
    // Remembered as it is, uncut; a concealed secret is not remembered at all.
    try {
        last_clip = unconcealed_text();
    } catch (const std::exception&) {
        // Unknown then: the first change is compared with an empty text.
    }
    subscribe();
}

void ClipboardMonitor::subscribe() {
    if (wayland)
        subscription = connect(wayland, &WaylandClipboard::changed, this,
                               &ClipboardMonitor::on_clipboard_changed);
    else
        subscription = connect(clipboard, &QClipboard::dataChanged, this,
                               &ClipboardMonitor::on_clipboard_changed);
}

void ClipboardMonitor::fall_back_to_qt_clipboard() {
    print_notice_once(wayland->problem);
    wayland->deleteLater(); // it is emitting the failure
    wayland = nullptr;
    if (subscription) {
        disconnect(subscription);
        subscribe();
    }
}

static_assert(WaylandClipboard::max_text_bytes >= 4 * ClipboardMonitor::max_code_points,
              "a capped Wayland read must hold every code point a clip keeps");

namespace {

bool same_offer(const QMimeData& a, const QMimeData& b) {
    if (a.formats() != b.formats())
        return false;
    for (const QString& format : a.formats())
        if (a.data(format) != b.data(format))
            return false;
    return true;
}

} // namespace

QString ClipboardMonitor::unconcealed_text() const {
    if (wayland) {
        const std::unique_ptr<QMimeData> before = wayland->offer();
        // A secret's text is never even read; nor is this program's own.
        if (is_concealed_clip(before.get()) || is_own_clip(before.get()))
            return {};
        const QString text = wayland->text();
        // The marker and the text come from separate wl-paste runs: a copy made in between (a
        // password manager's, say) may have given its text. Such a read is dropped; the watcher
        // reports the new copy, which is then read on its own.
        const std::unique_ptr<QMimeData> after = wayland->offer();
        if (is_concealed_clip(after.get()) || !same_offer(*before, *after))
            return {};
        return text;
    }
    const QMimeData* data = clipboard->mimeData();
    return is_concealed_clip(data) || is_own_clip(data) ? QString() : clipboard->text();
}

void put_own_clip_on(QClipboard* clipboard, const QString& text) {
    auto* data = new QMimeData;
    data->setText(text);
    data->setData(QLatin1String(own_clip_type), QByteArrayLiteral("1"));
    clipboard->setMimeData(data); // takes it over
}

void ClipboardMonitor::put_own_clip(const QString& text) {
    last_clip = text;
    put_own_clip_on(clipboard, text);
}

void ClipboardMonitor::on_clipboard_changed() {
    try {
        QString current = unconcealed_text();
        if (current.isEmpty())
            return;
        current = truncate_clip(current);
        if (current == last_clip)
            return;
        // Set before the notification: a clip counts as passed on even if its upload fails.
        last_clip = current;
        emit new_clip_signal(current);
    } catch (const std::exception& error) {
        emit error_signal(QStringLiteral("Clipboard Error"),
                          QStringLiteral("System clipboard error occurred: %1")
                              .arg(QString::fromUtf8(error.what())));
    }
}

void ClipboardMonitor::stop() {
    if (wayland)
        wayland->stop();
    if (subscription)
        disconnect(subscription);
    subscription = {};
}
