#pragma once

#include <QList>
#include <QString>
#include <QStringList>
#include <optional>

#include "cloud_backend.h"

// The signed-in user's history kept on this computer, so that a start shows it at once and reads
// only what changed at the backend. One SQLite file per user id beside the token file, mode 0600,
// holding rows exactly as the backend stored them (id, content, created_at, and a sealed row's
// sealed form, so that nothing readable of it rests on disk): a clip that was never stored has no
// place here.
//
// The copy is only ever a shortcut. Every failure (no SQLite driver, a full disk, a damaged file)
// leaves it unusable and the program reads the history from the backend as it would without one.
// A file that cannot be read, or that names another user, is set aside under a new name with one
// line on standard output, and deleted at the next start whose copy opens. A copy of the version
// before sealed rows gets their column and keeps its rows; one of any other version is deleted.
// Anything but a regular file of this user's in its place (a symbolic link) is refused with one
// line, and left alone.
class HistoryCache {
public:
    // The copy of user_id's history beside the token file at token_file.
    static QString path_for(const QString& token_file, const QString& user_id);
    // Deletes the copy at path and every file whose name begins with its (SQLite's files beside
    // it, copies set aside); true when none is left.
    static bool remove_file(const QString& path);

    HistoryCache(const QString& path, const QString& user_id);
    ~HistoryCache();
    HistoryCache(const HistoryCache&) = delete;
    HistoryCache& operator=(const HistoryCache&) = delete;

    bool usable() const { return open; }
    const QString& path() const { return file_path; }

    // Newest first, in the backend's order: created_at, then id, both descending.
    QList<HistoryRecord> records() const;
    // A row's place in that order.
    struct Place {
        qint64 stamp = 0; // micros_since_epoch of created_at
        qint64 id = 0;
    };
    // What a list shows of some rows in that order, and where they end.
    struct Slice {
        QStringList texts;
        QList<qint64> ids;
        QList<QByteArray> sealed; // each row's sealed form; empty for a plain row
        std::optional<Place> last;
    };
    // Up to `limit` rows that come after `after` in that order (from the newest without one).
    Slice slice_after(const std::optional<Place>& after, int limit) const;
    std::optional<HistoryRecord> newest() const;
    qint64 count() const;
    QList<qint64> ids() const;

    // Adds rows, or replaces the rows of the same ids.
    void put(const QList<HistoryRecord>& records);
    void remove(const QList<qint64>& ids);
    // The whole history, as the backend has it now.
    void replace(const QList<HistoryRecord>& records);
    void clear();

    // The time of an ISO 8601 stamp as the backend writes it, in microseconds since the epoch;
    // the order of rows is by this, since Qt's date parsing keeps milliseconds only.
    static std::optional<qint64> micros_since_epoch(const QString& created_at);

private:
    bool open_file();
    bool check_file();
    void refuse(const QString& why);
    // Copies of this file set aside at an earlier start of the program.
    QStringList set_aside_copies() const;
    void set_aside(const QString& why);
    void fail(const QString& what, const QString& error);
    template <typename Body> bool in_transaction(const QString& what, Body body);

    // ", sealed" when a row may be sealed: a copy of plain rows is read without the column, as fast
    // as before there were sealed rows.
    QLatin1StringView sealed_column() const {
        return holds_sealed ? QLatin1StringView(", sealed") : QLatin1StringView();
    }

    QString file_path;
    QString user_id;
    QString connection;
    bool open = false;
    bool refused = false;
    bool holds_sealed = false; // some row is sealed, or was since the copy was opened
};
