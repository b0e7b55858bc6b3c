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
    QString TOKEN_FILE;   // ~/.vantrel_auth_token.json, resolved
    QString PROJECT_FILE; // the project the user connected to in the window (project_file.h)
    // The project comes from the process's own environment, not from a file: it cannot be
    // changed in the window.
    bool project_from_environment = false;
    // The user asked to connect to another project: the window asks for it.
    bool change_project = false;
};

// Fixes TOKEN_FILE and reads the settings. The project (address and key) comes from the process
// environment, else from the user's project file, else from the .env values load_env_file put
// into the environment; LOGIN_PAGE_URL from a .env belongs to the installation's project and is
// not used with the user's own. Call once at start-up (tests call it again after changing the
// environment).
void load_settings();
const AppSettings& app_settings();

// The whole start-up: .env, settings, application object, icon, main window, event loop.
int run_application(int argc, char** argv);
