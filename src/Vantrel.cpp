#include "Vantrel.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QIcon>
#include <QRegularExpression>
#include <QSet>
#include <iostream>

#include "global_shortcut.h"
#include "launch_request.h"
#include "main_window.h"
#include "preferences.h"
#include "project_file.h"
#include "restart.h"
#include "single_instance.h"
#include "tray.h"

#ifdef Q_OS_WIN
#include <shobjidl.h>
#include <windows.h>
#endif

namespace {

// The running program's own path, known before any Qt application object exists.
QString program_path() {
#if defined(Q_OS_WIN)
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, DWORD(std::size(buffer)));
    return QString::fromWCharArray(buffer, int(n));
#else
    return QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
#endif
}

AppSettings& settings_storage() {
    static AppSettings settings;
    return settings;
}

// The variables that load_env_file put into the environment, with the values it gave them.
QHash<QByteArray, QString>& values_from_env_file() {
    static QHash<QByteArray, QString> values;
    return values;
}

// Whether the process's own environment gives the variable: set, not empty, and not to what .env
// gave it.
bool from_environment(const char* name) {
    const QString value = qEnvironmentVariable(name);
    const auto from_file = values_from_env_file().constFind(name);
    return !value.isEmpty() && (from_file == values_from_env_file().cend() || *from_file != value);
}

std::optional<QString> env_setting(const char* name) {
    if (!qEnvironmentVariableIsSet(name))
        return std::nullopt;
    return qEnvironmentVariable(name);
}

} // namespace

QString resource_directory() {
    return resource_directory_for(program_path());
}

QString resource_directory_for(const QString& program_file) {
    const QDir program_dir = QFileInfo(program_file).absoluteDir();
    // Installed layout: <prefix>/bin/vantrel with its data files in <prefix>/share/vantrel.
    const QString packaged = program_dir.absoluteFilePath(QStringLiteral("../share/vantrel"));
    if (program_dir.dirName() == QLatin1String("bin") && QFileInfo(packaged).isDir())
        return QDir::cleanPath(packaged);
    return program_dir.absolutePath();
}

QString resource_path(const QString& relative) {
    return QDir(resource_directory()).filePath(relative);
}

void load_env_file(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    static const QRegularExpression assignment(
        QStringLiteral(R"(^\s*(?:export\s+)?([A-Za-z_][A-Za-z0-9_]*)\s*=\s*(.*?)\s*$)"));
    const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
    // Within the file a later line wins; the process environment wins over the file.
    QList<std::pair<QByteArray, QString>> assignments;
    for (const QString& line : lines) {
        const QString trimmed = line.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith(QLatin1Char('#')))
            continue;
        const QRegularExpressionMatch m = assignment.match(line);
        if (!m.hasMatch())
            continue;
        const QByteArray key = m.captured(1).toUtf8();
        QString value = m.captured(2);
        const QChar first = value.isEmpty() ? QChar() : value.front();
        if (first == QLatin1Char('"') || first == QLatin1Char('\'')) {
            // A quoted value runs to its matching closing quote; anything but a comment after
            // it makes the line malformed.
            const qsizetype close = value.indexOf(first, 1);
            if (close < 0)
                continue;
            const QString rest = value.mid(close + 1).trimmed();
            if (!rest.isEmpty() && !rest.startsWith(QLatin1Char('#')))
                continue;
            value = value.mid(1, close - 1);
        } else {
            static const QRegularExpression inline_comment(QStringLiteral(R"(\s#.*$)"));
            value.remove(inline_comment);
        }
        assignments.append({key, value});
    }
    QSet<QByteArray> set_before;
    for (const auto& [key, value] : assignments) {
        if (qEnvironmentVariableIsSet(key.constData()))
            set_before.insert(key);
    }
    for (const auto& [key, value] : assignments) {
        if (set_before.contains(key))
            continue;
        qputenv(key.constData(), value.toUtf8());
        values_from_env_file().insert(key, value);
    }
}

void load_settings() {
    AppSettings& s = settings_storage();
    s.SUPABASE_URL = env_setting("SUPABASE_URL");
    s.SUPABASE_ANON_KEY = env_setting("SUPABASE_ANON_KEY");
    s.LOGIN_PAGE_URL = env_setting("LOGIN_PAGE_URL");
    s.TOKEN_FILE = QDir::home().filePath(QStringLiteral(".vantrel_auth_token.json"));
    s.PROJECT_FILE = project_file_path();
    s.project_from_environment =
        from_environment("SUPABASE_URL") || from_environment("SUPABASE_ANON_KEY");
    s.change_project = false;
    if (s.project_from_environment)
        return;
    const std::optional<SavedProject> saved = read_project_file(s.PROJECT_FILE);
    if (!saved)
        return;
    s.SUPABASE_URL = saved->supabase_url;
    s.SUPABASE_ANON_KEY = saved->anon_key;
    if (!from_environment("LOGIN_PAGE_URL"))
        s.LOGIN_PAGE_URL.reset();
    s.change_project = saved->change_requested;
}

const AppSettings& app_settings() {
    return settings_storage();
}

int run_application(int argc, char** argv) {
    // --popup and --show ask for something once: the restart after log-out must not ask again.
    // Nor is it hidden as a start at login is: it shows its window, where the user is about to
    // sign in.
    const LaunchOptions launch = take_launch_options(argc, argv);
    const SingleInstance::Request request = launch.request;
    const bool hidden = launch.hidden;
    // Before QApplication, which takes the options it knows out of argv.
    remember_arguments(argc, argv);
    // Names the configuration directory (~/.config/vantrel) before any application object exists.
    QCoreApplication::setApplicationName(QStringLiteral("vantrel"));
    load_env_file(resource_path(QStringLiteral(".env")));
    load_settings();

#ifdef Q_OS_WIN
    SetCurrentProcessExplicitAppUserModelID(L"vantrel.Vantrel.cloud.1.1.1");
#endif

    // Before any window: a second program of the same user would upload every clip again.
    SingleInstance instance(SingleInstance::path_beside(app_settings().TOKEN_FILE));
#ifdef Q_OS_WIN
    // There a restart starts the new run beside the old one, which ends a moment later.
    const SingleInstance::Outcome outcome = instance.acquire(5000);
#else
    const SingleInstance::Outcome outcome = instance.acquire();
#endif
    if (outcome == SingleInstance::Outcome::HeldByOther) {
        // No display is needed to hand the request over.
        QCoreApplication app(argc, argv);
        // A start at login leaves the running program's window as it is.
        if (hidden && request == SingleInstance::Request::Raise)
            return 0;
        const bool handed_over = instance.send(request);
        if (request == SingleInstance::Request::Raise) {
            std::cout << "Vantrel Cloud is already running." << std::endl;
            return 0;
        }
        if (!handed_over) {
            std::cerr << "Vantrel Cloud is running but did not answer." << std::endl;
            return 1;
        }
        return 0;
    }
    if (outcome == SingleInstance::Outcome::Failed)
        std::cout << "Could not make sure that Vantrel Cloud runs only once: "
                  << instance.error_text().toStdString() << std::endl;

    QApplication app(argc, argv);
    // Ties the windows to the menu entry of that name (Wayland's app id).
    QGuiApplication::setDesktopFileName(QStringLiteral(VANTREL_APP_ID));
    instance.listen_for_requests();
    QIcon icon;
    icon.addFile(resource_path(QStringLiteral("icon.png")));
    icon.addFile(resource_path(QStringLiteral("icon.ico")));
    QApplication::setWindowIcon(icon);

    // Outlives the window, which shows its state in the settings.
    const std::unique_ptr<GlobalShortcut> shortcut =
        GlobalShortcut::create(QGuiApplication::platformName());
    shortcut->set_shortcut(QKeySequence::fromString(
        Preferences::load(Preferences::default_path()).shortcut, QKeySequence::PortableText));

    MainWindow window(new Session(Session::Options::from_settings()));
    window.setWindowIcon(icon);
    window.set_global_shortcut(shortcut.get());
    QObject::connect(&instance, &SingleInstance::show_requested, &window,
                     &MainWindow::bring_to_front);
    QObject::connect(&instance, &SingleInstance::popup_requested, &window, &MainWindow::open_popup);
    QObject::connect(shortcut.get(), &GlobalShortcut::activated, &window, &MainWindow::open_popup);
    // The window's own: the icon, where the desktop has a tray. Started at login, or for the
    // popup alone, the program then shows no window, unless it must ask for a project first.
    const Tray* tray = new Tray(&window);
    const bool out_of_sight = (hidden || request == SingleInstance::Request::Popup) &&
                              window.session()->state() != Session::State::NoProject;
    if (!out_of_sight || !tray->in_tray())
        window.show();
    // What this start was asked for, once the window exists and the event loop runs.
    if (request == SingleInstance::Request::Popup)
        QMetaObject::invokeMethod(&window, &MainWindow::open_popup, Qt::QueuedConnection);
    else if (request == SingleInstance::Request::Show)
        QMetaObject::invokeMethod(&window, &MainWindow::bring_to_front, Qt::QueuedConnection);
    return QApplication::exec();
}
