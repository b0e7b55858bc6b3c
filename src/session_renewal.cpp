#include "session_renewal.h"

#include <QDateTime>
#include <algorithm>
#include <limits>

#include "cloud_backend.h"

SessionRenewal::SessionRenewal(QObject* parent) : SessionRenewal(Options{}, parent) {}

SessionRenewal::SessionRenewal(Options options, QObject* parent)
    : QObject(parent), options(options) {
    timer.setSingleShot(true);
    // The delays run to an hour: a coarse timer is late by at most a few percent, well inside
    // the margin, and wakes the machine less.
    timer.setTimerType(Qt::CoarseTimer);
    connect(&timer, &QTimer::timeout, this, [this] {
        last_due = this->options.clock();
        emit due();
    });
}

void SessionRenewal::schedule(const QString& access_token) {
    const std::optional<qint64> at = token_renewal_due(access_token, options.margin);
    if (!at) {
        timer.stop();
        return;
    }
    const qint64 now = options.clock();
    qint64 seconds = *at - now;
    // However short the token's life, renewals do not follow one another in a loop.
    if (last_due && now >= *last_due)
        seconds = std::max(seconds, *last_due + qint64(min_renewal_interval.count()) - now);
    // A token near its end is renewed at once; QTimer's interval is an int of milliseconds.
    const qint64 delay_ms = std::clamp<qint64>(seconds * 1000, 0, std::numeric_limits<int>::max());
    timer.start(std::chrono::milliseconds(delay_ms));
}

void SessionRenewal::retry() {
    timer.start(options.retry_delay);
}

void SessionRenewal::stop() {
    timer.stop();
}
