/*
 * Implements the keyring backend on the Secret Service through libsecret's blocking password
 * calls. Items are found by the schema plus two attributes, the backend's service and the caller's
 * account; read, write and remove first refuse an account holding a NUL byte, then hand any GError
 * to classify. Only read takes a time limit: a Deadline thread cancels its GCancellable once the
 * limit passes, and GIO reports that as a G_IO_ERROR, so it surfaces as inaccessible storage.
 * default_backend keeps one shared instance for the bundle id.
 */
#include "core/app_info.hpp"
#include "tools/keychain/keychain_backend.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace ovra::tools::keychain {
namespace {

// The schema's name is stored with every item; lookups match it, so items of other
// programs that happen to use the same attribute names are never touched.
const SecretSchema kSchema = {"ai.kavrin.ovra.ConnectorSecret",
                              SECRET_SCHEMA_NONE,
                              {
                                  {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                  {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                              },
                              0,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr,
                              nullptr};

// Lets unique_ptr free a GError, so every return after a failed call releases it.
struct ErrorDeleter {
    void operator()(GError* error) const { g_error_free(error); }
};
using ErrorPtr = std::unique_ptr<GError, ErrorDeleter>;

struct ObjectDeleter {
    void operator()(gpointer object) const { g_object_unref(object); }
};

// True maps a failure to StorageInaccessible, meaning the keyring could not be reached or used;
// false makes it a PlatformError.
bool is_unreachable(const GError* error) {
    if (error->domain == G_IO_ERROR) {
        // Bus connection failures, our own time limit and dead peers all land here; none of
        // them is a fault of the item.
        return true;
    }
    // Only missing or dead peers, failed activation, timeouts and missing methods or objects
    // count; other codes, such as access denied, are platform errors.
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_REPLY:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_TIMEOUT:
            case G_DBUS_ERROR_TIMED_OUT:
            case G_DBUS_ERROR_DISCONNECTED:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_NO_MEMORY:
            // A keyring that was never unlocked has no default collection object yet.
            case G_DBUS_ERROR_UNKNOWN_METHOD:
            case G_DBUS_ERROR_UNKNOWN_OBJECT:
                return true;
            default:
                return false;
        }
    }
    // Of libsecret's own codes only a locked collection and a missing object count as unreachable.
    if (error->domain == SECRET_ERROR) {
        return error->code == SECRET_ERROR_IS_LOCKED || error->code == SECRET_ERROR_NO_SUCH_OBJECT;
    }
    return false;
}

KeychainFailure classify(const GError* error) {
    // GError may carry no message; then the code names it, so code 5 gives "error code 5".
    std::string message = error->message ? error->message : "error code " + std::to_string(error->code);
    return KeychainFailure{is_unreachable(error) ? FailureKind::StorageInaccessible : FailureKind::PlatformError,
                           std::move(message)};
}

// libsecret takes attributes as C strings: an account with a NUL byte would silently name a
// shorter, different item.
std::optional<KeychainFailure> check_account(const std::string& account) {
    if (account.find('\0') != std::string::npos)
        return KeychainFailure{FailureKind::PlatformError, "account name contains a NUL byte"};
    return std::nullopt;
}

// Cancels a GCancellable when a limit runs out, unless the call finished first.
class Deadline {
public:
    Deadline(GCancellable* cancellable, std::optional<std::chrono::milliseconds> limit) {
        if (!limit) return;
        m_thread = std::thread([this, cancellable, limit] {
            std::unique_lock lock(m_mutex);
            // wait_for returns false only when the limit passed with m_done still false; with a 15
            // s limit and a lookup answering in 2 s, the destructor wakes the thread at 2 s and
            // nothing is cancelled.
            if (!m_wake.wait_for(lock, *limit, [this] { return m_done; })) g_cancellable_cancel(cancellable);
        });
    }
    // Joining guarantees the watcher is gone before read releases the cancellable it may still
    // cancel.
    ~Deadline() {
        {
            std::lock_guard lock(m_mutex);
            m_done = true;
        }
        m_wake.notify_all();
        if (m_thread.joinable()) m_thread.join();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_wake;
    bool m_done = false;
    std::thread m_thread;
};

class LibsecretBackend final : public KeychainBackend {
public:
    explicit LibsecretBackend(std::string service) : m_service(std::move(service)) {}

    std::expected<std::string, KeychainFailure> read(const std::string& account,
                                                     std::optional<std::chrono::milliseconds> limit) override {
        if (auto bad = check_account(account)) return std::unexpected(*bad);
        std::unique_ptr<GCancellable, ObjectDeleter> cancellable(g_cancellable_new());
        GError* raw_error = nullptr;
        SecretValue* value = nullptr;
        {
            Deadline deadline(cancellable.get(), limit);
            value = secret_password_lookup_binary_sync(&kSchema, cancellable.get(), &raw_error, "service",
                                                       m_service.c_str(), "account", account.c_str(), nullptr);
        }
        ErrorPtr error(raw_error);
        if (error) return std::unexpected(classify(error.get()));
        // No error and no value means no item matched the schema, service and account.
        if (!value) return std::unexpected(KeychainFailure{FailureKind::ItemMissing, {}});
        gsize length = 0;
        const gchar* bytes = secret_value_get(value, &length);
        // Built from pointer and length, so NUL bytes inside the secret survive; a null pointer
        // gives an empty string.
        std::string out(bytes ? bytes : "", bytes ? length : 0);
        secret_value_unref(value);
        return out;
    }

    std::expected<void, KeychainFailure> write(const std::string& account, std::string_view secret) override {
        if (auto bad = check_account(account)) return std::unexpected(*bad);
        // The explicit size keeps NUL bytes in the secret; the value is released right after the
        // store, succeeded or not.
        SecretValue* value = secret_value_new(secret.data(), static_cast<gssize>(secret.size()), "text/plain");
        std::string label(core::kProductName);
        // For account connector:a1:token the label is the product name followed by " connector
        // secret (connector:a1:token)".
        label.append(" connector secret (").append(account).append(")");
        GError* raw_error = nullptr;
        // An item of the default collection with the same attributes gets its secret replaced
        // instead of a second item; there is no cancellable or limit here.
        secret_password_store_binary_sync(&kSchema, SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                          &raw_error, "service", m_service.c_str(), "account", account.c_str(),
                                          nullptr);
        secret_value_unref(value);
        ErrorPtr error(raw_error);
        if (error) return std::unexpected(classify(error.get()));
        return {};
    }

    std::expected<void, KeychainFailure> remove(const std::string& account) override {
        if (auto bad = check_account(account)) return std::unexpected(*bad);
        GError* raw_error = nullptr;
        // FALSE with no error means nothing matched, which becomes ItemMissing.
        gboolean removed = secret_password_clear_sync(&kSchema, nullptr, &raw_error, "service", m_service.c_str(),
                                                      "account", account.c_str(), nullptr);
        ErrorPtr error(raw_error);
        if (error) return std::unexpected(classify(error.get()));
        if (!removed) return std::unexpected(KeychainFailure{FailureKind::ItemMissing, {}});
        return {};
    }

    std::expected<std::vector<std::optional<std::string>>, KeychainFailure> list_accounts() override {
        GError* raw_error = nullptr;
        // Locked items are listed too: their attributes are readable without an unlock.
        GList* items = secret_password_search_sync(&kSchema, SECRET_SEARCH_ALL, nullptr, &raw_error, "service",
                                                   m_service.c_str(), nullptr);
        ErrorPtr error(raw_error);
        if (error) return std::unexpected(classify(error.get()));
        std::vector<std::optional<std::string>> accounts;
        for (GList* it = items; it; it = it->next) {
            auto* item = static_cast<SecretRetrievable*>(it->data);
            GHashTable* attributes = secret_retrievable_get_attributes(item);
            const char* account =
                attributes ? static_cast<const char*>(g_hash_table_lookup(attributes, "account")) : nullptr;
            // An item without an account attribute still takes a slot, as an empty optional, so
            // there is one entry per item.
            accounts.push_back(account ? std::optional<std::string>(account) : std::nullopt);
            if (attributes) g_hash_table_unref(attributes);
        }
        g_list_free_full(items, g_object_unref);
        return accounts;
    }

private:
    // Written as the service attribute of every item and matched on every call, so backends with
    // different services never see each other's items.
    std::string m_service;
};

}  // namespace

std::shared_ptr<KeychainBackend> make_libsecret_backend(std::string service) {
    return std::make_shared<LibsecretBackend>(std::move(service));
}

std::shared_ptr<KeychainBackend> default_backend() {
    // A function-local static: built once, thread-safely, on the first call and shared by every
    // caller afterwards.
    static const std::shared_ptr<KeychainBackend> backend = make_libsecret_backend(std::string(core::kBundleId));
    return backend;
}

}  // namespace ovra::tools::keychain
