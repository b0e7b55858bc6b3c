#pragma once

#include "single_instance.h"

// Takes every `option` out of argv, keeping the other arguments in their order (argv still ends
// with a null pointer, as main's does). Whether there was one.
bool take_option(int& argc, char** argv, const char* option);

// The one-shot options of a start: `vantrel --popup` opens the popup, `vantrel --show` shows the
// window, in the running program when there is one, else in the program this start becomes. They
// are taken out of argv before anything else reads it (Qt, the copy that the restart after
// log-out runs again). With both, the popup is asked for; a start without them asks for what a
// second start always asked: Request::Raise.
SingleInstance::Request take_launch_request(int& argc, char** argv);
