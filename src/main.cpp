#include "app/startup/run_application.hpp"
#include "core/process_entry.hpp"
#ifdef OVRA_E2E_PROGRAM
#include "shell/test_control.hpp"
#endif

int main(int argc, char** argv) {
    // Tool child: decided from argument 1 alone, before anything of the application starts.
    if (ovra::core::is_disclaimed_exec(argc, argv)) ovra::core::run_disclaimed_exec(argc, argv);

    ovra::core::OwnExecutable::record();

    // --- application role ---------------------------------------------------------------
#ifdef OVRA_E2E_PROGRAM
    return ovra::app::run_application(argc, argv, &ovra::shell::export_test_control);
#else
    return ovra::app::run_application(argc, argv);
#endif
}
