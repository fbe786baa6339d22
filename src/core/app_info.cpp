/*
 * Reports whether the end-to-end testing switch is set in the process environment.
 */
#include "core/app_info.hpp"

#include <cstdlib>

namespace ovra::core {

bool e2e_testing_enabled() {
    const char* value = std::getenv("OVRA_E2E_TESTING");
    return value != nullptr && value[0] != '\0';
}

}  // namespace ovra::core
