#pragma once

#include <QString>

// Start at login: the desktop's own XDG autostart entry for the program,
// $XDG_CONFIG_HOME/autostart/<app id>.desktop (~/.config when XDG_CONFIG_HOME is unset or not
// absolute). The entry's presence is the setting; the program keeps no copy of it.
class Autostart {
public:
    // The entry at entry_path; default_entry_path() for the user's own.
    explicit Autostart(QString entry_path = default_entry_path());

    static QString default_entry_path();

    // On when the entry exists as a desktop entry that the desktop would start: an entry made
    // by hand with Hidden=true or X-GNOME-Autostart-enabled=false is off, as is a file that is
    // not a desktop entry at all.
    bool enabled() const;

    // On: writes an entry that starts `program` (replacing whatever is there). Off: removes the
    // entry if it is on; an entry that is already off is left as the user made it. Returns false
    // with error_text() set when the file could not be written or removed; nothing changed then.
    bool set_enabled(bool on, const QString& program);
    QString error_text() const { return error; }

    const QString& entry_path() const { return path; }

    // The entry's text for `program`, started with --hidden: where the desktop has a tray the
    // program starts there, without its window.
    static QByteArray entry_text(const QString& program);
    // `program` as the Exec key's value: quoted and escaped by the desktop entry rules.
    static QString exec_value(const QString& program);

private:
    QString path;
    QString error;
};
