#pragma once
#include <QStringList>
#include <functional>

// Keeps a copy of the command line before QApplication is made (Qt strips the options it knows).
void remember_arguments(int argc, char** argv);
// The remembered arguments, argv[0] included.
QStringList original_arguments();

// Replaces the running process with a fresh run of its own executable and the remembered
// arguments. Returns only when that failed, throwing std::runtime_error with a description.
// On Linux and macOS the process id stays, and every descriptor but standard input, output and
// error is closed in the new run, so that a socket such as a listener's port does not pass on.
// On Windows, which cannot replace a running process, it starts the new run detached with the
// same arguments and then returns normally: the caller must then quit the application.
void restart_program();

// Test seam: when set, restart_program() calls this with the arguments instead of replacing the
// process.
using ProcessReplacer = std::function<void(const QStringList& arguments)>;
void set_process_replacer(ProcessReplacer replacer);
