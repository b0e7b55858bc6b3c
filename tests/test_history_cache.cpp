// The local copy of a user's history: its order, its file, and what happens to a file that cannot
// be used.

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>
#include <algorithm>
#include <sys/stat.h>
#include <unistd.h>

#include "fake_cloud_client.h"
#include "history_cache.h"
#include "history_refresh.h"
#include "stdout_capture.h"

namespace {

const QString ada = QStringLiteral("5b1c7e3a-0d7e-4c55-9f0e-2b8f1e9a7c11");
const QString bob = QStringLiteral("0e9f3c2d-8a41-4b6e-a1d2-7c5e4f3b2a10");

// Clip n, stored n seconds after a fixed instant: ids and times go the same way.
QList<HistoryRecord> clips(const QList<qint64>& ids) {
    QList<HistoryRecord> out;
    for (qint64 id : ids)
        out.append({QStringLiteral("clip %1").arg(id),
                    QDateTime::fromSecsSinceEpoch(1797501600 + id, Qt::UTC)
                        .toString(Qt::ISODateWithMs)
                        .replace(QLatin1Char('Z'), QStringLiteral("+00:00")),
                    id});
    return out;
}

QList<qint64> ids_of(const QList<HistoryRecord>& records) {
    QList<qint64> out;
    for (const HistoryRecord& record : records)
        out << record.id;
    return out;
}

QStringList contents(const QList<HistoryRecord>& records) {
    QStringList out;
    for (const HistoryRecord& record : records)
        out << record.content;
    return out;
}

int mode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? int(st.st_mode & 0777) : -1;
}

QStringList set_aside_files(const QDir& dir) {
    return dir.entryList({QStringLiteral("*.damaged-*")}, QDir::Files | QDir::Hidden);
}

} // namespace

class HistoryCacheTest : public QObject {
    Q_OBJECT

private slots:
    void keeps_the_backend_order();
    void changes_survive_a_reopen();
    void keeps_sealed_rows_as_they_are();
    void a_copy_from_before_sealed_rows_keeps_its_rows();
    void micros_since_epoch_data();
    void micros_since_epoch();
    void unusable_files_are_set_aside_data();
    void unusable_files_are_set_aside();
    void an_unwritable_place_leaves_it_unusable();
    void a_copy_of_another_version_is_deleted();
    void only_a_file_of_this_user_is_opened_data();
    void only_a_file_of_this_user_is_opened();
    void remove_file_takes_every_file_of_the_copy();
    void path_for_keeps_the_user_id_out_of_the_path();
    void refresh_reads_only_what_changed_data();
    void refresh_reads_only_what_changed();
    void a_failed_refresh_keeps_the_copy();
};

void HistoryCacheTest::keeps_the_backend_order() {
    QTemporaryDir dir;
    HistoryCache cache(dir.filePath(QStringLiteral("h.sqlite")), ada);
    QVERIFY(cache.usable());
    // Apart only in microseconds, and one instant shared by two rows (the id decides); given
    // in no particular order, one row without an id (never stored: left out).
    cache.put({{"b", "2026-12-17T10:00:00.000200+00:00", 7},
               {"d", "2026-12-17T10:00:00.000201+00:00", 3},
               {"c", "2026-12-17T10:00:00.0002+00:00", 9},
               {"a", "2026-12-17T09:00:00+00:00", 12},
               {"e", "2026-12-17T12:00:00+02:00", 1},
               {"not stored", "2026-12-17T13:00:00+00:00", 0}});
    QCOMPARE(contents(cache.records()), (QStringList{"d", "c", "b", "e", "a"}));
    QCOMPARE(cache.count(), 5);
    // Read on in pages from a row: the shared instant is split by id, and a row that is gone
    // still marks its place.
    QCOMPARE(cache.slice_after(std::nullopt, 2).texts, (QStringList{"d", "c"}));
    const auto after = [](const char* created_at, qint64 id) {
        return HistoryCache::Place{
            *HistoryCache::micros_since_epoch(QString::fromLatin1(created_at)), id};
    };
    const HistoryCache::Slice next =
        cache.slice_after(after("2026-12-17T10:00:00.0002+00:00", 9), 2);
    QCOMPARE(next.texts, (QStringList{"b", "e"}));
    QCOMPARE(next.ids, (QList<qint64>{7, 1}));
    QCOMPARE(next.last->id, 1);
    QCOMPARE(next.last->stamp, *HistoryCache::micros_since_epoch("2026-12-17T12:00:00+02:00"));
    QCOMPARE(cache.slice_after(after("2026-12-17T10:00:00.0002+00:00", 8), 9).texts,
             (QStringList{"b", "e", "a"}));
    const HistoryCache::Slice end = cache.slice_after(after("2026-12-17T09:00:00+00:00", 12), 9);
    QVERIFY(end.texts.isEmpty());
    QVERIFY(!end.last);
    QCOMPARE(cache.newest()->id, 3);
    // Replaced by id; removed by id.
    cache.put({{"b again", "2026-12-17T11:00:00+00:00", 7}});
    cache.remove({3, 1, 404});
    QCOMPARE(contents(cache.records()), (QStringList{"b again", "c", "a"}));
    QList<qint64> ids = cache.ids();
    std::sort(ids.begin(), ids.end());
    QCOMPARE(ids, (QList<qint64>{7, 9, 12}));
    cache.replace({{"only", "2026-12-17T14:00:00+00:00", 20}});
    QCOMPARE(contents(cache.records()), QStringList{"only"});
    cache.clear();
    QCOMPARE(cache.count(), 0);
    QVERIFY(!cache.newest());
}

void HistoryCacheTest::changes_survive_a_reopen() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("h.sqlite"));
    {
        HistoryCache cache(path, ada);
        cache.put(
            {{"kept", "2026-12-17T10:00:00+00:00", 1}, {"gone", "2026-12-17T11:00:00+00:00", 2}});
        cache.remove({2});
        QCOMPARE(mode_of(path), 0600);
        QCOMPARE(mode_of(path + QStringLiteral("-wal")), 0600);
    }
    HistoryCache again(path, ada);
    QVERIFY(again.usable());
    QCOMPARE(contents(again.records()), QStringList{"kept"});
    QVERIFY(set_aside_files(QDir(dir.path())).isEmpty());

    QVERIFY(HistoryCache::remove_file(path + QStringLiteral(".other")));
}

// A sealed row rests as its sealed form, byte for byte, beside plain rows, through every way rows
// are read, and after the file is opened again.
void HistoryCacheTest::keeps_sealed_rows_as_they_are() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("h.sqlite"));
    // Every byte value, the longest sealed form, and the stand-in of one that came unreadable.
    QByteArray every_byte;
    for (int b = 0; b < 256; ++b)
        every_byte.append(char(b));
    const QByteArray longest(vault::max_sealed_size, '\xa5');
    QList<HistoryRecord> rows = clips({1, 2, 3, 4});
    rows[0].sealed = every_byte;
    rows[1].sealed = longest;
    rows[3].sealed = HistoryRecord::unreadable_sealed();
    for (HistoryRecord& row : rows)
        if (row.is_sealed())
            row.content.clear();
    const QList<QByteArray> newest_first = {rows[3].sealed, {}, longest, every_byte};
    const auto sealed_of = [](const QList<HistoryRecord>& records) {
        QList<QByteArray> out;
        for (const HistoryRecord& record : records)
            out << record.sealed;
        return out;
    };
    {
        HistoryCache cache(path, ada);
        cache.put(rows);
        QCOMPARE(sealed_of(cache.records()), newest_first);
        QCOMPARE(cache.slice_after(std::nullopt, 10).sealed, newest_first);
        QCOMPARE(contents(cache.records()), (QStringList{"", "clip 3", "", ""}));
        QVERIFY(cache.newest()->sealed_unreadable());
        // Opened in place: the row becomes plain.
        cache.put({{"clip 1", rows[0].created_at, 1}});
    }
    HistoryCache again(path, ada);
    QVERIFY(again.usable());
    const QList<HistoryRecord> read = again.records();
    QCOMPARE(sealed_of(read), (QList<QByteArray>{rows[3].sealed, {}, longest, {}}));
    QCOMPARE(contents(read), (QStringList{"", "clip 3", "", "clip 1"}));
    const HistoryCache::Slice slice = again.slice_after(std::nullopt, 2);
    QCOMPARE(slice.sealed.size(), slice.ids.size());
}

// A copy written before rows could be sealed gets the column and keeps every row.
void HistoryCacheTest::a_copy_from_before_sealed_rows_keeps_its_rows() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("h.sqlite"));
    {
        // The tables as that version made them.
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "before");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QSqlQuery q(db);
        for (const QString& sql :
             {QStringLiteral("create table meta (key text primary key, value text not null)"),
              QStringLiteral("create table clips (id integer primary key, content text not "
                             "null, created_at text not null, stamp integer not null)"),
              QStringLiteral("create index clips_newest_first on clips (stamp desc, id desc)"),
              QStringLiteral("insert into meta values ('user_id', '%1'), ('version', '1')")
                  .arg(ada)}) {
            QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        }
        q.prepare(QStringLiteral("insert into clips values (?, ?, ?, ?)"));
        for (const HistoryRecord& row : clips({1, 2, 3})) {
            q.addBindValue(row.id);
            q.addBindValue(row.content);
            q.addBindValue(row.created_at);
            q.addBindValue(*HistoryCache::micros_since_epoch(row.created_at));
            QVERIFY2(q.exec(), qPrintable(q.lastError().text()));
        }
        db.close();
    }
    QSqlDatabase::removeDatabase("before");
    StdoutCapture out;
    {
        HistoryCache cache(path, ada);
        QVERIFY(cache.usable());
        const QList<HistoryRecord> read = cache.records();
        QCOMPARE(contents(read), (QStringList{"clip 3", "clip 2", "clip 1"}));
        QVERIFY(std::none_of(read.cbegin(), read.cend(),
                             [](const HistoryRecord& row) { return row.is_sealed(); }));
        HistoryRecord sealed = clips({4}).first();
        sealed.content.clear();
        sealed.sealed = QByteArray(60, '\x01');
        cache.put({sealed});
    }
    HistoryCache again(path, ada);
    QCOMPARE(again.count(), 4);
    QCOMPARE(again.newest()->sealed, QByteArray(60, '\x01'));
    QCOMPARE(out.text(), QString());
}

void HistoryCacheTest::micros_since_epoch_data() {
    QTest::addColumn<QString>("stamp");
    QTest::addColumn<qint64>("micros");         // -1: not a time
    const qint64 base = 1797501600LL * 1000000; // 2026-12-17T10:00:00Z
    QTest::newRow("backend's form") << "2026-12-17T10:00:00.123456+00:00" << base + 123456;
    QTest::newRow("trailing zeros left out") << "2026-12-17T10:00:00.12+00:00" << base + 120000;
    QTest::newRow("no fraction, Z") << "2026-12-17T10:00:00Z" << base;
    QTest::newRow("no zone is UTC") << "2026-12-17 10:00:00.5" << base + 500000;
    QTest::newRow("an offset") << "2026-12-17T11:30:00+01:30" << base;
    QTest::newRow("a negative offset") << "2026-12-17T05:00:00-0500" << base;
    QTest::newRow("nanoseconds cut to micro") << "2026-12-17T10:00:00.123456789Z" << base + 123456;
    QTest::newRow("not a date") << "2026-02-30T10:00:00Z" << qint64(-1);
    QTest::newRow("garbage") << "yesterday" << qint64(-1);
}

void HistoryCacheTest::micros_since_epoch() {
    QFETCH(QString, stamp);
    QFETCH(qint64, micros);
    QCOMPARE(HistoryCache::micros_since_epoch(stamp).value_or(-1), micros);
}

void HistoryCacheTest::unusable_files_are_set_aside_data() {
    QTest::addColumn<QByteArray>("content"); // the file's bytes; empty: a copy made by bob
    QTest::addColumn<QString>("why");
    QTest::newRow("not a database")
        << QByteArray("{\"not\": \"sqlite\"}\n").repeated(300) << "it could not be read";
    QTest::newRow("another user's copy") << QByteArray() << "it belongs to another user";
}

void HistoryCacheTest::unusable_files_are_set_aside() {
    QFETCH(QByteArray, content);
    QFETCH(QString, why);
    QTemporaryDir dir;
    const QString path = HistoryCache::path_for(dir.filePath(QStringLiteral("token.json")), ada);
    if (content.isEmpty()) {
        HistoryCache bobs(path, bob);
        bobs.put({{"bob's secret", "2026-12-17T10:00:00+00:00", 5}});
    } else {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(content);
    }

    StdoutCapture out;
    HistoryCache cache(path, ada);
    QVERIFY(cache.usable());
    QCOMPARE(cache.count(), 0);
    const QStringList aside = set_aside_files(QDir(dir.path()));
    QCOMPARE(aside.size(), 1);
    QCOMPARE(out.text().count(QLatin1Char('\n')), 1);
    QVERIFY2(out.text().contains(aside.first()) && out.text().contains(why),
             qPrintable(out.text()));
    // The new copy works, and is this user's when opened again. What was set aside stays for
    // diagnosis until the program's next start, whose copy opens.
    cache.put({{"ada's", "2026-12-17T10:00:00+00:00", 6}});
    {
        HistoryCache again(path, ada);
        QCOMPARE(contents(again.records()), QStringList{"ada's"});
        QCOMPARE(set_aside_files(QDir(dir.path())), aside);
    }
    // As if set aside at an earlier start.
    QVERIFY(QFile::rename(dir.filePath(aside.first()),
                          path + QStringLiteral(".damaged-20261217100000000")));
    HistoryCache next_start(path, ada);
    QVERIFY(next_start.usable());
    QVERIFY(set_aside_files(QDir(dir.path())).isEmpty());
}

void HistoryCacheTest::an_unwritable_place_leaves_it_unusable() {
    // A "directory" that is a file: no user, root included, can create anything in it.
    QTemporaryDir dir;
    const QString not_a_dir = dir.filePath(QStringLiteral("file"));
    QVERIFY(QFile(not_a_dir).open(QIODevice::WriteOnly));
    StdoutCapture out;
    HistoryCache cache(not_a_dir + QStringLiteral("/h.sqlite"), ada);
    QVERIFY(!cache.usable());
    cache.put({{"x", "2026-12-17T10:00:00+00:00", 1}});
    QVERIFY(cache.records().isEmpty());
    QVERIFY(!cache.newest());
    QCOMPARE(out.text().count(QLatin1Char('\n')), 1);
}

void HistoryCacheTest::a_copy_of_another_version_is_deleted() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("h.sqlite"));
    {
        HistoryCache old(path, ada);
        old.put({{"old secret", "2026-12-17T10:00:00+00:00", 5}});
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), "old");
        db.setDatabaseName(path);
        QVERIFY(db.open());
        QVERIFY(QSqlQuery(db).exec(QStringLiteral("update meta set value = '0' where key = "
                                                  "'version'")));
        db.close();
    }
    QSqlDatabase::removeDatabase("old");
    // Set aside in this run (its stamp is not before the program's start): kept for diagnosis.
    const QString aside = QStringLiteral("h.sqlite.damaged-29991231000000000");
    QVERIFY(QFile(dir.filePath(aside)).open(QIODevice::WriteOnly));
    StdoutCapture out;
    HistoryCache cache(path, ada);
    QVERIFY(cache.usable());
    QCOMPARE(cache.count(), 0);
    QCOMPARE(set_aside_files(QDir(dir.path())), QStringList{aside});
    QCOMPARE(out.text(),
             QStringLiteral("Local history copy deleted: it was written by another version\n"));
}

void HistoryCacheTest::only_a_file_of_this_user_is_opened_data() {
    QTest::addColumn<QString>("what");
    QTest::newRow("a link to a file") << "link";
    QTest::newRow("a link to nothing") << "dangling link";
    QTest::newRow("a link beside it") << "link as -wal";
    QTest::newRow("another user's file") << "foreign";
}

// Whoever could write beside the copy must not get the history written elsewhere, or read a
// history of theirs into this user's list.
void HistoryCacheTest::only_a_file_of_this_user_is_opened() {
    QFETCH(QString, what);
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("h.sqlite"));
    const QString target = dir.filePath(QStringLiteral("elsewhere"));
    const QByteArray target_bytes("not to be touched");
    const auto link = [](const QString& to, const QString& at) {
        return ::symlink(QFile::encodeName(to).constData(), QFile::encodeName(at).constData()) == 0;
    };
    if (what == QLatin1String("link")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(target_bytes) > 0);
        file.close();
        QVERIFY(link(target, path));
    } else if (what == QLatin1String("dangling link")) {
        QVERIFY(link(target, path));
    } else if (what == QLatin1String("link as -wal")) {
        { HistoryCache made(path, ada); }
        QVERIFY(link(target, path + QStringLiteral("-wal")));
    } else {
        if (::getuid() != 0)
            QSKIP("Only root can give a file to another user");
        { HistoryCache made(path, bob); }
        QVERIFY(::chown(QFile::encodeName(path).constData(), 65534, 65534) == 0);
    }
    StdoutCapture out;
    HistoryCache cache(path, ada);
    QVERIFY(!cache.usable());
    QCOMPARE(out.text().count(QLatin1Char('\n')), 1);
    QVERIFY2(out.text().startsWith(QStringLiteral("Local history copy refused: ") + path),
             qPrintable(out.text()));
    // Left as it was: not followed, not set aside, nothing made at the other end.
    QVERIFY(set_aside_files(QDir(dir.path())).isEmpty());
    if (what == QLatin1String("link")) {
        QFile file(target);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), target_bytes);
    } else if (what != QLatin1String("foreign")) {
        QVERIFY(!QFileInfo::exists(target));
    }
}

void HistoryCacheTest::remove_file_takes_every_file_of_the_copy() {
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral(".h.sqlite"));
    const QString target = dir.filePath(QStringLiteral("target"));
    const QStringList others{QStringLiteral(".h.sqlit"), QStringLiteral("h.sqlite"),
                             QStringLiteral("target")};
    for (const QString& name : others)
        QVERIFY(QFile(dir.filePath(name)).open(QIODevice::WriteOnly));
    for (const QString& suffix :
         {QString(), QStringLiteral("-wal"), QStringLiteral("-shm"), QStringLiteral("-journal"),
          QStringLiteral(".damaged-20261217100000000")})
        QVERIFY(QFile(path + suffix).open(QIODevice::WriteOnly));
    QVERIFY(::symlink(QFile::encodeName(target).constData(),
                      QFile::encodeName(path + QStringLiteral(".damaged-link")).constData()) == 0);
    QVERIFY(HistoryCache::remove_file(path));
    QDir left(dir.path());
    left.setFilter(QDir::Files | QDir::Hidden | QDir::System);
    left.setSorting(QDir::Name);
    QCOMPARE(left.entryList(), (QStringList{".h.sqlit", "h.sqlite", "target"}));
}

void HistoryCacheTest::path_for_keeps_the_user_id_out_of_the_path() {
    const QString token = QStringLiteral("/home/ada/.vantrel_auth_token.json");
    QCOMPARE(HistoryCache::path_for(token, ada),
             QStringLiteral("/home/ada/.vantrel_history_%1.sqlite").arg(ada));
    for (const QString& hostile : {QStringLiteral("../../etc/x"), QStringLiteral("a/b"),
                                   QStringLiteral(""), QStringLiteral("x").repeated(65)}) {
        const QString path = HistoryCache::path_for(token, hostile);
        QCOMPARE(QFileInfo(path).path(), QStringLiteral("/home/ada"));
        QVERIFY(QFileInfo(path).fileName().contains(
            QRegularExpression("^\\.vantrel_history_[0-9a-f]{64}\\.sqlite$")));
    }
}

void HistoryCacheTest::refresh_reads_only_what_changed_data() {
    QTest::addColumn<QList<qint64>>("local");   // the copy's ids, newest first
    QTest::addColumn<QList<qint64>>("backend"); // the backend's
    QTest::addColumn<bool>("replaced");
    QTest::addColumn<QList<qint64>>("added");
    QTest::addColumn<QList<qint64>>("removed");
    QTest::addColumn<bool>("ids_read");

    using L = QList<qint64>;
    QTest::newRow("no copy yet") << L{} << L{3, 2, 1} << true << L{} << L{} << false;
    QTest::newRow("current") << L{3, 2, 1} << L{3, 2, 1} << false << L{} << L{} << false;
    QTest::newRow("rows added elsewhere")
        << L{3, 2, 1} << L{5, 4, 3, 2, 1} << false << L{5, 4} << L{} << false;
    QTest::newRow("rows deleted elsewhere")
        << L{4, 3, 2, 1} << L{4, 2} << false << L{} << L{3, 1} << true;
    QTest::newRow("added and deleted, same count")
        << L{3, 2, 1} << L{4, 3, 1} << false << L{4} << L{2} << true;
    QTest::newRow("a wipe elsewhere") << L{3, 2, 1} << L{} << false << L{} << L{3, 2, 1} << true;
    QTest::newRow("a half-written copy") << L{9, 1} << L{9, 5, 1} << true << L{} << L{} << true;
    L many;
    for (qint64 id = 1102; id >= 1; --id)
        many << id;
    QTest::newRow("more new rows than one select takes")
        << L{2, 1} << many << true << L{} << L{} << false;
}

void HistoryCacheTest::refresh_reads_only_what_changed() {
    QFETCH(QList<qint64>, local);
    QFETCH(QList<qint64>, backend);
    QFETCH(bool, replaced);
    QFETCH(QList<qint64>, added);
    QFETCH(QList<qint64>, removed);
    QFETCH(bool, ids_read);

    QTemporaryDir dir;
    HistoryCache cache(dir.filePath(QStringLiteral("h.sqlite")), ada);
    cache.put(clips(local));
    FakeCloudClient client;
    client.history = clips(backend);

    // As the session does it: read on the worker thread, the copy untouched meanwhile; then
    // brought up to date where the answer comes back.
    const HistoryChanges changes = read_changes(client, cache.newest(), cache.ids());
    QCOMPARE(ids_of(cache.records()), local);
    apply_changes(cache, changes);
    QCOMPARE(changes.replaced, replaced);
    if (replaced)
        QCOMPARE(ids_of(changes.all), backend);
    QCOMPARE(ids_of(changes.added), added);
    QList<qint64> removed_here = changes.removed;
    std::sort(removed_here.begin(), removed_here.end(), std::greater<>());
    QCOMPARE(removed_here, removed);
    QCOMPARE(client.calls.contains(QStringLiteral("select_history_ids")), ids_read);
    // Whatever the way, the copy ends as the backend's history, and is read from it in full
    // only when it had to be.
    QCOMPARE(ids_of(cache.records()), backend);
    QCOMPARE(client.calls.contains(QStringLiteral("select_history")), replaced);
}

void HistoryCacheTest::a_failed_refresh_keeps_the_copy() {
    QTemporaryDir dir;
    HistoryCache cache(dir.filePath(QStringLiteral("h.sqlite")), ada);
    cache.put(clips({2, 1}));
    FakeCloudClient client;
    client.history = clips({3, 2, 1});
    client.fail_on[QStringLiteral("select_history_since")] = QStringLiteral("no network");
    client.fail_kind[QStringLiteral("select_history_since")] = CloudFailure::Network;
    QVERIFY_THROWS_EXCEPTION(CloudError, refresh_local_copy(client, cache));
    QCOMPARE(ids_of(cache.records()), (QList<qint64>{2, 1}));
    // The next run goes on from there.
    client.fail_on.clear();
    QCOMPARE(ids_of(refresh_local_copy(client, cache).added), QList<qint64>{3});
    QCOMPARE(ids_of(cache.records()), (QList<qint64>{3, 2, 1}));
}

QTEST_GUILESS_MAIN(HistoryCacheTest)
#include "test_history_cache.moc"
