#include "outbox.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QJsonObject>
#include <QSaveFile>
#include <QSet>
#include <QUuid>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <iostream>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "file_lock.h"

namespace {

std::optional<OutboxEntry> parse_line(const QByteArray& line) {
    const QJsonDocument doc = QJsonDocument::fromJson(line);
    if (!doc.isObject())
        return std::nullopt;
    const QJsonValue user = doc.object().value(QLatin1String("user_id"));
    const QJsonValue content = doc.object().value(QLatin1String("content"));
    if (!user.isString() || !content.isString())
        return std::nullopt;
    return OutboxEntry{user.toString(), content.toString(),
                       doc.object().value(QLatin1String("client_id")).toString()};
}

QByteArray line_of(const OutboxEntry& entry) {
    QJsonObject object{{QStringLiteral("user_id"), entry.user_id},
                       {QStringLiteral("content"), entry.content}};
    if (!entry.client_id.isEmpty())
        object.insert(QStringLiteral("client_id"), entry.client_id);
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

QList<QByteArray> read_lines(const QString& path) {
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = file.readAll().split('\n');
    // A crash in the middle of an append leaves a partial last line: it parses as nothing.
    lines.removeIf([](const QByteArray& line) { return line.trimmed().isEmpty(); });
    return lines;
}

[[noreturn]] void fail(const QString& path, const QString& reason) {
    throw OutboxError(QStringLiteral("Could not write %1: %2").arg(path, reason).toStdString());
}

// Every change of the file happens under this lock: a second program that rewrites the file
// between our read and our rename would otherwise drop the lines appended meanwhile.
void lock_or_fail(const FileLock& lock, const QString& path) {
    if (!lock.locked())
        fail(path, QStringLiteral("its lock file cannot be taken: ") + lock.error());
}

// Whether the file's last byte ends a line; an empty file does.
bool ends_with_newline(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0 || st.st_size == 0)
        return true;
    char last = 0;
    return ::pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n';
}

OutboxRewriteHook& rewrite_hook() {
    static OutboxRewriteHook hook;
    return hook;
}

} // namespace

void set_outbox_rewrite_hook(OutboxRewriteHook hook) {
    rewrite_hook() = std::move(hook);
}

Outbox::Outbox(QString path) : file_path(std::move(path)) {}

QString Outbox::path_beside(const QString& token_file) {
    return QFileInfo(token_file).dir().filePath(QStringLiteral(".vantrel_outbox.jsonl"));
}

void Outbox::append(const QString& user_id, const QString& content, const QString& client_id,
                    Durability durability) {
    QByteArray line = line_of({user_id, content, client_id});
    line += '\n';
    const FileLock lock(FileLock::path_for(file_path));
    lock_or_fail(lock, file_path);
    const QByteArray native = QFile::encodeName(file_path);
    // POSIX calls: the file is made 0600 from its first byte, and fsync says when it is on disk.
    const int fd = ::open(native.constData(), O_RDWR | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        fail(file_path, QString::fromLocal8Bit(std::strerror(errno)));
    // A crash in the middle of an append left a line without its end: end it first, or this
    // clip would be glued to it and both lost.
    if (!ends_with_newline(fd))
        line.prepend('\n');
    qsizetype written = 0;
    while (written < line.size()) {
        const ssize_t n = ::write(fd, line.constData() + written, size_t(line.size() - written));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            fail(file_path, QString::fromLocal8Bit(std::strerror(error)));
        }
        written += n;
    }
    if (durability == Durability::Synced && ::fsync(fd) != 0) {
        const int error = errno;
        ::close(fd);
        fail(file_path, QString::fromLocal8Bit(std::strerror(error)));
    }
    ::close(fd);
}

bool Outbox::sync_to_disk(const QString& path) {
    // fsync on any descriptor of the file puts all of its written data on disk.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool synced = ::fsync(fd) == 0;
    const int error = errno;
    ::close(fd);
    errno = error;
    return synced;
}

OutboxSyncer::OutboxSyncer(QString path) : path(std::move(path)) {
    pool.setMaxThreadCount(1);
}

OutboxSyncer::~OutboxSyncer() {
    pool.waitForDone();
}

void OutboxSyncer::request() {
    if (due.exchange(true))
        return;
    pool.start([this] {
        // Cleared first: a line appended from here on gets a sync of its own.
        due = false;
        if (!Outbox::sync_to_disk(path) && errno != ENOENT)
            std::cout << "Could not sync the outbox to disk: " << std::strerror(errno) << std::endl;
    });
}

QList<OutboxEntry> Outbox::entries(const QString& user_id) const {
    QList<OutboxEntry> out;
    for (const QByteArray& line : read_lines(file_path)) {
        const std::optional<OutboxEntry> entry = parse_line(line);
        if (entry && entry->user_id == user_id)
            out.append(*entry);
    }
    return out;
}

template <typename Keep> void Outbox::rewrite(const QString& user_id, Keep keep) {
    if (rewrite_hook())
        rewrite_hook()(file_path);
    const FileLock lock(FileLock::path_for(file_path));
    lock_or_fail(lock, file_path);
    const QList<QByteArray> lines = read_lines(file_path);
    QByteArray text;
    bool changed = false;
    for (const QByteArray& line : lines) {
        std::optional<OutboxEntry> entry = parse_line(line);
        if (!entry || entry->user_id != user_id) {
            text += line + '\n';
            continue;
        }
        const OutboxEntry before = *entry;
        if (!keep(*entry)) {
            changed = true;
            continue;
        }
        if (*entry == before) {
            text += line + '\n';
            continue;
        }
        changed = true;
        text += line_of(*entry) + '\n';
    }
    if (!changed)
        return;
    if (text.isEmpty()) {
        if (!QFile::remove(file_path) && QFile::exists(file_path))
            fail(file_path, QStringLiteral("it cannot be removed"));
        return;
    }
    // A new file renamed over the old one: a crash leaves one of the two whole.
    QSaveFile file(file_path);
    if (!file.open(QIODevice::WriteOnly))
        fail(file_path, file.errorString());
    if (!file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner))
        fail(file_path, file.errorString());
    if (file.write(text) != text.size() || !file.commit())
        fail(file_path, file.errorString());
}

void Outbox::remove_sent(const QString& user_id, const QList<OutboxEntry>& sent) {
    // The user's lines are matched in order against what was sent. Those another program has
    // taken out meanwhile are simply not found; the first line that was not sent (a clip added
    // since) ends the match, and it and all after it stay.
    // A line with a client id is the clip of that id, wherever it stands.
    QSet<QString> sent_ids;
    for (const OutboxEntry& entry : sent)
        if (entry.user_id == user_id && !entry.client_id.isEmpty())
            sent_ids.insert(entry.client_id);
    qsizetype next = 0;
    bool matching = true;
    rewrite(user_id, [&](const OutboxEntry& line) {
        if (!line.client_id.isEmpty())
            return !sent_ids.contains(line.client_id);
        if (!matching)
            return true;
        for (qsizetype i = next; i < sent.size(); ++i) {
            if (sent[i].user_id == user_id && sent[i].client_id.isEmpty() &&
                sent[i].content == line.content) {
                next = i + 1;
                return false;
            }
        }
        matching = false;
        return true;
    });
}

void Outbox::assign_client_ids(const QString& user_id) {
    rewrite(user_id, [](OutboxEntry& line) {
        if (line.client_id.isEmpty())
            line.client_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        return true;
    });
}

void Outbox::remove_all(const QString& user_id) {
    rewrite(user_id, [](const OutboxEntry&) { return false; });
}
