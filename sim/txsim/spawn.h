#pragma once
// Starting the unit's programs from the launcher.
#include <sys/types.h>

namespace txsim {

struct SpawnSpec {
    char* const* argv = nullptr; // argv[0] is looked up in PATH when it has no '/'
    char* const* envp = nullptr; // nullptr: the launcher's environment
    const char* cwd = nullptr;   // nullptr: the launcher's
    bool own_group = false;      // lead a new process group
    int in_fd = -1;              // standard input; -1: the launcher's
    int out_fd = -1;             // standard output and error; -1: the launcher's
    int netns_fd = -1;           // network namespace to enter first; -1: the launcher's
    int pass_fd = -1;            // handed to the program as descriptor 3; -1: none
};

// Starts a program with the launcher's signal mask and dispositions reset, set
// to be killed should the launcher die. Returns the pid once the program runs,
// or -1 with errno set to why it could not be started (the child reports a
// failed exec through a close-on-exec pipe, and has been reaped).
pid_t spawn(const SpawnSpec& spec);

} // namespace txsim
