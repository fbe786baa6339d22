#include "app/startup/run_application.hpp"
#include "core/process_entry.hpp"

int main(int argc, char** argv) {
    // Tool child: decided from argument 1 alone, before anything of the application starts.
    if (ovra::core::is_disclaimed_exec(argc, argv)) ovra::core::run_disclaimed_exec(argc, argv);

    ovra::core::OwnExecutable::record();

    // --- application role ---------------------------------------------------------------
    return ovra::app::run_application(argc, argv);
}
