// Run by test_restart: restarts itself once and reports, one item a line, what each run had.
//   run <1|2>, pid <n>, arg <hex of the raw bytes>, request <n> (the one-shot option the first
//   run took out, as SingleInstance::Request), qt-arg <hex of UTF-8> (what Qt left),
//   inherit <fd> (descriptors the first run opens without close-on-exec), fd <n> <target> (the
//   second run's open descriptors), error <text> (the restart failed).
// With RESTART_PROBE_HUGE_ARGUMENT set, the first run remembers an argument too long for exec.
// With RESTART_PROBE_LOCK=<path>, both runs take the program's single-instance lock at that path
// and report "lock <outcome>" (the second after listing its descriptors); the second run then
// holds it until its standard input closes.
#include <QApplication>

#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

#include "launch_request.h"
#include "restart.h"
#include "single_instance.h"

namespace {

void print_arguments(int argc, char** argv) {
    for (int i = 0; i < argc; ++i)
        std::printf("arg %s\n", QByteArray(argv[i]).toHex().constData());
}

const char* outcome_name(SingleInstance::Outcome outcome) {
    switch (outcome) {
    case SingleInstance::Outcome::Acquired:
        return "acquired";
    case SingleInstance::Outcome::HeldByOther:
        return "held-by-other";
    default:
        return "failed";
    }
}

int second_run(int argc, char** argv) {
    std::printf("run 2\npid %d\n", int(getpid()));
    print_arguments(argc, argv);
    DIR* dir = opendir("/proc/self/fd");
    if (!dir)
        return 2;
    while (const dirent* entry = readdir(dir)) {
        if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dirfd(dir))
            continue;
        char target[4096] = {};
        const std::string link = std::string("/proc/self/fd/") + entry->d_name;
        if (readlink(link.c_str(), target, sizeof target - 1) < 0)
            target[0] = '\0';
        std::printf("fd %s %s\n", entry->d_name, target);
    }
    closedir(dir);
    if (const char* lock_path = std::getenv("RESTART_PROBE_LOCK")) {
        SingleInstance instance(QString::fromLocal8Bit(lock_path));
        std::printf("lock %s\n", outcome_name(instance.acquire()));
        std::fflush(stdout);
        while (std::getchar() != EOF) {
        }
    }
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    if (std::getenv("RESTART_PROBE_RUN"))
        return second_run(argc, argv);

    std::printf("run 1\npid %d\n", int(getpid()));
    print_arguments(argc, argv);
    // As the program starts: its one-shot options out first, then the copy for the restart.
    const LaunchOptions launch = take_launch_options(argc, argv);
    std::printf("request %d\n", int(launch.request));
    std::printf("hidden %d\n", int(launch.hidden));
    if (std::getenv("RESTART_PROBE_HUGE_ARGUMENT")) {
        std::vector<char*> arguments(argv, argv + argc);
        std::string huge(8 << 20, 'x'); // far above the kernel's limit for one argument
        arguments.push_back(huge.data());
        remember_arguments(int(arguments.size()), arguments.data());
    } else {
        remember_arguments(argc, argv);
    }

    QApplication app(argc, argv);
    SingleInstance instance(QString::fromLocal8Bit(qgetenv("RESTART_PROBE_LOCK")));
    if (qEnvironmentVariableIsSet("RESTART_PROBE_LOCK")) {
        std::printf("lock %s\n", outcome_name(instance.acquire()));
        instance.listen_for_requests();
    }
    for (const QString& argument : QCoreApplication::arguments())
        std::printf("qt-arg %s\n", argument.toUtf8().toHex().constData());

    // Descriptors a plain fork and exec would pass on: a listening socket and a pipe.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (listener < 0 ||
        bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        listen(listener, 1) != 0)
        return 2;
    int fds[2];
    if (pipe(fds) != 0)
        return 2;
    std::printf("inherit %d\ninherit %d\ninherit %d\n", listener, fds[0], fds[1]);

    setenv("RESTART_PROBE_RUN", "2", 1);
    std::fflush(stdout); // exec drops whatever is still buffered
    try {
        restart_program();
        std::printf("error returned without restarting\n");
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
    }
    return 0;
}
