#pragma once

#include <QJsonArray>
#include <QList>
#include <QString>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>

// The backend operations the program uses. Every operation blocks the calling thread until the
// backend answers and throws CloudError on failure; what() is a description a user can act on.
// A failed host-name look-up is described with a text containing "[Errno -2]".

class CloudError : public std::runtime_error {
public:
    explicit CloudError(const QString& description)
        : std::runtime_error(description.toStdString()) {}
    QString description() const { return QString::fromStdString(what()); }
};

struct CloudUser {
    QString id;
    QString email;
};

struct HistoryRecord {
    QString content;
    QString created_at;
};

class CloudClient {
public:
    virtual ~CloudClient() = default;

    // The token's user, or nullopt when the backend names no user.
    virtual std::optional<CloudUser> get_user(const QString& access_token) = 0;
    // Every later database operation of this client acts as the token's user.
    virtual void authorize_requests(const QString& access_token) = 0;
    // The signed-in user's history, newest first.
    virtual QList<HistoryRecord> select_history() = 0;
    // The stored rows; a non-empty array means the clip was stored.
    virtual QJsonArray insert_clip(const QString& user_id, const QString& content) = 0;
    virtual void delete_user_rows(const QString& user_id) = 0;
    virtual void remove_account() = 0;
    virtual void sign_out() = 0;
};

// Make client. Absent settings are passed as nullopt; the client then fails its first operation.
using CloudClientFactory = std::function<std::unique_ptr<CloudClient>(
    const std::optional<QString>& url, const std::optional<QString>& anon_key)>;

std::unique_ptr<CloudClient> make_client(const std::optional<QString>& url,
                                         const std::optional<QString>& anon_key);

// Test seam: replaces the factory behind make_client; an empty function restores the real one.
void set_cloud_client_factory(CloudClientFactory factory);
