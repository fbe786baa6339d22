#pragma once

#include "runtime/fifo_lock.hpp"

namespace ovra::tools::keychain {

// One keyring call at a time in the whole process, first come first served: the job that makes
// the call carries the guard onto the blocking pool.
using KeychainQueue = runtime::FifoLock;

// The process-wide queue: created on first use, never destroyed.
KeychainQueue& keychain_queue();

}  // namespace ovra::tools::keychain
