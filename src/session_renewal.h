#pragma once

#include <QObject>
#include <QString>
#include <QTimer>
#include <chrono>
#include <optional>

#include "cloud_backend.h"

// Keeps a session's access token fresh while nothing else uses it. The REST calls renew a token
// only on their way out; a program that only listens (live sync) would otherwise hold an expired
// token after an idle hour, and the Realtime service would close its channel.
//
// schedule() arms one timer for when the token is due (token_renewal_due: `margin` before its
// expiry, or half its life for a short-lived one), never sooner than min_renewal_interval after
// the last due(); `due()` then asks the owner to renew, and the owner schedules the token it got,
// or retry() after a renewal that may pass.
class SessionRenewal : public QObject {
    Q_OBJECT
public:
    struct Options {
        std::chrono::seconds margin{std::chrono::seconds(60)};
        std::chrono::seconds retry_delay{std::chrono::seconds(30)};
        Clock clock = system_clock();
    };

    explicit SessionRenewal(QObject* parent = nullptr);
    SessionRenewal(Options options, QObject* parent = nullptr);

    // Arms the timer for this token's expiry; a token that states none disarms it.
    void schedule(const QString& access_token);
    // After a renewal that failed for now (no answer, 5xx, 429).
    void retry();
    void stop();
    bool is_armed() const { return timer.isActive(); }

signals:
    void due();

private:
    Options options;
    QTimer timer;
    std::optional<qint64> last_due; // by options.clock
};
