#pragma once

#include <QObject>
#include <QPointer>
#include <QThread>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>
#include <variant>

#include "cloud_backend.h"

// What a call of the cloud client gave: its value, or the failure it met.
template <typename T> struct CallOutcome {
    std::optional<T> value;
    std::optional<CloudError> error;
    bool ok() const { return !error.has_value(); }
};
using Done = std::monostate;

// Runs the cloud client's blocking calls on one worker thread of its own, one at a time and in the
// order they were asked for, and hands each outcome back on this object's thread. Nothing that
// waits for the network runs on the caller's thread: a stalled backend delays the answers, never
// the window.
//
// A thread with queued calls is simpler than libcurl's multi interface on the event loop: the
// client stays a plain blocking object that tests can script, and the order of the calls (the
// order of copying, for clips) is the queue's.
class CloudCalls : public QObject {
    Q_OBJECT
public:
    explicit CloudCalls(QObject* parent = nullptr);
    // Cancels the call under way and waits for the thread to end.
    ~CloudCalls() override;

    // The client for the calls asked from now on; calls already asked keep theirs. It is used
    // and destroyed on the worker thread only.
    void set_client(std::unique_ptr<CloudClient> client);
    void drop_client() { client.reset(); }
    bool has_client() const { return client != nullptr; }

    // Runs work(client) on the worker thread; then done(outcome) here, unless this object is
    // gone by then. Without a client, done gets a failure at once (from the event loop).
    template <typename Work, typename Then> void call(Work work, Then then);

    // For code on the worker thread (inside a call): queues f to run on this object's thread,
    // unless this object is gone by then.
    std::function<void(std::function<void()>)> way_back() const {
        return [relay = relay](std::function<void()> f) {
            relay->send_back(std::move(f));
        };
    }
    // Calls asked for whose outcome has not been handed back yet.
    int in_flight() const { return pending; }
    // The call under way fails soon as cancelled; calls asked for later run as usual.
    void cancel_current();
    // Ends the worker thread: cancels the call under way and waits up to `deadline` for it.
    // Outcomes not handed back by then are dropped. Calls asked for later fail at once.
    void shut_down(std::chrono::milliseconds deadline);

private:
    // What a job on the worker thread reaches of this object: the outcome's way back, which ends
    // when this object goes, and the client whose call runs now, to cancel it.
    struct Relay {
        std::mutex mutex;
        CloudCalls* target = nullptr;
        CloudClient* running = nullptr;
        // Queues f on the target's thread; nothing once the target is gone.
        template <typename F> void send_back(F f) {
            const std::lock_guard<std::mutex> lock(mutex);
            if (target)
                QMetaObject::invokeMethod(target, std::move(f), Qt::QueuedConnection);
        }
    };

    void post(std::function<void()> job);

    QThread* thread;
    QObject* worker; // lives on the thread: the context of every job
    std::shared_ptr<CloudClient> client;
    std::shared_ptr<Relay> relay;
    int pending = 0;
    bool stopped = false;
};

template <typename Work, typename Then> void CloudCalls::call(Work work, Then then) {
    using Result = std::invoke_result_t<Work, CloudClient&>;
    using Value = std::conditional_t<std::is_void_v<Result>, Done, Result>;
    auto deliver = [self = QPointer<CloudCalls>(this), then](CallOutcome<Value> outcome) mutable {
        if (!self)
            return;
        --self->pending;
        then(std::move(outcome));
    };
    ++pending;
    if (!client || stopped) {
        CallOutcome<Value> outcome;
        outcome.error = CloudError(QStringLiteral("Not signed in: there is no cloud session"));
        QMetaObject::invokeMethod(
            this, [deliver, outcome]() mutable { deliver(std::move(outcome)); },
            Qt::QueuedConnection);
        return;
    }
    post([used = client, relay = relay, work = std::move(work), deliver]() mutable {
        CallOutcome<Value> outcome;
        {
            const std::lock_guard<std::mutex> lock(relay->mutex);
            relay->running = used.get();
            used->clear_cancel();
        }
        try {
            if constexpr (std::is_void_v<Result>) {
                work(*used);
                outcome.value = Done{};
            } else {
                outcome.value = work(*used);
            }
        } catch (const CloudError& error) {
            outcome.error = error;
        } catch (const std::exception& error) {
            outcome.error = CloudError(QString::fromUtf8(error.what()));
        }
        {
            const std::lock_guard<std::mutex> lock(relay->mutex);
            relay->running = nullptr;
        }
        relay->send_back(
            [deliver, outcome = std::move(outcome)]() mutable { deliver(std::move(outcome)); });
    });
}
