#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

#include "main_window.h"

// Stands in for the desktop's web browser: records the addresses the program asks it to open.
// While it lives, windows built by a test listen for the sign-in callback on a free port, never on
// the real one.
class BrowserStub : public QObject {
    Q_OBJECT
public:
    BrowserStub() {
        MainWindow::initial_port = 0;
        QDesktopServices::setUrlHandler(QStringLiteral("http"), this, "open_url");
        QDesktopServices::setUrlHandler(QStringLiteral("https"), this, "open_url");
    }
    ~BrowserStub() override {
        QDesktopServices::unsetUrlHandler(QStringLiteral("http"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("https"));
    }

    QList<QUrl> opened;

public slots:
    void open_url(const QUrl& url) { opened.append(url); }
};
