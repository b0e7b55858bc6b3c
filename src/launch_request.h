#pragma once

#include "single_instance.h"

// The one-shot options of a start: `vantrel --popup` opens the popup, `vantrel --show` shows the
// window, in the running program when there is one, else in the program this start becomes. They
// are taken out of argv before anything else reads it (Qt, the copy that the restart after
// log-out runs again), the other arguments staying as they were, in their order. The last of them
// counts; a start without them asks for what a second start always asked: Request::Raise.
SingleInstance::Request take_launch_request(int& argc, char** argv);
