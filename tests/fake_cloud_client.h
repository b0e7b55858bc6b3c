#pragma once

#include <QDateTime>
#include <QDeadlineTimer>
#include <QHash>
#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <QThread>
#include <atomic>
#include <functional>
#include <optional>

#include "cloud_backend.h"

// A scripted cloud client: each operation logs its call, runs the optional hook and then either
// throws the scripted failure or returns the scripted answer. A session runs it on its worker
// thread: hooks run there, and the test reads what it logged once the session has the answer.
class FakeCloudClient : public CloudClient {
public:
    QStringList calls;
    std::function<void(const QString& call)> on_call;
    std::optional<QString> fail_with;      // a description: every operation fails with it
    QMap<QString, QString> fail_on;        // operation name → a description it fails with
    QMap<QString, CloudFailure> fail_kind; // operation name → the kind of its failure (Other)

    std::optional<CloudUser> user =
        CloudUser{QStringLiteral("user-1"), QStringLiteral("ada@example.com")};
    QList<HistoryRecord> history;
    // The rows an insert answers, when scripted: the i-th row of the array for the i-th clip
    // (its id and created_at; an empty array answers none). Unscripted, every clip is stored.
    std::optional<QJsonArray> inserted_rows;

    std::optional<CloudUser> get_user(const QString& token) override {
        enter(QStringLiteral("get_user ") + token);
        return user;
    }
    void authorize_requests(const QString& token) override {
        enter(QStringLiteral("authorize_requests ") + token);
    }
    QList<HistoryRecord> select_history() override {
        enter(QStringLiteral("select_history"));
        return history;
    }
    std::optional<QList<HistoryRecord>> select_history_since(const QDateTime& since,
                                                             int limit) override {
        enter(QStringLiteral("select_history_since"));
        QList<HistoryRecord> newer;
        for (const HistoryRecord& record : history)
            if (QDateTime::fromString(record.created_at, Qt::ISODateWithMs) >= since)
                newer.append(record);
        if (newer.size() > limit)
            return std::nullopt;
        return newer;
    }
    qint64 count_history() override {
        enter(QStringLiteral("count_history"));
        return history.size();
    }
    QList<qint64> select_history_ids() override {
        enter(QStringLiteral("select_history_ids"));
        QList<qint64> ids;
        for (const HistoryRecord& record : history)
            ids.append(record.id);
        return ids;
    }
    // Stored rows get ids 1, 2, 3, ... in the order stored, across calls; a clip whose client id
    // was stored already gets its earlier row again and is not stored twice.
    QList<HistoryRecord> insert_clip(const QString& user_id, const QString& content) override {
        enter(QStringLiteral("insert_clip %1 %2").arg(user_id, content));
        return store({NewClip{content, {}}});
    }
    // Logged as "insert_clips <user> <n>"; the clips of each call are kept in batches.
    QList<QStringList> batches;
    QHash<QString, HistoryRecord> stored_by_client;
    qint64 next_id = 1;
    QList<HistoryRecord> insert_clips(const QString& user_id,
                                      const QList<NewClip>& clips) override {
        QStringList contents;
        for (const NewClip& clip : clips)
            contents.append(clip.content);
        batches.append(contents);
        enter(QStringLiteral("insert_clips %1 %2").arg(user_id).arg(clips.size()));
        return store(clips);
    }
    void delete_user_rows(const QString& user_id) override {
        enter(QStringLiteral("delete_user_rows ") + user_id);
    }
    void delete_clip(qint64 id) override { enter(QStringLiteral("delete_clip %1").arg(id)); }
    void remove_account() override { enter(QStringLiteral("remove_account")); }
    void sign_out() override { enter(QStringLiteral("sign_out")); }
    // What the check of the client's project finds: a ready project unless scripted.
    ProjectCheck project_check;
    ProjectCheck check_project() override {
        enter(QStringLiteral("check_project"));
        return project_check;
    }

    // Renewal: each one gives the pair "access-<n>", "refresh-<n>" and tells the window.
    QString refresh_token;
    SessionRenewed on_renewed;
    int renewals = 0;
    // The n-th renewal's access token, if not "access-<n>".
    std::function<QString(int)> renewed_access_token;
    void set_refresh_token(const QString& token, SessionRenewed renewed) override {
        calls.append(QStringLiteral("set_refresh_token ") + token);
        refresh_token = token;
        on_renewed = std::move(renewed);
    }
    SessionTokens renew_session() override {
        enter(QStringLiteral("renew_session ") + refresh_token);
        ++renewals;
        const SessionTokens tokens{renewed_access_token ? renewed_access_token(renewals)
                                                        : QStringLiteral("access-%1").arg(renewals),
                                   QStringLiteral("refresh-%1").arg(renewals)};
        refresh_token = tokens.refresh_token;
        if (on_renewed)
            on_renewed(tokens);
        return tokens;
    }

    // Cancelling, as the real client does it: a hook that waits (wait_until_cancelled) gives up.
    std::atomic<bool> cancelled{false};
    void cancel_calls() override { cancelled = true; }
    void clear_cancel() override { cancelled = false; }
    // For hooks that play a stalled backend: waits until the call is cancelled (then fails as
    // the real client does) or the time is up.
    void wait_until_cancelled(int max_ms) {
        QDeadlineTimer deadline(max_ms);
        while (!cancelled && !deadline.hasExpired())
            QThread::msleep(2);
        if (cancelled)
            throw CloudError(QStringLiteral("The request was cancelled."), CloudFailure::Network);
    }

private:
    QList<HistoryRecord> store(const QList<NewClip>& clips) {
        QList<HistoryRecord> rows;
        for (qsizetype i = 0; i < clips.size(); ++i) {
            const NewClip& clip = clips[i];
            if (inserted_rows) {
                if (i >= inserted_rows->size())
                    break;
                const QJsonObject scripted = inserted_rows->at(i).toObject();
                rows.append({clip.content, scripted.value(QStringLiteral("created_at")).toString(),
                             scripted.value(QStringLiteral("id")).toInteger(), clip.client_id});
                continue;
            }
            if (!clip.client_id.isEmpty() && stored_by_client.contains(clip.client_id)) {
                rows.append(stored_by_client.value(clip.client_id));
                continue;
            }
            const HistoryRecord row{clip.content,
                                    QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs),
                                    next_id++, clip.client_id};
            if (!clip.client_id.isEmpty())
                stored_by_client.insert(clip.client_id, row);
            rows.append(row);
        }
        return rows;
    }

    // A description naming a failed look-up of the host fails as the real client's does.
    static CloudFailure default_kind(const QString& description) {
        return description.contains(QLatin1String("[Errno -2]")) ? CloudFailure::UnknownHost
                                                                 : CloudFailure::Other;
    }

    void enter(const QString& call) {
        calls.append(call);
        if (on_call)
            on_call(call);
        const QString name = call.section(QLatin1Char(' '), 0, 0);
        if (fail_with)
            throw CloudError(*fail_with, fail_kind.value(name, default_kind(*fail_with)));
        const auto failure = fail_on.constFind(name);
        if (failure != fail_on.constEnd())
            throw CloudError(*failure, fail_kind.value(name, default_kind(*failure)));
    }
};
