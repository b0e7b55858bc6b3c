#pragma once

#include <QString>
#include <optional>

// Start-up: the resource directory, the .env reader and the settings fixed once per process.

// The directory that holds the program's data files: <prefix>/share/vantrel when the program
// runs from an installed tree (<prefix>/bin/vantrel), otherwise the program's own directory.
QString resource_directory();
// The rule above for a program at program_file.
QString resource_directory_for(const QString& program_file);
QString resource_path(const QString& relative);

// Loads KEY=VALUE lines into the process environment. Blank lines and lines starting with '#'
// are skipped, as are malformed lines; an optional "export " prefix is allowed; a value may be
// wrapped in matching single or double quotes, and an unquoted value ends at " #". A variable
// already present in the environment keeps its value. A missing file is not an error.
void load_env_file(const QString& path);

struct AppSettings {
    std::optional<QString> SUPABASE_URL;
    std::optional<QString> SUPABASE_ANON_KEY;
    std::optional<QString> LOGIN_PAGE_URL;
    QString TOKEN_FILE; // ~/.vantrel_auth_token.json, resolved
};

// Reads the three settings from the environment and fixes TOKEN_FILE; call once at start-up
// (tests call it again after changing the environment).
void load_settings();
const AppSettings& app_settings();

// The whole start-up: .env, settings, application object, icon, main window, event loop.
int run_application(int argc, char** argv);
