/*
 * Forwards to the application's own handling of keys that a page leaves unhandled.
 */
#include "unhandled_keys/unhandled_keys.hpp"

namespace ovra::unhandled_keys {

void install_unhandled_keys(shell::Application& app) {
    app.install_unhandled_keys();
}

}  // namespace ovra::unhandled_keys
