#include "launch_request.h"

#include <cstring>

bool take_option(int& argc, char** argv, const char* option) {
    bool found = false;
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], option) == 0)
            found = true;
        else
            argv[kept++] = argv[i];
    }
    for (int i = kept; i < argc; ++i)
        argv[i] = nullptr;
    argc = kept;
    return found;
}

SingleInstance::Request take_launch_request(int& argc, char** argv) {
    const bool show = take_option(argc, argv, "--show");
    if (take_option(argc, argv, "--popup"))
        return SingleInstance::Request::Popup;
    return show ? SingleInstance::Request::Show : SingleInstance::Request::Raise;
}
