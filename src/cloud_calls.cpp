#include "cloud_calls.h"

CloudCalls::CloudCalls(QObject* parent)
    : QObject(parent), thread(new QThread(this)), worker(new QObject),
      relay(std::make_shared<Relay>()) {
    relay->target = this;
    thread->setObjectName(QStringLiteral("cloud calls"));
    worker->moveToThread(thread);
    thread->start();
}

CloudCalls::~CloudCalls() {
    {
        const std::lock_guard<std::mutex> lock(relay->mutex);
        relay->target = nullptr;
        if (relay->running)
            relay->running->cancel_calls();
    }
    thread->quit();
    // A cancelled call ends within about a second (curl looks at the flag that often).
    thread->wait();
    // Jobs that never ran go with the worker's queue, and the clients they hold with them.
    delete worker;
}

void CloudCalls::set_client(std::unique_ptr<CloudClient> new_client) {
    client = std::move(new_client);
    // A sign-in after a log-out whose restart did not happen.
    if (stopped) {
        thread->wait();
        thread->start();
        stopped = false;
    }
}

void CloudCalls::post(std::function<void()> job) {
    QMetaObject::invokeMethod(worker, std::move(job), Qt::QueuedConnection);
}

void CloudCalls::cancel_current() {
    const std::lock_guard<std::mutex> lock(relay->mutex);
    if (relay->running)
        relay->running->cancel_calls();
}

void CloudCalls::shut_down(std::chrono::milliseconds deadline) {
    if (stopped)
        return;
    stopped = true;
    cancel_current();
    thread->quit();
    thread->wait(QDeadlineTimer(deadline));
}
