#include <QApplication>
#include <QImage>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMenuBar>
#include <QPainter>
#include <QPushButton>
#include <QSignalSpy>
#include <QStatusBar>
#include <QSvgRenderer>
#include <QSvgWidget>
#include <QTemporaryDir>
#include <QTest>

#include "Vantrel.h"
#include "browser_stub.h"
#include "history_list.h"
#include "main_window.h"
#include "session_fixture.h"

namespace {

bool has_pixel_of_colour(const QImage& image, QRgb rgb) {
    for (int y = 0; y < image.height(); ++y)
        for (int x = 0; x < image.width(); ++x)
            if (qAlpha(image.pixel(x, y)) == 255 &&
                (image.pixel(x, y) & 0xffffff) == (rgb & 0xffffff))
                return true;
    return false;
}

} // namespace

class MainWindowTest : public QObject {
    Q_OBJECT

private slots:
    void initTestCase();
    void signed_out_look();
    void signed_in_look();
    void icons_render_data();
    void icons_render();
    void enter_in_token_field_does_nothing();
    void resize_grows_only_the_list_data();
    void resize_grows_only_the_list();

private:
    QTemporaryDir home;
    BrowserStub browser;
    std::optional<SessionFixture> fixture;
};

void MainWindowTest::initTestCase() {
    QVERIFY(home.isValid());
    qputenv("HOME", home.path().toUtf8());
    load_settings();
    fixture.emplace();
    // A window the program makes for itself listens where the page expects it.
    QCOMPARE(Session::Options::from_settings().port, 9999);
}

void MainWindowTest::signed_out_look() {
    MainWindow w(fixture->session());
    QCOMPARE(w.windowTitle(), QStringLiteral("Vantrel Cloud"));
    QCOMPARE(w.size(), QSize(480, 550));
    QCOMPARE(w.minimumSize(), QSize(0, 0));
    QCOMPARE(w.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
    QVERIFY(!w.findChild<QMenuBar*>());
    QVERIFY(!w.findChild<QStatusBar*>());
    QCOMPARE(w.session()->state(), Session::State::SignedOut);
    QVERIFY(w.session()->user_id().isEmpty());

    // Without a saved sign-in the browser route has begun; the style is the one built.
    QCOMPARE(w.status_label->text(), QStringLiteral("Redirecting to login portal in browser..."));
    QCOMPARE(w.status_label->styleSheet(), QStringLiteral("color: red; font-weight: bold;"));
    QCOMPARE(w.btn_sync->toolTip(), QStringLiteral("Cloud Sync"));
    QCOMPARE(w.btn_delete->toolTip(), QStringLiteral("Clear all synced history"));
    QCOMPARE(w.btn_delete->styleSheet(), QStringLiteral("color: red;"));
    QCOMPARE(w.btn_settings->toolTip(), QStringLiteral("Open settings panel"));
    for (QPushButton* b : {w.btn_sync, w.btn_delete, w.btn_settings}) {
        QVERIFY(b->text().isEmpty());
        QCOMPARE(b->minimumSize(), QSize(30, 30));
        QCOMPARE(b->maximumSize(), QSize(30, 30));
    }
    QCOMPARE(w.clipboard_svg_widget->minimumSize(), QSize(18, 18));
    QCOMPARE(w.clipboard_svg_widget->maximumSize(), QSize(18, 18));
    QCOMPARE(w.title_text_label->text(), QStringLiteral("Clipboard Sync History:"));
    QCOMPARE(w.history_list->count(), 0);
    QCOMPARE(w.history_list->verticalScrollMode(), QAbstractItemView::ScrollPerPixel);
    QCOMPARE(w.history_list->horizontalScrollMode(), QAbstractItemView::ScrollPerPixel);
    QVERIFY(w.token_input->text().isEmpty());
    QCOMPARE(w.token_input->placeholderText(), QStringLiteral("Paste Access Token here..."));
    QCOMPARE(w.btn_submit_token->text(), QStringLiteral("Submit Token"));
    QCOMPARE(w.btn_paste_clipboard->text(), QStringLiteral("Paste from Clipboard"));
    QCOMPARE(w.btn_open_portal->text(), QStringLiteral("Open Login Page"));

    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    const QList<QWidget*> visible = {
        w.status_label, w.clipboard_svg_widget, w.title_text_label,    w.history_list,
        w.token_input,  w.btn_submit_token,     w.btn_paste_clipboard, w.btn_open_portal};
    for (QWidget* widget : visible)
        QVERIFY2(widget->isVisible(), qPrintable(widget->metaObject()->className()));
    for (QWidget* widget : {w.btn_sync, w.btn_delete, w.btn_settings})
        QVERIFY(!widget->isVisible());

    // Rows top to bottom: status, header, list, token field, sign-in buttons.
    QVERIFY(w.status_label->geometry().bottom() < w.clipboard_svg_widget->geometry().top());
    QVERIFY(w.title_text_label->geometry().bottom() < w.history_list->geometry().top());
    QVERIFY(w.history_list->geometry().bottom() < w.token_input->geometry().top());
    QVERIFY(w.token_input->geometry().right() < w.btn_submit_token->geometry().left());
    QVERIFY(w.btn_submit_token->geometry().bottom() < w.btn_paste_clipboard->geometry().top());
    QVERIFY(w.btn_paste_clipboard->geometry().right() < w.btn_open_portal->geometry().left());
}

void MainWindowTest::signed_in_look() {
    MainWindow w(fixture->session());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    w.show_signed_in_look(QStringLiteral("ada@example.com"));

    QCOMPARE(w.status_label->text(), QStringLiteral("Status: Authenticated (ada@example.com)"));
    QCOMPARE(w.status_label->styleSheet(), QStringLiteral("color: green; font-weight: bold;"));
    for (QWidget* widget :
         {static_cast<QWidget*>(w.status_label), static_cast<QWidget*>(w.btn_sync),
          static_cast<QWidget*>(w.btn_delete), static_cast<QWidget*>(w.btn_settings),
          static_cast<QWidget*>(w.clipboard_svg_widget), static_cast<QWidget*>(w.title_text_label),
          static_cast<QWidget*>(w.history_list)})
        QVERIFY(widget->isVisible());
    for (QWidget* widget :
         {static_cast<QWidget*>(w.token_input), static_cast<QWidget*>(w.btn_submit_token),
          static_cast<QWidget*>(w.btn_paste_clipboard), static_cast<QWidget*>(w.btn_open_portal)})
        QVERIFY(!widget->isVisible());

    // The icon buttons sit at the right edge, after the status text, in this order.
    w.centralWidget()->layout()->activate();
    QVERIFY(w.status_label->geometry().right() < w.btn_sync->geometry().left());
    QVERIFY(w.btn_sync->geometry().right() < w.btn_delete->geometry().left());
    QVERIFY(w.btn_delete->geometry().right() < w.btn_settings->geometry().left());
    QVERIFY(w.centralWidget()->width() - w.btn_settings->geometry().right() < 20);

    w.show_signed_out_look();
    QCOMPARE(w.status_label->text(), QStringLiteral("Status: Not Authenticated"));
    QCOMPARE(w.status_label->styleSheet(), QStringLiteral("color: red; font-weight: bold;"));
}

void MainWindowTest::icons_render_data() {
    QTest::addColumn<QString>("button");
    QTest::addColumn<QRgb>("colour");
    QTest::newRow("sync") << "btn_sync" << qRgb(0x21, 0x96, 0xF3);
    QTest::newRow("trash") << "btn_delete" << qRgb(0xE5, 0x39, 0x35);
    QTest::newRow("settings") << "btn_settings" << qRgb(0x33, 0x33, 0x33);
}

void MainWindowTest::icons_render() {
    QFETCH(QString, button);
    QFETCH(QRgb, colour);
    MainWindow w(fixture->session());
    QPushButton* b = button == "btn_sync"     ? w.btn_sync
                     : button == "btn_delete" ? w.btn_delete
                                              : w.btn_settings;
    QVERIFY(!b->icon().isNull());
    const QImage image = b->icon().pixmap(48, 48).toImage();
    QVERIFY(!image.isNull());
    QVERIFY2(has_pixel_of_colour(image, colour), "the icon is not drawn in its fill colour");
    if (b == w.btn_settings) {
        // The cog's hole is left unfilled.
        const QImage big = b->icon().pixmap(96, 96).toImage();
        QCOMPARE(qAlpha(big.pixel(big.width() / 2, big.height() / 2)), 0);
    }

    // The header icon is a valid SVG document drawn in blue strokes.
    QVERIFY(w.clipboard_svg_widget->renderer()->isValid());
    QCOMPARE(w.clipboard_svg_widget->renderer()->viewBoxF(), QRectF(0, 0, 24, 24));
    QImage header(48, 48, QImage::Format_ARGB32);
    header.fill(Qt::transparent);
    QPainter painter(&header);
    w.clipboard_svg_widget->renderer()->render(&painter);
    painter.end();
    QVERIFY(has_pixel_of_colour(header, qRgb(0x21, 0x96, 0xF3)));
}

void MainWindowTest::enter_in_token_field_does_nothing() {
    MainWindow w(fixture->session());
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QSignalSpy submitted(w.btn_submit_token, &QPushButton::clicked);
    w.token_input->setFocus();
    QTest::keyClicks(w.token_input, QStringLiteral("some-token"));
    QTest::keyClick(w.token_input, Qt::Key_Return);
    QTest::keyClick(w.token_input, Qt::Key_Enter);
    QCOMPARE(submitted.count(), 0);
    QVERIFY(!QApplication::activeModalWidget());
    QCOMPARE(w.token_input->text(), QStringLiteral("some-token"));
    QCOMPARE(w.status_label->text(), QStringLiteral("Redirecting to login portal in browser..."));
    QVERIFY(!QFile::exists(app_settings().TOKEN_FILE));
}

void MainWindowTest::resize_grows_only_the_list_data() {
    QTest::addColumn<bool>("signed_in");
    QTest::newRow("signed out") << false;
    QTest::newRow("signed in") << true;
}

void MainWindowTest::resize_grows_only_the_list() {
    QFETCH(bool, signed_in);
    MainWindow w(fixture->session());
    if (signed_in)
        w.show_signed_in_look(QStringLiteral("ada@example.com"));
    w.show();
    QVERIFY(QTest::qWaitForWindowExposed(&w));

    const QList<QWidget*> fixed = {
        w.status_label,     w.clipboard_svg_widget, w.title_text_label, w.token_input,
        w.btn_submit_token, w.btn_paste_clipboard,  w.btn_open_portal,  w.btn_sync,
        w.btn_delete,       w.btn_settings};
    QList<int> heights;
    for (QWidget* widget : fixed)
        heights << widget->height();
    const int list_height = w.history_list->height();

    w.resize(700, 850);
    QTRY_COMPARE(w.history_list->height(), list_height + 300);
    for (int i = 0; i < fixed.size(); ++i)
        QCOMPARE(fixed[i]->height(), heights[i]);
    for (QPushButton* b : {w.btn_sync, w.btn_delete, w.btn_settings})
        QCOMPARE(b->size(), QSize(30, 30));
    QCOMPARE(w.clipboard_svg_widget->size(), QSize(18, 18));
}

QTEST_MAIN(MainWindowTest)
#include "test_main_window.moc"
