#include "app/process_entry.hpp"
#include "app/startup/run_application.hpp"

int main(int argc, char** argv) {
    // Tool child: decided from argument 1 alone, before anything of the application starts.
    if (ovra::app::is_disclaimed_exec(argc, argv)) ovra::app::run_disclaimed_exec(argc, argv);

    ovra::app::OwnExecutable::record();

    // --- application role ---------------------------------------------------------------
    return ovra::app::run_application(argc, argv);
}
