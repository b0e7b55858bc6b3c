// Rendering one clip's plain text into the rich text of a history row.
#include "history_list.h"

#include <QTest>

namespace {

QString block(const QString& content) {
    return QStringLiteral(R"(<div style="margin: 0; padding: 0; white-space: pre-wrap;">)") +
           content + QStringLiteral("</div>");
}

const QString blank = QStringLiteral(R"(<div style="margin: 0; padding: 0;"><br></div>)");

QString anchor(const QString& href, const QString& url) {
    return QStringLiteral(R"(<a href=")") + href +
           QStringLiteral(R"(" style="color: #0000EE; text-decoration: underline;">)") + url +
           QStringLiteral("</a>");
}

// One BMP character (fromUcs4 would take U+FEFF for a byte-order mark and drop it).
QString ch(char32_t c) {
    return QString(QChar(char16_t(c)));
}

} // namespace

class TestClipRendering : public QObject {
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
    void white_space_data();
    void white_space();
    void addresses_data();
    void addresses();
    void anchor_of_one_address_data();
    void anchor_of_one_address();
    void link_pass_keeps_the_line_whole();
};

void TestClipRendering::lines_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");

    QTest::newRow("empty text") << QString() << QString();
    QTest::newRow("a single LF") << QStringLiteral("\n") << blank;
    QTest::newRow("boundary at the end opens no line") << QStringLiteral("abc\n") << block("abc");
    QTest::newRow("CR at the end") << QStringLiteral("abc\r") << block("abc");
    QTest::newRow("CR LF at the end") << QStringLiteral("abc\r\n") << block("abc");
    QTest::newRow("CR LF is one boundary") << QStringLiteral("a\r\nb") << block("a") + block("b");
    QTest::newRow("LF CR is two") << QStringLiteral("a\n\rb") << block("a") + blank + block("b");
    QTest::newRow("CR CR LF") << QStringLiteral("a\r\r\nb") << block("a") + blank + block("b");
    QTest::newRow("only CR LF") << QStringLiteral("\r\n") << blank;
    QTest::newRow("two LF at the end") << QStringLiteral("a\n\n") << block("a") + blank;
    QTest::newRow("letter, empty line, words with an address")
        << QStringLiteral("a\n\nsee www.example.com now")
        << block("a") + blank +
               block("see " + anchor("http://www.example.com", "www.example.com") + " now");

    // Every boundary splits; the characters next to them do not.
    const char32_t boundaries[] = {0x0A, 0x0B, 0x0C, 0x0D, 0x1C, 0x1D, 0x1E, 0x85, 0x2028, 0x2029};
    for (char32_t b : boundaries) {
        QTest::addRow("boundary U+%04X", unsigned(b))
            << "a" + ch(b) + "b" << block("a") + block("b");
    }
    const char32_t not_boundaries[] = {0x09, 0x1F, 0x2027, 0x202A};
    for (char32_t c : not_boundaries) {
        QTest::addRow("no boundary U+%04X", unsigned(c))
            << "a" + ch(c) + "b" << block("a" + ch(c) + "b");
    }
}

void TestClipRendering::lines() {
    QFETCH(QString, text);
    QFETCH(QString, html);
    QCOMPARE(parse_clipboard_text(text), html);
}

void TestClipRendering::white_space_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");

    // Alone on a line, white space gives a blank line. U+001C..U+001E end lines on their own.
    const char32_t spaces[] = {0x09,   0x1F,   0x20,   0xA0,   0x1680, 0x2000,
                               0x2005, 0x200A, 0x202F, 0x205F, 0x3000};
    for (char32_t c : spaces) {
        QTest::addRow("blank U+%04X", unsigned(c)) << ch(c) + ch(c) << blank;
        // ... and it ends a web address.
        QTest::addRow("ends an address U+%04X", unsigned(c))
            << "http://a.b" + ch(c) + "c"
            << block(anchor("http://a.b", "http://a.b") + ch(c) + "c");
    }
    // These are not white space: a line of them is shown, and an address runs on through them.
    const char32_t others[] = {0x200B, 0xFEFF, 0x180E, 0x2060, 0x0008};
    for (char32_t c : others) {
        QTest::addRow("not blank U+%04X", unsigned(c)) << ch(c) << block(ch(c));
        QTest::addRow("inside an address U+%04X", unsigned(c))
            << "http://a" + ch(c) + "b"
            << block(anchor("http://a" + ch(c) + "b", "http://a" + ch(c) + "b"));
    }
    QTest::newRow("spaces, tabs and no-break spaces")
        << QStringLiteral(" \t\u00A0 ") + "\n" + "x" << blank + block("x");
    QTest::newRow("white space around a letter is kept")
        << QStringLiteral("  a ") << block(QStringLiteral("  a "));
}

void TestClipRendering::white_space() {
    QFETCH(QString, text);
    QFETCH(QString, html);
    QCOMPARE(parse_clipboard_text(text), html);
}

void TestClipRendering::addresses_data() {
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("html");

    const QString query = QStringLiteral("https://example.com/s?q=1&r='2'");
    QTest::newRow("address in angle brackets, & and ' unescaped")
        << "a<" + query + ">" << block("a&lt;" + anchor(query, query) + "&gt;");
    QTest::newRow("closing bracket and stop belong to the address")
        << QStringLiteral("(www.example.com).")
        << block("(" + anchor("http://www.example.com).", "www.example.com)."));
    QTest::newRow("match in the middle of a word")
        << QStringLiteral("xhttp://a.b") << block("x" + anchor("http://a.b", "http://a.b"));
    QTest::newRow("capital prefixes are no address")
        << QStringLiteral("HTTP://A.B Www.x.y Https://q") << block("HTTP://A.B Www.x.y Https://q");
    QTest::newRow("prefix alone") << QStringLiteral("http://") << block("http://");
    QTest::newRow("prefix before white space") << QStringLiteral("www. x") << block("www. x");
    QTest::newRow("prefix at the end of a line")
        << QStringLiteral("see https://") << block("see https://");
    QTest::newRow("prefix before an excluded character, then an address")
        << QStringLiteral("http://\"www.a.b")
        << block("http://&quot;" + anchor("http://www.a.b", "www.a.b"));
    QTest::newRow("prefix before <") << QStringLiteral("https://<b>") << block("https://&lt;b&gt;");
    QTest::newRow("two addresses, one space")
        << QStringLiteral("http://a.b https://c.d")
        << block(anchor("http://a.b", "http://a.b") + " " + anchor("https://c.d", "https://c.d"));
    QTest::newRow("an address runs on over a second prefix")
        << QStringLiteral("http://ahttp://b")
        << block(anchor("http://ahttp://b", "http://ahttp://b"));
    QTest::newRow("leftmost prefix wins")
        << QStringLiteral("wwww.x") << block("w" + anchor("http://www.x", "www.x"));
    QTest::newRow("a double quote ends an address")
        << QStringLiteral("www.a\"b") << block(anchor("http://www.a", "www.a") + "&quot;b");
    QTest::newRow("the five escaped characters")
        << QStringLiteral("&<>\"'") << block("&amp;&lt;&gt;&quot;&#x27;");
    QTest::newRow("an entity in the clip is shown as typed")
        << QStringLiteral("&lt;") << block("&amp;lt;");
    QTest::newRow("marker text beside an address stays text")
        << QStringLiteral("___STRICT_LINK_0___ http://a.b")
        << block("___STRICT_LINK_0___ " + anchor("http://a.b", "http://a.b"));
    QTest::newRow("marker text inside the first of two addresses")
        << QStringLiteral("http://x/___STRICT_LINK_1___ https://y")
        << block(anchor("http://x/___STRICT_LINK_1___", "http://x/___STRICT_LINK_1___") + " " +
                 anchor("https://y", "https://y"));
    QTest::newRow("characters outside the BMP")
        << QStringLiteral("\U0001F600 http://a/\U0001F600")
        << block(QStringLiteral("\U0001F600 ") + anchor(QStringLiteral("http://a/\U0001F600"),
                                                        QStringLiteral("http://a/\U0001F600")));
    QTest::newRow("addresses on several lines")
        << QStringLiteral("www.a.b\r\nx https://c.d")
        << block(anchor("http://www.a.b", "www.a.b")) +
               block("x " + anchor("https://c.d", "https://c.d"));
}

void TestClipRendering::addresses() {
    QFETCH(QString, text);
    QFETCH(QString, html);
    QCOMPARE(parse_clipboard_text(text), html);
}

void TestClipRendering::anchor_of_one_address_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("html");
    QTest::newRow("www") << QStringLiteral("www.a.b/c") << anchor("http://www.a.b/c", "www.a.b/c");
    QTest::newRow("http") << QStringLiteral("http://a.b") << anchor("http://a.b", "http://a.b");
    QTest::newRow("https") << QStringLiteral("https://a.b/?x=1&y=2")
                           << anchor("https://a.b/?x=1&y=2", "https://a.b/?x=1&y=2");
}

void TestClipRendering::anchor_of_one_address() {
    QFETCH(QString, url);
    QFETCH(QString, html);
    QCOMPARE(format_strict_urls(url), html);
}

void TestClipRendering::link_pass_keeps_the_line_whole() {
    QCOMPARE(process_text_links(QStringLiteral("  a <www.x.y> ")),
             "  a &lt;" + anchor("http://www.x.y", "www.x.y") + "&gt; ");
}

QTEST_APPLESS_MAIN(TestClipRendering)
#include "test_clip_rendering.moc"
