#pragma once
#include <QList>
#include <QString>
#include <QThreadPool>
#include <atomic>
#include <functional>
#include <stdexcept>

// Thrown when the outbox file cannot be written; what() never contains a clip.
class OutboxError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

struct OutboxEntry {
    QString user_id;
    QString content;
    // The clip's id made on this computer; the backend stores a clip of one id once. Empty on a
    // line written before clips had ids.
    QString client_id;
    bool operator==(const OutboxEntry&) const = default;
};

// Clips not yet stored by the backend, kept on disk from the moment they are copied until the
// backend has stored them: one JSON object a line, {"user_id": "...", "content": "...",
// "client_id": "..."}, oldest first, mode 0600.
// Lines of several users may stand in one file; each user sees only their own. Every change takes
// an exclusive lock on <file>.lock first, so that two writers cannot lose each other's lines.
class Outbox {
public:
    explicit Outbox(QString path);

    // The outbox file that belongs beside the token file at token_file.
    static QString path_beside(const QString& token_file);
    const QString& path() const { return file_path; }

    // Synced: on disk when append returns. Written: in the system's hands when append returns,
    // which outlives the program's death, but not the computer's; sync_to_disk puts it on disk.
    enum class Durability { Synced, Written };
    // Appends the clip; a last line left without its end by a crash is ended first. Throws
    // OutboxError.
    void append(const QString& user_id, const QString& content, const QString& client_id = {},
                Durability durability = Durability::Synced);
    // Syncs the file at path to disk; false (with errno) when it could not. Any thread may call it.
    static bool sync_to_disk(const QString& path);
    // Gives every line of the user that has no client id one, in one rewrite. Throws OutboxError.
    void assign_client_ids(const QString& user_id);
    // The user's clips, oldest first. A missing file is an empty outbox; a line that cannot be
    // read is skipped (and kept).
    QList<OutboxEntry> entries(const QString& user_id) const;
    bool holds(const QString& user_id) const { return !entries(user_id).isEmpty(); }
    // Removes the clips sent (the user's oldest, as entries() gave them), in one rewrite; the
    // file is replaced atomically. Clips added since stay. Throws OutboxError.
    void remove_sent(const QString& user_id, const QList<OutboxEntry>& sent);
    // Removes every clip of the user (the file, when nothing else is left). Throws OutboxError.
    void remove_all(const QString& user_id);

private:
    // Rewrites the file keeping the lines of other users, the unreadable ones, and the user's
    // lines for which keep(entry), asked in order, holds; keep may change the entry.
    template <typename Keep> void rewrite(const QString& user_id, Keep keep);

    QString file_path;
};

// Syncs an outbox file to disk on a thread of its own, so that a disk busy with other work holds
// up no copy. Requests made while a sync waits to start share it.
class OutboxSyncer {
public:
    explicit OutboxSyncer(QString path);
    // Waits for a sync under way.
    ~OutboxSyncer();
    void request();

private:
    QString path;
    QThreadPool pool;
    std::atomic<bool> due{false};
};

// Test seam: called with the file's path at the start of every rewrite (the removal of clips
// sent, say), before the file is locked or read: a test can end the program there.
using OutboxRewriteHook = std::function<void(const QString& path)>;
void set_outbox_rewrite_hook(OutboxRewriteHook hook);
