#include "tools/keychain/keychain_secret_store.hpp"

#include "common/log.hpp"
#include "common/utf8.hpp"
#include "runtime/oneshot.hpp"
#include "tools/pending_deletes/pending_deletes.hpp"

#include <exception>
#include <stdexcept>
#include <variant>

namespace ovra::tools::keychain {
namespace {

namespace pending = tools::pending_deletes;
using CallerAlive = runtime::OneShot<std::monostate>;

std::shared_ptr<spdlog::logger> logger() {
    return log::get("ovra_lib::tools::keychain");
}

// Making the item handle: the only thing that can go wrong before the keyring is asked is
// an account name that cannot be passed on as a C string.
std::optional<KeychainFailure> open_item(const std::string& account) {
    if (account.find('\0') != std::string::npos)
        return KeychainFailure{FailureKind::PlatformError, "account name contains a NUL byte"};
    return std::nullopt;
}

// What a job carries onto the blocking pool: the queue, which it gives back when it returns,
// and the sign whether its caller still waits for it.
struct JobTicket {
    KeychainQueue::Guard guard;
    CallerAlive::Sender caller;
};

std::string describe(const std::exception_ptr& failure) {
    try {
        std::rethrow_exception(failure);
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "unknown failure";
    }
}

// The frame every keychain job shares: wait for the queue, hand the job with the guard to
// the blocking pool, and answer its result. A job whose caller has gone by the time it runs
// touches nothing.
template <class T, class Job>
runtime::Task<Result<T>> run_in_queue(KeychainAccess access, Job job) {
    auto guard = co_await access.queue->acquire();
    // No structured bindings here: g++ 12 does not keep them in the coroutine frame.
    auto channel = CallerAlive::channel();
    auto ticket = std::make_shared<std::optional<JobTicket>>(JobTicket{std::move(guard), std::move(channel.first)});
    auto blocking = [ticket, access, job]() mutable -> Result<T> {
        // Declared first so the queue goes back only after the keyring call and any update
        // of the pending-deletes file.
        JobTicket held = std::move(**ticket);
        ticket->reset();
        if (held.caller.is_closed()) return fail("secure storage request cancelled");
        return job(access);
    };
    std::optional<Result<T>> answer;
    std::exception_ptr failure;
    try {
        // Tasks are made in their own statement throughout: g++ 12 destroys temporaries that
        // share a full expression with co_await twice.
        auto task = runtime::run_blocking(std::move(blocking));
        answer.emplace(co_await std::move(task));
    } catch (...) {
        failure = std::current_exception();
    }
    if (answer) co_return std::move(*answer);
    if (runtime::is_cancellation(failure)) std::rethrow_exception(failure);
    co_return fail("secure storage task failed: " + describe(failure));
}

Result<std::optional<std::string>> load_secret_blocking(KeychainAccess& access, const std::string& account) {
    auto path = access.pending_path ? access.pending_path() : std::nullopt;
    if (!path) return fail("could not check for withdrawn credentials");
    pending::PendingSet withdrawn;
    {
        std::lock_guard lock(pending::pending_deletes_lock());
        OVRA_TRY(withdrawn, pending::read_pending_deletes(*path));
    }
    if (withdrawn.contains(account)) {
        auto deleted = delete_keychain_entry(*access.backend, account);
        if (!deleted) return fail("a withdrawn credential could not be cleared yet: " + deleted.error().message);
        (void)pending::forget_pending_delete(*path, account);
        // Whatever the item held was withdrawn by its owner.
        return std::optional<std::string>();
    }
    if (auto bad = open_item(account)) return fail(keychain_error_text("open secure storage", *bad));
    auto bytes = access.backend->read(account);
    if (!bytes) {
        if (bytes.error().kind == FailureKind::ItemMissing) return std::optional<std::string>();
        return fail(keychain_error_text("load secret", bytes.error()));
    }
    if (!utf8::is_valid(*bytes)) return fail(keychain_error_text("load secret", {FailureKind::NotText, {}}));
    return std::optional<std::string>(std::move(*bytes));
}

Result<void> store_secret_blocking(KeychainAccess& access, const std::string& account, const std::string& secret) {
    auto path = access.pending_path ? access.pending_path() : std::nullopt;
    if (auto bad = open_item(account)) return fail(keychain_error_text("open secure storage", *bad));
    auto written = access.backend->write(account, secret);
    if (!written) return fail(keychain_error_text("store secret", written.error()));
    // A deferred delete of an older secret must never remove this one.
    if (path) return pending::forget_pending_delete(*path, account);
    return {};
}

Result<void> delete_secret_blocking(KeychainAccess& access, const std::string& account) {
    auto path = access.pending_path ? access.pending_path() : std::nullopt;
    auto deleted = delete_keychain_entry(*access.backend, account);
    if (deleted) {
        if (path) (void)pending::forget_pending_delete(*path, account);
        return {};
    }
    if (!path) return deleted;
    // The owner has let go of the secret; the next load of it retries the delete and answers
    // nothing, so the delete counts as done.
    auto deferred = pending::add_pending_delete(*path, account);
    if (!deferred)
        return fail(deleted.error().message + "; and could not defer the delete: " + deferred.error().message);
    logger()->warn("deferred a secure storage delete: {}", deleted.error().message);
    return {};
}

}  // namespace

KeychainAccess default_keychain_access() {
    return KeychainAccess{&keychain_queue(), default_backend(), [] { return pending::pending_deletes_path(); }};
}

std::string item_account(std::string_view account_id, std::string_view key) {
    return "connector:" + std::string(account_id) + ":" + std::string(key);
}

std::shared_ptr<SecretStore> KeychainSecretStore::create(std::string account_id, KeychainAccess access) {
    return std::make_shared<KeychainSecretStore>(std::move(account_id), std::move(access));
}

runtime::Task<Result<void>> KeychainSecretStore::store(std::string key, std::string secret) {
    return store_secret(m_access, item_account(m_account_id, key), std::move(secret));
}

runtime::Task<Result<std::optional<std::string>>> KeychainSecretStore::load(std::string key) {
    return load_secret(m_access, item_account(m_account_id, key));
}

runtime::Task<Result<void>> KeychainSecretStore::remove(std::string key) {
    return delete_secret(m_access, item_account(m_account_id, key));
}

runtime::Task<Result<void>> store_secret(KeychainAccess access, std::string account, std::string secret) {
    auto job = [account, secret](KeychainAccess& a) { return store_secret_blocking(a, account, secret); };
    auto task = run_in_queue<void>(std::move(access), std::move(job));
    co_return co_await std::move(task);
}

runtime::Task<Result<std::optional<std::string>>> load_secret(KeychainAccess access, std::string account) {
    auto job = [account](KeychainAccess& a) { return load_secret_blocking(a, account); };
    auto task = run_in_queue<std::optional<std::string>>(std::move(access), std::move(job));
    co_return co_await std::move(task);
}

runtime::Task<Result<void>> delete_secret(KeychainAccess access, std::string account) {
    auto job = [account](KeychainAccess& a) { return delete_secret_blocking(a, account); };
    auto task = run_in_queue<void>(std::move(access), std::move(job));
    co_return co_await std::move(task);
}

Result<void> delete_keychain_entry(KeychainBackend& backend, const std::string& account) {
    if (auto bad = open_item(account)) return fail(keychain_error_text("open secure storage", *bad));
    auto removed = backend.remove(account);
    if (removed || removed.error().kind == FailureKind::ItemMissing) return {};
    return fail(keychain_error_text("delete secret", removed.error()));
}

namespace {

runtime::Task<Result<bool>> probe_in_queue(KeychainAccess access, std::chrono::milliseconds limit) {
    auto job = [limit](KeychainAccess& a) -> Result<bool> {
        std::string account = kProbeAccount;
        if (open_item(account)) return false;
        auto read = a.backend->read(account, limit);
        if (read) return true;
        auto kind = read.error().kind;
        return kind != FailureKind::StorageInaccessible && kind != FailureKind::PlatformError;
    };
    auto task = run_in_queue<bool>(std::move(access), std::move(job));
    co_return co_await std::move(task);
}

}  // namespace

runtime::Task<bool> probe_secure_storage(std::chrono::milliseconds limit, KeychainAccess access) {
    auto task = runtime::with_timeout(limit, probe_in_queue(std::move(access), limit));
    auto answer = co_await std::move(task);
    co_return answer && answer->has_value() && **answer;
}

}  // namespace ovra::tools::keychain
