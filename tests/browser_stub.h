#pragma once

#include <QDesktopServices>
#include <QList>
#include <QObject>
#include <QUrl>

// Stands in for the desktop's web browser: records the addresses the program asks it to open.
class BrowserStub : public QObject {
    Q_OBJECT
public:
    BrowserStub() {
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
