#pragma once

#include <QString>
#include <optional>

// The Supabase project a user connected to in the window: its address and public (anon) key,
// kept per user in the desktop's configuration directory, in a file only the user can read. It
// comes after the environment and before the installation's .env.
struct SavedProject {
    QString supabase_url;
    QString anon_key;
    // The user asked for another project: the next start asks again, with these values filled in.
    bool change_requested = false;
};

// <the application's configuration directory>/project.json ($XDG_CONFIG_HOME/vantrel, else
// ~/.config/vantrel, for the program).
QString project_file_path();
// nullopt when the file is missing, unreadable, not a JSON object, or names no address.
std::optional<SavedProject> read_project_file(const QString& path);
// Replaces the file atomically (mode 0600 from the first byte; its directory made 0700 when it
// is new). Throws PrivateFileError with the reason.
void write_project_file(const QString& path, const SavedProject& project);
