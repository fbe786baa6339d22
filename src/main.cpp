#include "app/process_entry.hpp"

int main(int argc, char** argv) {
    // Tool child: decided from argument 1 alone, before anything of the application starts.
    if (ovra::app::is_disclaimed_exec(argc, argv)) ovra::app::run_disclaimed_exec(argc, argv);

    ovra::app::OwnExecutable::record();

    // --- application role ---------------------------------------------------------------
    // Failure reporting, the window shell's services and the event loop start here.
    return 0;
}
