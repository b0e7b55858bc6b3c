#pragma once

#include <QtGlobal>
#include <cstdio>
#include <fcntl.h>
#include <unistd.h>
#include <utility>

// The calling thread's time on a CPU and waiting for one so far, in ns, from the scheduler's
// statistics (/proc/thread-self/schedstat): one read of a file kept open. {0, 0} where the
// kernel does not tell. Made on the thread it measures.
class ThreadTimes {
public:
    ThreadTimes() : fd(::open("/proc/thread-self/schedstat", O_RDONLY | O_CLOEXEC)) {}
    ~ThreadTimes() {
        if (fd >= 0)
            ::close(fd);
    }
    ThreadTimes(const ThreadTimes&) = delete;
    ThreadTimes& operator=(const ThreadTimes&) = delete;
    std::pair<qint64, qint64> read() const {
        char text[128] = {};
        if (fd < 0 || ::pread(fd, text, sizeof text - 1, 0) <= 0)
            return {0, 0};
        long long on_cpu = 0, runnable = 0;
        if (std::sscanf(text, "%lld %lld", &on_cpu, &runnable) != 2)
            return {0, 0};
        return {on_cpu, runnable};
    }

private:
    int fd;
};
