#pragma once

#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>
#include <memory>
#include <optional>

#include "cloud_backend.h"

class HistoryCache;
struct HistoryChanges;

// The truth about the rows of the signed-in user's history on this computer: which rows the
// backend has stored (their ids), the newest one's time (where a catch-up starts), the local copy
// (history_cache.h), and the clips copied here that the backend has not stored yet. Every row
// reaches the list through this one place, which tells it by signals.
//
// A clip not stored yet has a key of its own, a negative number, in place of the backend's id.
// When its row comes (the insert's answer, or its echo from live sync, whichever is first; both
// name the clip's client id) the key gives way to the row's id.
class HistoryStore : public QObject {
    Q_OBJECT
public:
    // The copies are kept beside the token file at token_file.
    explicit HistoryStore(QString token_file, QObject* parent = nullptr);
    ~HistoryStore() override;

    // Opens user_id's copy (made if there is none); true when it holds rows, which copy_opened()
    // then offers to the list. An unusable copy is as none.
    bool open_copy(const QString& user_id);
    // Opens the copy only if one exists and holds rows.
    bool open_existing_copy(const QString& user_id);
    // Deletes user_id's copy, and the open one if another, with every file beside it (log-out,
    // account deletion), whether the copy is open or not; false with a line when that failed.
    bool remove_copy(const QString& user_id);
    // Forgets every row: the copy is closed, the list is emptied.
    void forget();
    // The copy, with every page read so far written in.
    const HistoryCache* copy();
    bool copy_has_rows();

    // The rows the backend has stored, as it gave them: newest first.
    void replace(const QList<HistoryRecord>& records);
    // Rows stored, newest first; those known already are skipped, a clip of this computer's
    // becomes stored.
    void add_stored(const QList<HistoryRecord>& records);
    void remove(const QList<qint64>& ids);
    void apply(const HistoryChanges& changes);
    // The whole history read a page at a time, newest first: the first page replaces what is
    // shown and kept, each later one goes below. The copy takes each page as it comes, so that no
    // one write holds the whole history (a read cut short leaves a copy the next comparison with
    // the backend completes).
    void take_first_page(const QList<HistoryRecord>& page);
    void take_next_page(const QList<HistoryRecord>& page);
    bool holds(qint64 id);

    // A clip of this computer waiting for the backend: its key.
    qint64 add_pending(const QString& client_id, const QString& text);
    bool is_pending(const QString& client_id) const { return pending.contains(client_id); }
    // The clips waiting, oldest first: key and text. A list that is filled anew puts them back.
    QList<std::pair<qint64, QString>> waiting() const;
    // The backend refused it for good.
    void fail_pending(const QString& client_id, const QString& why);
    // It went without a row (a server that answers none): off the list.
    void drop_pending(const QString& client_id);

    // What the copy offers to compare with the backend: its newest row and the ids it holds.
    std::optional<HistoryRecord> newest();
    QList<qint64> held_ids();
    // Where a catch-up reads from: just before the newest row stored (the epoch with none).
    QDateTime catch_up_since() const;

signals:
    // The whole history now, newest first: the list shows these rows (and the clips waiting).
    void replaced(const QList<HistoryRecord>& records);
    // The copy holds rows to show: the list reads them from copy().
    void copy_opened();
    // The copy is about to close: whatever reads it must stop now.
    void copy_closing();
    // New rows, newest first: each goes on top.
    void rows_added(const QList<HistoryRecord>& records);
    // Older rows, newest first: they go below the rest.
    void rows_appended(const QList<HistoryRecord>& records);
    void rows_removed(const QList<qint64>& ids);
    void pending_added(qint64 key, const QString& text);
    void pending_stored(qint64 key, qint64 id);
    void pending_failed(qint64 key, const QString& why);

private:
    void note_stored_at(const QString& created_at);
    void show_first_page(const QList<HistoryRecord>& page);
    // Writes to the copy; it closes when the write failed. Pages still to be written go first.
    template <typename Write> void write_copy(Write write);
    // A page's rows go into the copy in a pass of the event loop of their own, after the list
    // has shown them; the copy is read only once they are all in.
    void write_later(const QList<HistoryRecord>& rows);
    void write_next_page();
    void flush_writes();
    void load_ids();
    void close_copy();

    QString token_file;
    std::unique_ptr<HistoryCache> cache;
    QString copy_path; // of the copy opened last, even once it became unusable
    QList<QList<HistoryRecord>> unwritten;
    bool clear_due = false; // the copy is emptied before the first page written
    QTimer* write_timer;
    // The ids of the stored rows; read from the copy when first needed.
    std::optional<QSet<qint64>> ids;
    QDateTime newest_stored_at;
    struct Waiting {
        qint64 key;
        QString text;
    };
    QHash<QString, Waiting> pending; // by client id
    qint64 last_key = 0;
    // Rows shown without the backend's id (an insert answer that named none): the next
    // comparison with the backend shows the copy, where they have their ids.
    int rows_without_id = 0;
};
