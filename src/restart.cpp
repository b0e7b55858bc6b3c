#include "restart.h"

#include <stdexcept>
#include <string>
#include <vector>

#if defined(Q_OS_WIN)
#include <QCoreApplication>
#include <QProcess>
#else
#include <cerrno>
#include <climits>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>
#if defined(Q_OS_LINUX)
#include <sys/syscall.h>
#endif
#if defined(Q_OS_MACOS)
#include <mach-o/dyld.h>
#endif
#endif

namespace {

// Plain std::string copies: remember_arguments runs before any Qt object exists, and QApplication
// later reorders argv to drop the options it handles.
std::vector<std::string>& remembered() {
    static std::vector<std::string> arguments;
    return arguments;
}

ProcessReplacer& replacer() {
    static ProcessReplacer r;
    return r;
}

#if !defined(Q_OS_WIN)
void set_cloexec(int fd) {
    const int flags = fcntl(fd, F_GETFD);
    if (flags != -1 && !(flags & FD_CLOEXEC))
        fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

// Every descriptor above standard error gets close-on-exec, so that the new run inherits none.
void mark_descriptors_cloexec() {
#if defined(Q_OS_LINUX)
#ifndef SYS_close_range
#define SYS_close_range 436
#endif
#ifndef CLOSE_RANGE_CLOEXEC
#define CLOSE_RANGE_CLOEXEC (1U << 2)
#endif
    // Called through syscall: older C libraries lack the wrapper, older kernels the call.
    if (syscall(SYS_close_range, 3U, ~0U, CLOSE_RANGE_CLOEXEC) == 0)
        return;
    if (DIR* dir = opendir("/proc/self/fd")) {
        const int own = dirfd(dir);
        while (const dirent* entry = readdir(dir)) {
            char* end = nullptr;
            const long fd = std::strtol(entry->d_name, &end, 10);
            if (end != entry->d_name && *end == '\0' && fd > 2 && fd != own)
                set_cloexec(int(fd));
        }
        closedir(dir);
        return;
    }
#endif
    rlimit limit{};
    const rlim_t top = getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY
                           ? limit.rlim_cur
                           : rlim_t(sysconf(_SC_OPEN_MAX) > 0 ? sysconf(_SC_OPEN_MAX) : 1024);
    for (rlim_t fd = 3; fd < top && fd <= rlim_t(INT_MAX); ++fd)
        set_cloexec(int(fd));
}

std::string own_executable() {
#if defined(Q_OS_MACOS)
    uint32_t size = 0;
    _NSGetExecutablePath(nullptr, &size);
    std::string path(size, '\0');
    if (_NSGetExecutablePath(path.data(), &size) != 0)
        throw std::runtime_error("Could not find the program's executable");
    path.resize(std::strlen(path.c_str()));
    return path;
#else
    // The running image itself, even when its file has been replaced or renamed since the start.
    return "/proc/self/exe";
#endif
}
#endif

} // namespace

void remember_arguments(int argc, char** argv) {
    auto& arguments = remembered();
    arguments.clear();
    for (int i = 0; i < argc && argv[i]; ++i)
        arguments.emplace_back(argv[i]);
}

QStringList original_arguments() {
    QStringList list;
    for (const std::string& argument : remembered())
        list << QString::fromLocal8Bit(argument.data(), qsizetype(argument.size()));
    return list;
}

void set_process_replacer(ProcessReplacer r) {
    replacer() = std::move(r);
}

void restart_program() {
    if (replacer()) {
        replacer()(original_arguments());
        return;
    }
    if (remembered().empty())
        throw std::runtime_error("The command line was not remembered");
#if defined(Q_OS_WIN)
    const QString program = QCoreApplication::applicationFilePath();
    if (!QProcess::startDetached(program, original_arguments().mid(1)))
        throw std::runtime_error("Could not start " + program.toStdString());
#else
    const std::string executable = own_executable();
    std::vector<char*> argv;
    for (std::string& argument : remembered())
        argv.push_back(argument.data());
    argv.push_back(nullptr);
    mark_descriptors_cloexec();
    execv(executable.c_str(), argv.data());
    throw std::runtime_error(std::strerror(errno));
#endif
}
