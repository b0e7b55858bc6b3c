#include "connect_page.h"

#include <QApplication>
#include <QClipboard>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRegularExpression>
#include <QUrl>
#include <QVBoxLayout>

#include "clipboard_monitor.h"
#include "setup_sql.h"

namespace {

const QString run_setup = QStringLiteral(
    "Press \"Copy setup SQL\", paste it into the project's SQL editor and run it, then press "
    "\"Check again\".");

// The parts of the schema a project can lack, in words.
QString missing_part(const QString& part) {
    if (part == QLatin1String(ProjectCheck::realtime))
        return QStringLiteral("Realtime for the clipboard_history table (clips copied on your "
                              "other computers show at once)");
    if (part == QLatin1String(ProjectCheck::keyset_index))
        return QStringLiteral("the index that reads a long history page by page");
    if (part == QLatin1String(ProjectCheck::client_id))
        return QStringLiteral("the clip ids that keep a clip sent twice from being stored twice");
    if (part == QLatin1String(ProjectCheck::setup_status))
        return QStringLiteral("the parts added since it was set up by an older version of Vantrel "
                              "Cloud");
    return part;
}

// The project's SQL editor in the dashboard, for a hosted project's address; empty otherwise.
QString sql_editor_address(const QString& supabase_url) {
    static const QRegularExpression hosted(QStringLiteral("^([a-z0-9]+)\\.supabase\\.co$"),
                                           QRegularExpression::CaseInsensitiveOption);
    const QRegularExpressionMatch match = hosted.match(QUrl(supabase_url).host());
    if (!match.hasMatch())
        return {};
    return QStringLiteral("https://supabase.com/dashboard/project/%1/sql/new")
        .arg(match.captured(1).toLower());
}

} // namespace

QString project_check_text(const ProjectCheck& check, const QString& address) {
    using Result = ProjectCheck::Result;
    switch (check.result) {
    case Result::Ready:
        if (!check.detail.isEmpty())
            return QStringLiteral("Connected to %1, but it could not be saved for the next start: "
                                  "%2")
                .arg(address, check.detail);
        return QStringLiteral("Connected to %1.").arg(address);
    case Result::BadAddress:
    case Result::BadKey:
        return check.detail;
    case Result::NoAnswer:
        return QStringLiteral("No answer from %1: %2\n\nCheck the address (the project's "
                              "Settings \u2192 API \u2192 Project URL) and your connection.")
            .arg(address, check.detail);
    case Result::NotSupabase:
        return QStringLiteral("%1 answers, but not as a Supabase project: %2\n\nCheck the "
                              "address: it is the project's URL, such as "
                              "https://<project>.supabase.co.")
            .arg(address, check.detail);
    case Result::KeyRefused:
        return QStringLiteral("The project refused the key: %1\n\nPaste the project's anon "
                              "(public) key, from its Settings \u2192 API.")
            .arg(check.detail);
    case Result::TableMissing:
        return QStringLiteral("Connected to %1, but it has no clipboard_history table yet. %2")
            .arg(address, run_setup);
    case Result::SchemaIncomplete: {
        QStringList parts;
        for (const QString& part : check.missing)
            parts << missing_part(part);
        return QStringLiteral("Connected to %1, but its database lacks %2. %3")
            .arg(address, parts.join(QStringLiteral("; ")), run_setup);
    }
    }
    return {};
}

ConnectPage::ConnectPage(QWidget* parent) : QWidget(parent) {
    setObjectName(QStringLiteral("connect_page"));
    auto* layout = new QVBoxLayout(this);

    auto* title = new QLabel(QStringLiteral("<b>Connect to Supabase</b>"), this);
    title->setTextFormat(Qt::RichText);
    layout->addWidget(title);
    auto* intro = new QLabel(
        QStringLiteral("Vantrel Cloud keeps your history in a Supabase project of your own. Paste "
                       "the project's address and its public (anon) key, from the project's "
                       "Settings \u2192 API."),
        this);
    intro->setWordWrap(true);
    layout->addWidget(intro);

    layout->addWidget(new QLabel(QStringLiteral("Project URL"), this));
    address = new QLineEdit(this);
    address->setObjectName(QStringLiteral("connect_address"));
    address->setPlaceholderText(QStringLiteral("https://<project>.supabase.co"));
    layout->addWidget(address);
    layout->addWidget(new QLabel(QStringLiteral("Anon (public) key"), this));
    key = new QLineEdit(this);
    key->setObjectName(QStringLiteral("connect_key"));
    key->setPlaceholderText(QStringLiteral("eyJhbGciOi..."));
    layout->addWidget(key);

    btn_connect = new QPushButton(QStringLiteral("Connect"), this);
    btn_connect->setObjectName(QStringLiteral("connect_button"));
    connect(btn_connect, &QPushButton::clicked, this, &ConnectPage::request);
    connect(address, &QLineEdit::returnPressed, this, &ConnectPage::request);
    connect(key, &QLineEdit::returnPressed, this, &ConnectPage::request);
    layout->addWidget(btn_connect);

    message = new QLabel(this);
    message->setObjectName(QStringLiteral("connect_message"));
    message->setWordWrap(true);
    message->setTextInteractionFlags(Qt::TextBrowserInteraction);
    message->setOpenExternalLinks(true);
    layout->addWidget(message);

    auto* setup_row = new QHBoxLayout();
    btn_copy_sql = new QPushButton(QStringLiteral("Copy setup SQL"), this);
    btn_copy_sql->setObjectName(QStringLiteral("copy_setup_sql"));
    connect(btn_copy_sql, &QPushButton::clicked, this, &ConnectPage::copy_setup_sql);
    setup_row->addWidget(btn_copy_sql);
    btn_check_again = new QPushButton(QStringLiteral("Check again"), this);
    btn_check_again->setObjectName(QStringLiteral("check_again"));
    connect(btn_check_again, &QPushButton::clicked, this, &ConnectPage::request);
    setup_row->addWidget(btn_check_again);
    setup_row->addStretch();
    layout->addLayout(setup_row);
    btn_copy_sql->hide();
    btn_check_again->hide();
    layout->addStretch();
}

void ConnectPage::set_project(const QString& supabase_url, const QString& anon_key) {
    address->setText(supabase_url);
    key->setText(anon_key);
}

void ConnectPage::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (address->text().trimmed().isEmpty())
        address->setFocus();
    else if (key->text().trimmed().isEmpty())
        key->setFocus();
    else
        btn_connect->setFocus();
}

void ConnectPage::say(const QString& text) {
    // Descriptions come from the server: never rendered as markup.
    message->setTextFormat(Qt::PlainText);
    message->setText(text);
}

void ConnectPage::request() {
    checked_address = address->text().trimmed();
    const QString anon_key = key->text().trimmed();
    // Empty or malformed fields are the check's to tell, before anything is sent.
    say(QStringLiteral("Checking %1 ...").arg(checked_address));
    emit connect_requested(checked_address, anon_key);
}

void ConnectPage::show_check(const ProjectCheck& check) {
    say(project_check_text(check, checked_address));
    const bool setup = check.result == ProjectCheck::Result::TableMissing ||
                       check.result == ProjectCheck::Result::SchemaIncomplete;
    btn_copy_sql->setVisible(setup);
    btn_check_again->setVisible(setup);
}

void ConnectPage::copy_setup_sql() {
    // Marked as the program's own: it never becomes a clip of the history.
    put_own_clip_on(QApplication::clipboard(), setup_sql());
    const QString editor = sql_editor_address(checked_address);
    const QString where =
        editor.isEmpty()
            ? QStringLiteral("the project's SQL editor")
            : QStringLiteral("the project's <a href=\"%1\">SQL editor</a>").arg(editor);
    message->setTextFormat(Qt::RichText);
    message->setText(
        QStringLiteral("The setup SQL is on the clipboard. Paste it into %1 (a new query), press "
                       "Run, then press \"Check again\". Running it again later changes nothing.")
            .arg(where));
}
