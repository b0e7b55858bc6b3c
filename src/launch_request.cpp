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

LaunchOptions take_launch_options(int& argc, char** argv) {
    LaunchOptions options;
    const bool show = take_option(argc, argv, "--show");
    if (take_option(argc, argv, "--popup"))
        options.request = SingleInstance::Request::Popup;
    else if (show)
        options.request = SingleInstance::Request::Show;
    options.hidden = take_option(argc, argv, "--hidden");
    return options;
}
