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
    connect(&timer, &QTimer::timeout, this, &SessionRenewal::due);
}

void SessionRenewal::schedule(const QString& access_token) {
    const std::optional<qint64> expiry = token_expiry(access_token);
    if (!expiry) {
        timer.stop();
        return;
    }
    const qint64 seconds = *expiry - qint64(options.margin.count()) - options.clock();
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
