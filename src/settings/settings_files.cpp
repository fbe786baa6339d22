/*
 * Reads and writes the two JSON settings files, one for the device in the app's config folder and
 * one per account in its folder. Decoding pulls one key at a time through Fields, which leaves
 * defaults for absent optional keys; the order of the reads decides which error is reported first.
 * load turns a missing file into defaults and a bad one into an error with a line and column, and
 * store writes indented JSON atomically. Parse, decode and serialize failures also go to the
 * reporter set through set_failure_reporter.
 */
#include "settings/settings_files.hpp"

#include <cerrno>
#include <fstream>
#include <mutex>
#include <sstream>
#include <system_error>

#include "account/active_account.hpp"
#include "common/files.hpp"

// Ends the function with the error of a check that answers nothing else.
#define SETTINGS_CHECK(expr) \
    if (auto checked = (expr); !checked) return std::unexpected(std::move(checked.error()))

namespace ovra::settings {
namespace {

// One name for both files; only the folder tells device and account apart.
constexpr std::string_view kFileName = "settings.json";

// Guards only g_reporter, since set_failure_reporter may run on any thread while loads and saves
// report.
std::mutex g_reporter_mutex;
std::function<void(std::string_view, std::string_view)> g_reporter;

void report(std::string_view text) {
    std::function<void(std::string_view, std::string_view)> reporter;
    {
        std::lock_guard lock(g_reporter_mutex);
        // The reporter is copied under the lock and called outside it, so the lock is not held
        // during the call and a reporter that calls set_failure_reporter does not deadlock.
        reporter = g_reporter;
    }
    if (reporter) reporter("ovra.config", text);
}

// Reads one key into `out`; absent keys keep the default unless required.
class Fields {
public:
    // Keeps only a reference; the object must outlive the Fields.
    explicit Fields(const json::Json& object) : m_object(object) {}

    Result<void> text(std::string_view key, std::string& out, bool required) {
        OVRA_TRY(const json::Json* raw, find(key, required));
        if (!raw) return {};
        // A present key of the wrong type fails even when the key is optional.
        if (!raw->is_string()) return fail(json::invalid_type(*raw, "a string"));
        out = raw->get<std::string>();
        return {};
    }
    Result<void> boolean(std::string_view key, bool& out, bool required) {
        OVRA_TRY(const json::Json* raw, find(key, required));
        if (!raw) return {};
        if (!raw->is_boolean()) return fail(json::invalid_type(*raw, "a boolean"));
        out = raw->get<bool>();
        return {};
    }
    Result<void> text_list(std::string_view key, std::vector<std::string>& out) {
        OVRA_TRY(const json::Json* raw, find(key, false));
        if (!raw) return {};
        if (!raw->is_array()) return fail(json::invalid_type(*raw, "a sequence"));
        // Items gather in a local list so out changes only when every item is a string.
        std::vector<std::string> items;
        for (const auto& item : *raw) {
            if (!item.is_string()) return fail(json::invalid_type(item, "a string"));
            items.push_back(item.get<std::string>());
        }
        out = std::move(items);
        return {};
    }

private:
    // Gives the value, a null pointer for an absent optional key, or the "missing field" error for
    // an absent required one.
    Result<const json::Json*> find(std::string_view key, bool required) {
        auto it = m_object.find(std::string(key));
        if (it != m_object.end()) return &*it;
        if (required) return fail(json::missing_field(key));
        return nullptr;
    }
    const json::Json& m_object;
};

Result<void> check_object(const json::Json& value, std::string_view name) {
    if (!value.is_object()) return fail(json::invalid_type(value, "struct " + std::string(name)));
    return {};
}

Result<void> read_device_fields(Fields& fields, DeviceSettings& out) {
    // Only search_shortcut and launch_at_startup are required; checks run in key order and the
    // first failure is the one returned.
    SETTINGS_CHECK(fields.text("search_shortcut", out.search_shortcut, true));
    SETTINGS_CHECK(fields.boolean("search_shortcut_enabled", out.search_shortcut_enabled, false));
    SETTINGS_CHECK(fields.boolean("launch_at_startup", out.launch_at_startup, true));
    SETTINGS_CHECK(fields.boolean("settings_hotkey_enabled", out.settings_hotkey_enabled, false));
    return {};
}

Result<void> read_account_fields(Fields& fields, AccountSettings& out) {
    // Every account key is optional, so an empty object decodes to the defaults.
    SETTINGS_CHECK(fields.text_list("filesystem_allowed_roots", out.filesystem_allowed_roots));
    SETTINGS_CHECK(fields.boolean("filesystem_write_enabled", out.filesystem_write_enabled, false));
    SETTINGS_CHECK(fields.boolean("bash_enabled", out.bash_enabled, false));
    return {};
}

template <class Record>
Result<Record> load(const Result<std::filesystem::path>& path_result, Result<Record> (*decode)(const json::Json&)) {
    if (!path_result) return std::unexpected(path_result.error());
    const auto& path = *path_result;
    std::error_code ec;
    auto status = std::filesystem::status(path, ec);
    // A failed status check, not only a missing file, also gives the defaults.
    if (ec || !std::filesystem::exists(status)) return Record{};

    auto bytes = files::read(path);
    // Read failures are not sent to the reporter; only the parse and decode failures below are.
    if (!bytes) return fail("Failed to read settings: " + bytes.error().message);

    auto parsed = json::parse_strict(*bytes);
    if (!parsed) {
        report("Settings load failed");
        return fail("Failed to parse settings: " + parsed.error().message);
    }
    auto decoded = decode(*parsed);
    if (!decoded) {
        // The reader stops at the end of the object when a key is missing or a value is wrong;
        // point there, as it does.
        auto end = bytes->find_last_not_of(" \t\r\n");
        // Example: for the bytes {"a":1} followed by a newline, the last non-space byte is '}' at
        // offset 6, so the position is taken at offset 7, just past the object; bytes with no
        // non-space byte point at offset 0.
        auto pos = json::position_of(*bytes, end == std::string::npos ? 0 : end + 1);
        report("Settings load failed");
        return fail("Failed to parse settings: " + decoded.error().message + " at line " + std::to_string(pos.line) +
                    " column " + std::to_string(pos.column));
    }
    return std::move(*decoded);
}

Result<void> store(const Result<std::filesystem::path>& path_result, const json::OrderedJson& record) {
    if (!path_result) return std::unexpected(path_result.error());
    const auto& path = *path_result;
    if (auto made = files::create_dirs(path.parent_path()); !made) {
        return fail("Failed to create settings directory: " + made.error().message);
    }
    std::string bytes;
    try {
        // Two-space indent; an exception from dump becomes an error result instead of leaving the
        // function.
        bytes = record.dump(2);
    } catch (const std::exception& e) {
        report("Settings save failed");
        return fail(std::string("Failed to serialize settings: ") + e.what());
    }
    // Directory and write failures return without calling the reporter; only a serialize failure
    // reports.
    if (auto written = files::write_atomic(path, bytes, 0644); !written) {
        return fail("Failed to write settings: " + written.error().message);
    }
    return {};
}

}  // namespace

Result<DeviceSettings> decode_device_settings(const json::Json& value) {
    // A non-object fails with the record's name in the message, such as "struct DeviceSettings".
    SETTINGS_CHECK(check_object(value, "DeviceSettings"));
    DeviceSettings out;
    Fields fields(value);
    SETTINGS_CHECK(read_device_fields(fields, out));
    return out;
}

Result<AccountSettings> decode_account_settings(const json::Json& value) {
    SETTINGS_CHECK(check_object(value, "AccountSettings"));
    AccountSettings out;
    Fields fields(value);
    SETTINGS_CHECK(read_account_fields(fields, out));
    return out;
}

Result<AppSettings> decode_app_settings(const json::Json& value) {
    SETTINGS_CHECK(check_object(value, "AppSettings"));
    AppSettings out;
    // The page sends one flat object, so device and account keys come from the same Fields; the
    // required keys are the same two device keys as in decode_device_settings.
    Fields fields(value);
    // Page key order: the shortcut keys, then the account keys, then the hotkey switch.
    SETTINGS_CHECK(fields.text("search_shortcut", out.device.search_shortcut, true));
    SETTINGS_CHECK(fields.boolean("search_shortcut_enabled", out.device.search_shortcut_enabled, false));
    SETTINGS_CHECK(fields.boolean("launch_at_startup", out.device.launch_at_startup, true));
    SETTINGS_CHECK(read_account_fields(fields, out.account));
    // Read last to match the page's order, so a bad hotkey value shows only when every other key
    // is good.
    SETTINGS_CHECK(fields.boolean("settings_hotkey_enabled", out.device.settings_hotkey_enabled, false));
    return out;
}

json::OrderedJson to_json(const DeviceSettings& settings) {
    // The ordered type keeps insertion order, so these lines set the key order of the file.
    json::OrderedJson out = json::OrderedJson::object();
    out["search_shortcut"] = settings.search_shortcut;
    out["search_shortcut_enabled"] = settings.search_shortcut_enabled;
    out["launch_at_startup"] = settings.launch_at_startup;
    out["settings_hotkey_enabled"] = settings.settings_hotkey_enabled;
    return out;
}

json::OrderedJson to_json(const AccountSettings& settings) {
    json::OrderedJson out = json::OrderedJson::object();
    out["filesystem_allowed_roots"] = settings.filesystem_allowed_roots;
    out["filesystem_write_enabled"] = settings.filesystem_write_enabled;
    out["bash_enabled"] = settings.bash_enabled;
    return out;
}

// Flat and in the same order decode_app_settings reads, so the page gets back the shape it sends.
json::OrderedJson to_json(const AppSettings& settings) {
    json::OrderedJson out = json::OrderedJson::object();
    out["search_shortcut"] = settings.device.search_shortcut;
    out["search_shortcut_enabled"] = settings.device.search_shortcut_enabled;
    out["launch_at_startup"] = settings.device.launch_at_startup;
    out["filesystem_allowed_roots"] = settings.account.filesystem_allowed_roots;
    out["filesystem_write_enabled"] = settings.account.filesystem_write_enabled;
    out["bash_enabled"] = settings.account.bash_enabled;
    out["settings_hotkey_enabled"] = settings.device.settings_hotkey_enabled;
    return out;
}

void set_failure_reporter(std::function<void(std::string_view, std::string_view)> reporter) {
    std::lock_guard lock(g_reporter_mutex);
    // An empty function turns reporting off, since report skips an empty reporter.
    g_reporter = std::move(reporter);
}

Result<std::filesystem::path> device_settings_path() {
    auto dir = account::app_config_dir();
    if (!dir) return fail("Could not find config directory: " + dir.error().message);
    // Device and account files differ only in folder; both end in kFileName.
    return *dir / kFileName;
}

Result<std::filesystem::path> account_settings_path(std::string_view account_id) {
    auto dir = account::account_dir(account_id);
    // The account id is passed to account_dir as given.
    if (!dir) return fail("Could not find config directory: " + dir.error().message);
    return *dir / kFileName;
}

Result<DeviceSettings> load_device_settings() {
    return load(device_settings_path(), decode_device_settings);
}

Result<AccountSettings> load_account_settings(std::string_view account_id) {
    return load(account_settings_path(account_id), decode_account_settings);
}

Result<void> save_device_settings(const DeviceSettings& settings) {
    return store(device_settings_path(), to_json(settings));
}

// Writes only the account part; the device part goes through save_device_settings.
Result<void> save_settings(std::string_view account_id, const AccountSettings& settings) {
    return store(account_settings_path(account_id), to_json(settings));
}

}  // namespace ovra::settings
