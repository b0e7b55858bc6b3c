#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QMap>
#include <QStringList>
#include <functional>
#include <optional>

#include "cloud_backend.h"

// A scripted cloud client: each operation logs its call, runs the optional hook and then either
// throws the scripted failure or returns the scripted answer.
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
    QJsonArray inserted_rows = QJsonArray{QJsonObject{{QStringLiteral("id"), 1}}};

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
    QJsonArray insert_clip(const QString& user_id, const QString& content) override {
        enter(QStringLiteral("insert_clip %1 %2").arg(user_id, content));
        return inserted_rows;
    }
    // Logged as "insert_clips <user> <n>"; the clips of each call are kept in batches.
    QList<QStringList> batches;
    QJsonArray insert_clips(const QString& user_id, const QStringList& contents) override {
        batches.append(contents);
        enter(QStringLiteral("insert_clips %1 %2").arg(user_id).arg(contents.size()));
        QJsonArray rows;
        if (!inserted_rows.isEmpty())
            for (qsizetype i = 0; i < contents.size(); ++i)
                rows.append(QJsonObject{{QStringLiteral("id"), int(i + 1)}});
        return rows;
    }
    void delete_user_rows(const QString& user_id) override {
        enter(QStringLiteral("delete_user_rows ") + user_id);
    }
    void delete_clip(qint64 id) override { enter(QStringLiteral("delete_clip %1").arg(id)); }
    void remove_account() override { enter(QStringLiteral("remove_account")); }
    void sign_out() override { enter(QStringLiteral("sign_out")); }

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

private:
    void enter(const QString& call) {
        calls.append(call);
        if (on_call)
            on_call(call);
        const QString name = call.section(QLatin1Char(' '), 0, 0);
        if (fail_with)
            throw CloudError(*fail_with, fail_kind.value(name, CloudFailure::Other));
        const auto failure = fail_on.constFind(name);
        if (failure != fail_on.constEnd())
            throw CloudError(*failure, fail_kind.value(name, CloudFailure::Other));
    }
};
