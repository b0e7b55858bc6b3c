#pragma once

#include <QString>

// The desktop side's own settings, per user, in the program's configuration directory beside
// the project file ($XDG_CONFIG_HOME/vantrel/preferences.json, mode 0600). A missing or broken
// file gives the defaults; a member missing from it keeps its default.
struct Preferences {
    // The global shortcut that opens the popup, as QKeySequence's portable text; empty: none.
    QString shortcut = QStringLiteral("Ctrl+Alt+V");
    // Enter in the popup pastes into the window it came from (else it only copies).
    bool paste_after_choosing = true;
    // The keys that paste there: "Ctrl+V", or "Shift+Insert" (terminals).
    QString paste_keys = QStringLiteral("Ctrl+V");
    // The note that the program runs on in the tray after its window closed was shown once.
    bool tray_note_shown = false;

    // <the application's configuration directory>/preferences.json.
    static QString default_path();
    static Preferences load(const QString& path);
    // Replaces the file atomically. Throws PrivateFileError with the reason.
    void save(const QString& path) const;
};
