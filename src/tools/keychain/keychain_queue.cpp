/*
 * Static pointer: made once on first call, never freed, so no exit-time destructor.
 */
#include "tools/keychain/keychain_queue.hpp"

namespace ovra::tools::keychain {

KeychainQueue& keychain_queue() {
    static KeychainQueue* queue = new KeychainQueue();
    return *queue;
}

}  // namespace ovra::tools::keychain
