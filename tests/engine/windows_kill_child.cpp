// The pass that windows_kill_test.cpp terminates: runs a repair or a restore
// and, when the write-back reaches the step it is given, signals the event it
// is given and waits there to be terminated (TerminateProcess), as a user's
// Task Manager or a power button would end it.
//   glix-kill-child repair|restore FOLDER NAME STEP EVENT
#include "glix/quiet_observer.hpp"
#include "glix/repair_pass.hpp"
#include "level_file.hpp"

#include <windows.h>

#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 6)
        return 64;
    const std::string mode = argv[1];
    const std::string folder = argv[2];
    const std::string name = argv[3];
    const int step = std::atoi(argv[4]);
    const HANDLE reached = ::OpenEventA(EVENT_MODIFY_STATE, FALSE, argv[5]);
    if (reached == nullptr)
        return 65;
    glix::detail::set_write_back_hook([step, reached](glix::detail::WriteBackStep at) {
        if (static_cast<int>(at) != step)
            return;
        ::SetEvent(reached);
        for (;;)
            ::Sleep(INFINITE);
    });
    glix::QuietObserver observer;
    const glix::PassResult result = mode == "restore" ? glix::restore_level(folder + "\\" + name)
                                                      : glix::run_repair_pass(folder, name, observer);
    // Ended without reaching the step.
    return result.ok() ? 0 : 1;
}
