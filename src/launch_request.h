#pragma once

#include "single_instance.h"

// What a start was asked for once, on its command line. These options are taken out of argv
// before anything else reads it (Qt, the copy that the restart after log-out runs again), the
// other arguments staying as they were, in their order.
struct LaunchOptions {
    // `vantrel --popup` opens the popup, `vantrel --show` shows the window, in the running
    // program when there is one, else in the program this start becomes; with both, the popup.
    // A start without them asks for what a second start always asked: Request::Raise.
    SingleInstance::Request request = SingleInstance::Request::Raise;
    // `--hidden`, the start at login: with a tray, no window.
    bool hidden = false;
};
LaunchOptions take_launch_options(int& argc, char** argv);

// Takes every `option` out of argv, keeping the other arguments in their order (argv still ends
// with a null pointer, as main's does). Whether there was one.
bool take_option(int& argc, char** argv, const char* option);
