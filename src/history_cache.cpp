#include "history_cache.h"

#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <iostream>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// Bumped when the tables change. A copy of the version before is brought up to this one in place
// (open_file); one of any other version is deleted and read again.
constexpr int schema_version = 2;
// Version 1 had no sealed rows: every row stays plain, and the column is all it lacks.
constexpr int sealed_rows_version = 1;

// The time a copy was set aside, in its name.
const QString stamp_format = QStringLiteral("yyyyMMddhhmmsszzz");

// SQLite's own files beside a database.
const char* const companion_suffixes[] = {"-wal", "-shm", "-journal"};

// When this program started: copies set aside before it are from an earlier start.
const qint64 started_at_ms = QDateTime::currentMSecsSinceEpoch();

// The files beside path whose names begin with its name and then `then`, as paths.
QStringList files_named_after(const QString& path, const QString& then) {
    const QFileInfo info(path);
    const QString prefix = info.fileName() + then;
    const QDir dir = info.dir();
    QStringList found;
    for (const QString& entry :
         dir.entryList(QDir::Files | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot))
        if (entry.startsWith(prefix))
            found << dir.filePath(entry);
    return found;
}

QString new_connection_name() {
    static std::atomic<int> next{0};
    return QStringLiteral("history_cache_%1").arg(next++);
}

} // namespace

QString HistoryCache::path_for(const QString& token_file, const QString& user_id) {
    // The id comes from the backend: only a plain one becomes part of a file name.
    static const QRegularExpression plain(QStringLiteral("^[A-Za-z0-9_-]{1,64}$"));
    const QString name =
        plain.match(user_id).hasMatch()
            ? user_id
            : QString::fromLatin1(
                  QCryptographicHash::hash(user_id.toUtf8(), QCryptographicHash::Sha256).toHex());
    return QFileInfo(token_file)
        .dir()
        .filePath(QStringLiteral(".vantrel_history_%1.sqlite").arg(name));
}

bool HistoryCache::remove_file(const QString& path) {
    // The copy, SQLite's files beside it (-wal, -shm, -journal) and copies set aside (.damaged-*):
    // every file whose name begins with the copy's.
    bool removed = true;
    for (const QString& file : files_named_after(path, QString())) {
        // unlink, not QFile::remove: a symlink planted here goes, not what it points at.
        if (::unlink(QFile::encodeName(file).constData()) != 0 && errno != ENOENT)
            removed = false;
    }
    return removed;
}

HistoryCache::HistoryCache(const QString& path, const QString& user_id)
    : file_path(path), user_id(user_id), connection(new_connection_name()) {
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        std::cout << "Local history copy unavailable: no SQLite driver" << std::endl;
        return;
    }
    // Copies set aside at an earlier start are kept only until a start that can use the copy.
    const QStringList aside_before = set_aside_copies();
    // A file that cannot be read is set aside once and a new copy begun.
    if (!open_file() && !refused && QFile::exists(file_path) && !open) {
        set_aside(QStringLiteral("it could not be read"));
        open_file();
    }
    if (open)
        for (const QString& aside : aside_before)
            QFile::remove(aside);
}

HistoryCache::~HistoryCache() {
    {
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        if (db.isValid())
            db.close();
    }
    if (QSqlDatabase::contains(connection))
        QSqlDatabase::removeDatabase(connection);
}

bool HistoryCache::open_file() {
    open = false;
    if (!check_file())
        return false;

    QSqlDatabase db = QSqlDatabase::contains(connection)
                          ? QSqlDatabase::database(connection, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection);
    db.setDatabaseName(file_path);
    if (!db.open())
        return false;
    QSqlQuery q(db);
    // The first statement reads the file: a file that is not a database fails here.
    if (!q.exec(QStringLiteral("pragma quick_check")) || !q.next() ||
        q.value(0).toString() != QLatin1String("ok"))
        return false;
    q.exec(QStringLiteral("pragma journal_mode = wal"));
    q.exec(QStringLiteral("pragma synchronous = normal"));
    if (!q.exec(QStringLiteral("create table if not exists meta "
                               "(key text primary key, value text not null)")) ||
        !q.exec(QStringLiteral("create table if not exists clips (id integer primary key, "
                               "content text not null, created_at text not null, "
                               "stamp integer not null, sealed blob)")) ||
        !q.exec(QStringLiteral(
            "create index if not exists clips_newest_first on clips (stamp desc, id desc)")))
        return false;

    QString owner;
    int version = 0;
    if (!q.exec(QStringLiteral("select key, value from meta")))
        return false;
    while (q.next()) {
        if (q.value(0).toString() == QLatin1String("user_id"))
            owner = q.value(1).toString();
        else if (q.value(0).toString() == QLatin1String("version"))
            version = q.value(1).toInt();
    }
    if (owner.isEmpty()) {
        q.prepare(QStringLiteral("insert or replace into meta (key, value) values "
                                 "('user_id', ?), ('version', ?)"));
        q.addBindValue(user_id);
        q.addBindValue(QString::number(schema_version));
        if (!q.exec())
            return false;
    } else if (owner != user_id) {
        // Never shown to this user.
        q.finish();
        db.close();
        set_aside(QStringLiteral("it belongs to another user"));
        return open_file();
    } else if (version == sealed_rows_version) {
        // Its rows stay: the column of sealed rows is added, null (plain) for every one of them.
        if (!db.transaction())
            return false;
        if (!q.exec(QStringLiteral("alter table clips add column sealed blob")) ||
            !q.exec(QStringLiteral("update meta set value = '%1' where key = 'version'")
                        .arg(schema_version)) ||
            !db.commit()) {
            db.rollback();
            return false;
        }
    } else if (version != schema_version) {
        // Nothing in it is worth keeping: the history is read again from the backend.
        q.finish();
        db.close();
        // Copies set aside stay: they go at the next start, as always.
        bool removed = ::unlink(QFile::encodeName(file_path).constData()) == 0;
        for (const char* suffix : companion_suffixes) {
            const QByteArray companion = QFile::encodeName(file_path + QLatin1String(suffix));
            removed = (::unlink(companion.constData()) == 0 || errno == ENOENT) && removed;
        }
        if (!removed) {
            std::cout << "Local history copy unavailable: cannot delete " << file_path.toStdString()
                      << std::endl;
            return false;
        }
        std::cout << "Local history copy deleted: it was written by another version" << std::endl;
        return open_file();
    }
    // Finds the sealed rows at once, and costs nothing for the plain ones.
    if (!q.exec(QStringLiteral("create index if not exists clips_sealed on clips (id) "
                               "where sealed is not null")) ||
        !q.exec(QStringLiteral("select exists (select 1 from clips where sealed is not null)")) ||
        !q.next())
        return false;
    holds_sealed = q.value(0).toBool();
    open = true;
    return true;
}

bool HistoryCache::check_file() {
    // Made 0600 before SQLite opens it; SQLite gives its own files beside it the same mode. Only a
    // regular file of this user's is opened: a link planted in its place (by whoever could write
    // here) would send the history somewhere else.
    const QByteArray name = QFile::encodeName(file_path);
    const int fd = ::open(name.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == ELOOP) {
            refuse(QStringLiteral("it is a symbolic link"));
        } else {
            std::cout << "Local history copy unavailable: cannot create " << file_path.toStdString()
                      << std::endl;
        }
        return false;
    }
    struct stat info {};
    const bool stat_ok = ::fstat(fd, &info) == 0;
    if (stat_ok && S_ISREG(info.st_mode) && info.st_uid == ::getuid())
        ::fchmod(fd, 0600);
    ::close(fd);
    if (!stat_ok || !S_ISREG(info.st_mode) || info.st_uid != ::getuid()) {
        refuse(QStringLiteral("it is not a file of this user's"));
        return false;
    }
    // SQLite opens its own files beside the copy without such a check.
    for (const char* suffix : companion_suffixes) {
        const QByteArray companion = QFile::encodeName(file_path + QLatin1String(suffix));
        struct stat beside {};
        if (::lstat(companion.constData(), &beside) != 0)
            continue;
        if (!S_ISREG(beside.st_mode) || beside.st_uid != ::getuid()) {
            refuse(QStringLiteral("%1 beside it is not a file of this user's")
                       .arg(QLatin1String(suffix)));
            return false;
        }
    }
    return true;
}

void HistoryCache::refuse(const QString& why) {
    refused = true;
    std::cout << "Local history copy refused: " << file_path.toStdString() << " "
              << why.toStdString() << std::endl;
}

QStringList HistoryCache::set_aside_copies() const {
    const QString suffix = QStringLiteral(".damaged-");
    const qsizetype stamp_at = QFileInfo(file_path).fileName().size() + suffix.size();
    QStringList found;
    for (const QString& file : files_named_after(file_path, suffix)) {
        // Set aside by this run (a second sign-in opens the copy again): kept for now.
        QDateTime stamp =
            QDateTime::fromString(QFileInfo(file).fileName().mid(stamp_at), stamp_format);
        stamp.setTimeSpec(Qt::UTC);
        if (stamp.isValid() && stamp.toMSecsSinceEpoch() >= started_at_ms)
            continue;
        found << file;
    }
    return found;
}

void HistoryCache::set_aside(const QString& why) {
    {
        QSqlDatabase db = QSqlDatabase::database(connection, false);
        if (db.isValid())
            db.close();
    }
    const QString aside = file_path + QStringLiteral(".damaged-") +
                          QDateTime::currentDateTimeUtc().toString(stamp_format);
    if (!QFile::rename(file_path, aside)) {
        std::cout << "Local history copy " << file_path.toStdString()
                  << " could not be set aside: " << why.toStdString() << std::endl;
        return;
    }
    for (const char* suffix : companion_suffixes)
        QFile::remove(file_path + QLatin1String(suffix));
    std::cout << "Local history copy set aside as " << aside.toStdString() << ": "
              << why.toStdString() << std::endl;
}

void HistoryCache::fail(const QString& what, const QString& error) {
    std::cout << "Local history copy unavailable (" << what.toStdString()
              << "): " << error.toStdString() << std::endl;
    open = false;
}

template <typename Body> bool HistoryCache::in_transaction(const QString& what, Body body) {
    if (!open)
        return false;
    QSqlDatabase db = QSqlDatabase::database(connection, false);
    if (!db.transaction()) {
        fail(what, db.lastError().text());
        return false;
    }
    QSqlQuery q(db);
    if (!body(q) || !db.commit()) {
        const QString error =
            q.lastError().isValid() ? q.lastError().text() : db.lastError().text();
        db.rollback();
        fail(what, error);
        return false;
    }
    return true;
}

QList<HistoryRecord> HistoryCache::records() const {
    QList<HistoryRecord> out;
    if (!open)
        return out;
    QSqlQuery q(QSqlDatabase::database(connection, false));
    q.setForwardOnly(true);
    out.reserve(count());
    if (!q.exec(QStringLiteral("select id, content, created_at%1 from clips "
                               "order by stamp desc, id desc")
                    .arg(sealed_column())))
        return out;
    while (q.next())
        out.append({q.value(1).toString(),
                    q.value(2).toString(),
                    q.value(0).toLongLong(),
                    {},
                    holds_sealed ? q.value(3).toByteArray() : QByteArray()});
    return out;
}

HistoryCache::Slice HistoryCache::slice_after(const std::optional<Place>& after, int limit) const {
    Slice out;
    if (!open)
        return out;
    QSqlQuery q(QSqlDatabase::database(connection, false));
    q.setForwardOnly(true);
    if (after) {
        // Keyset on the index: rows put on top meanwhile do not move the rows still to come.
        q.prepare(QStringLiteral("select id, content, stamp%1 from clips "
                                 "where (stamp, id) < (:stamp, :id) "
                                 "order by stamp desc, id desc limit :limit")
                      .arg(sealed_column()));
        q.bindValue(QStringLiteral(":stamp"), after->stamp);
        q.bindValue(QStringLiteral(":id"), after->id);
    } else {
        q.prepare(QStringLiteral("select id, content, stamp%1 from clips "
                                 "order by stamp desc, id desc limit :limit")
                      .arg(sealed_column()));
    }
    q.bindValue(QStringLiteral(":limit"), limit);
    if (!q.exec())
        return out;
    out.texts.reserve(limit);
    out.ids.reserve(limit);
    out.sealed.reserve(limit);
    Place place;
    while (q.next()) {
        place = {q.value(2).toLongLong(), q.value(0).toLongLong()};
        out.ids.append(place.id);
        out.texts.append(q.value(1).toString());
        out.sealed.append(holds_sealed ? q.value(3).toByteArray() : QByteArray());
    }
    if (!out.ids.isEmpty())
        out.last = place;
    return out;
}

std::optional<HistoryRecord> HistoryCache::newest() const {
    if (!open)
        return std::nullopt;
    QSqlQuery q(QSqlDatabase::database(connection, false));
    if (!q.exec(QStringLiteral("select id, content, created_at%1 from clips "
                               "order by stamp desc, id desc limit 1")
                    .arg(sealed_column())) ||
        !q.next())
        return std::nullopt;
    return HistoryRecord{q.value(1).toString(),
                         q.value(2).toString(),
                         q.value(0).toLongLong(),
                         {},
                         holds_sealed ? q.value(3).toByteArray() : QByteArray()};
}

qint64 HistoryCache::count() const {
    if (!open)
        return 0;
    QSqlQuery q(QSqlDatabase::database(connection, false));
    if (!q.exec(QStringLiteral("select count(*) from clips")) || !q.next())
        return 0;
    return q.value(0).toLongLong();
}

QList<qint64> HistoryCache::ids() const {
    QList<qint64> out;
    if (!open)
        return out;
    QSqlQuery q(QSqlDatabase::database(connection, false));
    q.setForwardOnly(true);
    if (!q.exec(QStringLiteral("select id from clips")))
        return out;
    while (q.next())
        out.append(q.value(0).toLongLong());
    return out;
}

void HistoryCache::put(const QList<HistoryRecord>& records) {
    if (records.isEmpty())
        return;
    in_transaction(QStringLiteral("store"), [this, &records](QSqlQuery& q) {
        if (!q.prepare(QStringLiteral("insert or replace into clips (id, content, created_at, "
                                      "stamp, sealed) values (?, ?, ?, ?, ?)")))
            return false;
        const QVariant plain(QMetaType::fromType<QByteArray>()); // null: a plain row
        // In the order of the ids: the backend gives the newest (highest) first, and rows put at
        // the start of the table split its pages again and again, which made a history of
        // sealed rows take several times as long to write. Stable: of two rows of one id, the
        // later still wins.
        std::vector<const HistoryRecord*> in_order;
        in_order.reserve(size_t(records.size()));
        for (const HistoryRecord& record : records)
            if (record.id > 0) // not stored at the backend: no place here
                in_order.push_back(&record);
        std::stable_sort(
            in_order.begin(), in_order.end(),
            [](const HistoryRecord* a, const HistoryRecord* b) { return a->id < b->id; });
        for (const HistoryRecord* row : in_order) {
            const HistoryRecord& record = *row;
            q.bindValue(0, record.id);
            // A null text (a sealed row's) would bind as SQL null, which the column refuses.
            q.bindValue(1, record.content.isNull() ? QStringLiteral("") : record.content);
            q.bindValue(2, record.created_at);
            q.bindValue(3, micros_since_epoch(record.created_at).value_or(0));
            q.bindValue(4, record.sealed.isEmpty() ? plain : QVariant(record.sealed));
            holds_sealed = holds_sealed || record.is_sealed();
            if (!q.exec())
                return false;
        }
        return true;
    });
}

void HistoryCache::remove(const QList<qint64>& ids) {
    if (ids.isEmpty())
        return;
    in_transaction(QStringLiteral("delete"), [&ids](QSqlQuery& q) {
        if (!q.prepare(QStringLiteral("delete from clips where id = ?")))
            return false;
        for (qint64 id : ids) {
            q.bindValue(0, id);
            if (!q.exec())
                return false;
        }
        return true;
    });
}

void HistoryCache::replace(const QList<HistoryRecord>& records) {
    if (!in_transaction(QStringLiteral("clear"),
                        [](QSqlQuery& q) { return q.exec(QStringLiteral("delete from clips")); }))
        return;
    holds_sealed = false;
    put(records);
}

void HistoryCache::clear() {
    replace({});
}

std::optional<qint64> HistoryCache::micros_since_epoch(const QString& created_at) {
    static const QRegularExpression stamp(QStringLiteral(
        R"(^(\d{4})-(\d\d)-(\d\d)[T ](\d\d):(\d\d):(\d\d)(?:\.(\d{1,9}))?(Z|[+-]\d\d(?::?\d\d)?)?$)"));
    const QRegularExpressionMatch m = stamp.match(created_at);
    if (!m.hasMatch())
        return std::nullopt;
    const QDate date(m.captured(1).toInt(), m.captured(2).toInt(), m.captured(3).toInt());
    const QTime time(m.captured(4).toInt(), m.captured(5).toInt(), m.captured(6).toInt());
    if (!date.isValid() || !time.isValid())
        return std::nullopt;
    qint64 seconds = QDateTime(date, time, Qt::UTC).toSecsSinceEpoch();
    const QString zone = m.captured(8);
    if (!zone.isEmpty() && zone != QLatin1String("Z")) {
        const QString digits = QString(zone).remove(QLatin1Char(':'));
        const int offset = digits.mid(1, 2).toInt() * 3600 + digits.mid(3, 2).toInt() * 60;
        seconds -= zone.startsWith(QLatin1Char('-')) ? -offset : offset;
    }
    const qint64 micros = m.captured(7).leftJustified(6, QLatin1Char('0')).left(6).toLongLong();
    return seconds * 1000000 + micros;
}
