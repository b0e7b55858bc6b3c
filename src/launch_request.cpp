#include "launch_request.h"

#include <cstring>

SingleInstance::Request take_launch_request(int& argc, char** argv) {
    SingleInstance::Request request = SingleInstance::Request::Raise;
    int kept = 0;
    for (int i = 0; i < argc; ++i) {
        if (i > 0 && std::strcmp(argv[i], "--popup") == 0)
            request = SingleInstance::Request::Popup;
        else if (i > 0 && std::strcmp(argv[i], "--show") == 0)
            request = SingleInstance::Request::Show;
        else
            argv[kept++] = argv[i];
    }
    // argv ends with a null pointer, as main's does.
    for (int i = kept; i < argc; ++i)
        argv[i] = nullptr;
    argc = kept;
    return request;
}
