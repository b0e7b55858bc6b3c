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
    std::optional<QString> fail_with; // a description: every operation fails with it
    QMap<QString, QString> fail_on;   // operation name → a description it fails with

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
    QJsonArray insert_clip(const QString& user_id, const QString& content) override {
        enter(QStringLiteral("insert_clip %1 %2").arg(user_id, content));
        return inserted_rows;
    }
    void delete_user_rows(const QString& user_id) override {
        enter(QStringLiteral("delete_user_rows ") + user_id);
    }
    void remove_account() override { enter(QStringLiteral("remove_account")); }
    void sign_out() override { enter(QStringLiteral("sign_out")); }

private:
    void enter(const QString& call) {
        calls.append(call);
        if (on_call)
            on_call(call);
        if (fail_with)
            throw CloudError(*fail_with);
        const auto failure = fail_on.constFind(call.section(QLatin1Char(' '), 0, 0));
        if (failure != fail_on.constEnd())
            throw CloudError(*failure);
    }
};
