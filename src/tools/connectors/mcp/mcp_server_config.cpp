/*
 * Reads and writes the account's list of MCP servers. Text is parsed by parse_indexed: nlohmann's
 * SAX parser drives an IndexingSax that builds the usual tree, refuses duplicate keys and records,
 * for each value, the byte offset just past it, keyed by JSON pointer. Reader then decodes the
 * tree into McpServerConfig records and uses that index to append a line and column to each error.
 * Writing runs the other way, through mcp_server_to_json and append_transport into ordered JSON.
 * load_mcp_servers, save_mcp_servers and update_mcp_servers add the account folder path, and
 * update_mcp_servers holds a per-account mutex from load through save.
 */
#include "tools/connectors/mcp/mcp_server_config.hpp"

#include "account/active_account.hpp"
#include "common/files.hpp"
#include "common/json_position.hpp"
#include "common/log.hpp"
#include "common/utf8.hpp"
#include "reporting/before_send.hpp"
#include "reporting/failure_report.hpp"

#include <cerrno>
#include <mutex>
#include <set>
#include <unordered_map>

namespace ovra::tools::connectors::mcp {
namespace {

using json::Json;
using json::OrderedJson;

// --- where each value of a parsed text ends -----------------------------------------------------

// Parsed values carry no position, so the file reader records, for every value, the offset just
// past its last byte, keyed by its JSON pointer. A decoding error then names the place where
// reading of the offending value stopped.
using PositionIndex = std::unordered_map<std::string, std::size_t>;

// Escapes a key as a JSON Pointer token: '~' becomes "~0" and '/' becomes "~1". A key "a/b"
// therefore becomes "a~1b" and cannot be mistaken for the nested path "/a/b".
std::string pointer_token(std::string_view key) {
    std::string out;
    for (char c : key) {
        if (c == '~')
            out += "~0";
        else if (c == '/')
            out += "~1";
        else
            out += c;
    }
    return out;
}

// Each callback first calls Base, so the tree is built exactly as the plain DOM parser would build
// it. It then records the end offset of the value just finished, or pushes or pops a frame that
// tracks where the parser stands.
class IndexingSax : public nlohmann::detail::json_sax_dom_parser<Json> {
    using Base = nlohmann::detail::json_sax_dom_parser<Json>;

public:
    // Base is built with allow_exceptions false. `furthest` is the same pointer handed to the
    // counting iterators in parse_indexed, so offset() reads how far the input has been consumed
    // when each callback runs.
    IndexingSax(Json& result, const char* begin, const char** furthest, PositionIndex& index)
        : Base(result, false), m_begin(begin), m_furthest(furthest), m_index(index) {}

    // Scalars are complete when their callback runs, so Base inserts the value first and scalar()
    // then records its end under the current path. Base's answer is passed through unchanged.
    bool null() { return scalar(Base::null()); }
    bool boolean(bool v) { return scalar(Base::boolean(v)); }
    bool number_integer(number_integer_t v) { return scalar(Base::number_integer(v)); }
    bool number_unsigned(number_unsigned_t v) { return scalar(Base::number_unsigned(v)); }
    bool number_float(number_float_t v, const string_t& s) { return scalar(Base::number_float(v, s)); }
    bool string(string_t& v) { return scalar(Base::string(v)); }
    bool binary(binary_t& v) { return scalar(Base::binary(v)); }

    // current_path() is evaluated before the push, so the new frame stores the pointer of the
    // object itself, worked out from its parent frame.
    bool start_object(std::size_t n) {
        m_frames.push_back(Frame{true, current_path(), {}, 0, {}});
        return Base::start_object(n);
    }
    // Each object frame keeps the set of keys it has seen. A repeated key stops the parse by
    // returning false, and the key and the offset just past it are kept for parse_indexed's
    // message. Otherwise the key names the path of the value that follows.
    bool key(string_t& k) {
        if (!m_frames.back().keys.insert(k).second) {
            m_duplicate = k;
            m_duplicate_offset = offset();
            return false;
        }
        m_frames.back().key = k;
        return Base::key(k);
    }
    bool end_object() { return end_container(Base::end_object()); }
    // Array frames start at index 0. element_done advances the index after each element, whether
    // that element is a scalar or a container.
    bool start_array(std::size_t n) {
        m_frames.push_back(Frame{false, current_path(), {}, 0, {}});
        return Base::start_array(n);
    }
    bool end_array() { return end_container(Base::end_array()); }

    // Keeps the position and message and returns false, which makes sax_parse answer false.
    // parse_indexed then rewords the message through the strict parser.
    bool parse_error(std::size_t position, const std::string& token, const nlohmann::detail::exception& ex) {
        m_error_position = position;
        m_error = ex.what();
        return false;
    }

    // Public so that parse_indexed can read them once sax_parse returns. m_duplicate is set only
    // by key().
    std::optional<std::string> m_duplicate;
    std::size_t m_duplicate_offset = 0;
    std::optional<std::size_t> m_error_position;
    std::string m_error;

private:
    // One frame per open container. `key` is the last key read in an object, `index` is the number
    // of the next array element, and `keys` holds the keys already seen, for the duplicate check.
    struct Frame {
        bool object;
        std::string path;  // of the container itself
        std::string key;
        std::size_t index;
        std::set<std::string> keys;
    };

    std::size_t offset() const { return static_cast<std::size_t>(*m_furthest - m_begin); }

    // The pointer of the value about to be read.
    std::string current_path() const {
        if (m_frames.empty()) return "";
        const Frame& f = m_frames.back();
        return f.path + "/" + (f.object ? pointer_token(f.key) : std::to_string(f.index));
    }
    // After the first element of "/servers" is done, the array's index becomes 1, so the next
    // value is recorded as "/servers/1".
    void element_done(const std::string& path) {
        m_index[path] = offset();
        if (!m_frames.empty() && !m_frames.back().object) ++m_frames.back().index;
    }
    bool scalar(bool ok) {
        element_done(current_path());
        return ok;
    }
    // The container's own path is taken before the pop, and element_done runs after it. This way
    // the index that advances is the parent's, once for the whole container, and not the index of
    // the array that just closed.
    bool end_container(bool ok) {
        std::string path = m_frames.back().path;
        m_frames.pop_back();
        element_done(path);
        return ok;
    }

    const char* m_begin;
    const char** m_furthest;
    PositionIndex& m_index;
    std::vector<Frame> m_frames;
};

// Turns the byte offset into the line and column that json::position_of gives, in the form
// appended to file errors.
std::string at_position(std::string_view text, std::size_t offset) {
    auto pos = json::position_of(text, offset);
    return " at line " + std::to_string(pos.line) + " column " + std::to_string(pos.column);
}

// Parses with strict set to true, so text left over after the top-level value is an error. The
// index is filled as parsing goes and is only meaningful when the parse succeeds.
Result<Json> parse_indexed(std::string_view text, PositionIndex& index) {
    Json result;
    const char* begin = text.data();
    const char* furthest = begin;
    json::detail::CountingIterator first{begin, &furthest};
    json::detail::CountingIterator last{begin + text.size(), &furthest};
    IndexingSax sax(result, begin, &furthest, index);
    bool ok = false;
    try {
        ok = Json::sax_parse(first, last, &sax, nlohmann::detail::input_format_t::json, true);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
    if (ok) return result;
    // A duplicate key is the only stop that key() causes, so it is checked before the syntax-error
    // case.
    if (sax.m_duplicate)
        return fail(json::duplicate_field(*sax.m_duplicate) + at_position(text, sax.m_duplicate_offset));
    if (sax.m_error_position) {
        // The strict parser words syntax errors the way every reader of the app does.
        auto plain = json::parse_strict(text);
        // If the strict parser accepts the text after all, the SAX parser's own message is used
        // instead.
        if (!plain) return std::unexpected(plain.error());
        return fail(sax.m_error);
    }
    // Any other stop, where no callback recorded a reason.
    return fail("invalid JSON");
}

// --- typed reading ----------------------------------------------------------------------------

// Reads typed records out of a parsed value. With an index, every error ends in the position
// where the offending value (for a missing key: its object) ends.
class Reader {
public:
    Reader(const PositionIndex* index, std::string_view text) : m_index(index), m_text(text) {}

    // Walks up the pointer until it finds a recorded value. Paths are empty or begin with '/', so
    // each step drops the last token and the walk ends at the root "". Example: a missing "url" in
    // "/servers/2" is reported where that object ends. Without an index, as for IPC arguments, the
    // message stays bare.
    Error error(const std::string& path, std::string message) const {
        if (!m_index) return Error(std::move(message));
        // The value itself, or the nearest enclosing one that was recorded.
        std::string p = path;
        for (;;) {
            if (auto it = m_index->find(p); it != m_index->end())
                return Error(message + at_position(m_text, it->second));
            if (p.empty()) return Error(message + at_position(m_text, m_text.size()));
            p = p.substr(0, p.rfind('/'));
        }
    }

    static std::string child(const std::string& path, std::string_view key) { return path + "/" + pointer_token(key); }

    Result<void> expect_object(const Json& v, const std::string& path, std::string_view what) const {
        if (!v.is_object()) return std::unexpected(error(path, json::invalid_type(v, what)));
        return {};
    }

    // A missing key is reported at the enclosing object's path, so its position is the end of that
    // object.
    Result<std::string> text(const Json& obj, const std::string& path, std::string_view key) const {
        auto it = obj.find(key);
        if (it == obj.end()) return std::unexpected(error(path, json::missing_field(key)));
        return text_value(*it, child(path, key));
    }
    Result<std::string> text_value(const Json& v, const std::string& path) const {
        if (!v.is_string()) return std::unexpected(error(path, json::invalid_type(v, "a string")));
        return v.get<std::string>();
    }
    // Absent or null: none.
    Result<std::optional<std::string>> optional_text(const Json& obj, const std::string& path,
                                                     std::string_view key) const {
        auto it = obj.find(key);
        if (it == obj.end() || it->is_null()) return std::optional<std::string>();
        OVRA_TRY(auto value, text_value(*it, child(path, key)));
        return std::optional<std::string>(std::move(value));
    }
    // Each element gets its own path "/i", so a bad element is reported where that element ends.
    Result<std::vector<std::string>> text_list_value(const Json& v, const std::string& path) const {
        if (!v.is_array()) return std::unexpected(error(path, json::invalid_type(v, "a sequence")));
        std::vector<std::string> out;
        for (std::size_t i = 0; i < v.size(); ++i) {
            OVRA_TRY(auto item, text_value(v[i], path + "/" + std::to_string(i)));
            out.push_back(std::move(item));
        }
        return out;
    }
    // `args` passes required as true, while `scopes` and `secret_env` read absence as an empty
    // list. A null value is a wrong type either way, because it is not an array.
    Result<std::vector<std::string>> text_list(const Json& obj, const std::string& path, std::string_view key,
                                               bool required) const {
        auto it = obj.find(key);
        if (it == obj.end()) {
            if (required) return std::unexpected(error(path, json::missing_field(key)));
            return std::vector<std::string>();
        }
        return text_list_value(*it, child(path, key));
    }
    // Absent: empty. Null is a wrong type.
    Result<StringMap> map(const Json& obj, const std::string& path, std::string_view key) const {
        auto it = obj.find(key);
        if (it == obj.end()) return StringMap();
        std::string at = child(path, key);
        if (!it->is_object()) return std::unexpected(error(at, json::invalid_type(*it, "a map")));
        StringMap out;
        for (auto m = it->begin(); m != it->end(); ++m) {
            OVRA_TRY(auto value, text_value(m.value(), child(at, m.key())));
            out.emplace(m.key(), std::move(value));
        }
        return out;
    }
    // The error is placed at the tag value itself. Example: "transport": "sse" reads "unknown
    // variant `sse`, expected one of `stdio`, `http`".
    Result<std::string> tag(const Json& obj, const std::string& path, std::string_view key,
                            std::initializer_list<std::string_view> variants) const {
        OVRA_TRY(auto value, text(obj, path, key));
        for (auto v : variants)
            if (v == value) return value;
        std::string expected;
        for (auto v : variants) expected += (expected.empty() ? "`" : ", `") + std::string(v) + "`";
        return std::unexpected(error(child(path, key), "unknown variant `" + value + "`, expected one of " + expected));
    }

    // "none" is the only tag left after the three branches below, so it falls through to NoAuth.
    Result<HttpAuth> auth(const Json& v, const std::string& path) const {
        if (auto ok = expect_object(v, path, "internally tagged enum HttpAuth"); !ok)
            return std::unexpected(ok.error());
        OVRA_TRY(auto type, tag(v, path, "type", {"oauth", "token", "headers", "none"}));
        if (type == "oauth") {
            OAuthAuth a;
            OVRA_TRY(a.scopes, text_list(v, path, "scopes", false));
            OVRA_TRY(a.client_id, optional_text(v, path, "client_id"));
            OVRA_TRY(a.resource, optional_text(v, path, "resource"));
            OVRA_TRY(a.authorize_params, map(v, path, "authorize_params"));
            return HttpAuth(std::move(a));
        }
        if (type == "token") {
            TokenAuth a;
            OVRA_TRY(a.scheme, text(v, path, "scheme"));
            return HttpAuth(std::move(a));
        }
        if (type == "headers") {
            auto it = v.find("headers");
            if (it == v.end()) return std::unexpected(error(path, json::missing_field("headers")));
            std::string at = child(path, "headers");
            if (!it->is_array()) return std::unexpected(error(at, json::invalid_type(*it, "a sequence")));
            HeadersAuth a;
            for (std::size_t i = 0; i < it->size(); ++i) {
                std::string item_path = at + "/" + std::to_string(i);
                const Json& item = (*it)[i];
                if (auto ok = expect_object(item, item_path, "struct CustomHeader"); !ok)
                    return std::unexpected(ok.error());
                CustomHeader h;
                OVRA_TRY(h.name, text(item, item_path, "name"));
                // An absent prefix leaves the empty string. A null prefix, unlike a null in
                // optional_text, is a wrong type.
                if (auto p = item.find("prefix"); p != item.end()) {
                    OVRA_TRY(h.prefix, text_value(*p, child(item_path, "prefix")));
                }
                a.headers.push_back(std::move(h));
            }
            return HttpAuth(std::move(a));
        }
        return HttpAuth(NoAuth{});
    }

    // The transport's keys are read from the same object as id and display_name, because the
    // format merges them in. Keys the reader does not ask for are ignored.
    Result<McpServerConfig> server(const Json& v, const std::string& path) const {
        if (auto ok = expect_object(v, path, "struct McpServerConfig"); !ok) return std::unexpected(ok.error());
        McpServerConfig s;
        OVRA_TRY(s.id, text(v, path, "id"));
        OVRA_TRY(s.display_name, text(v, path, "display_name"));
        OVRA_TRY(s.description, optional_text(v, path, "description"));
        OVRA_TRY(auto kind, tag(v, path, "transport", {"stdio", "http"}));
        if (kind == "stdio") {
            StdioTransport t;
            OVRA_TRY(t.command, text(v, path, "command"));
            OVRA_TRY(t.args, text_list(v, path, "args", true));
            OVRA_TRY(t.env, map(v, path, "env"));
            OVRA_TRY(t.secret_env, text_list(v, path, "secret_env", false));
            s.transport = std::move(t);
        } else {
            HttpTransport t;
            OVRA_TRY(t.url, text(v, path, "url"));
            auto it = v.find("auth");
            if (it == v.end()) return std::unexpected(error(path, json::missing_field("auth")));
            OVRA_TRY(t.auth, auth(*it, child(path, "auth")));
            OVRA_TRY(t.request_headers, map(v, path, "request_headers"));
            s.transport = std::move(t);
        }
        return s;
    }

    // A file without "servers" reads as an empty list. Each entry is decoded under "/servers/i",
    // so positions point into the right element.
    Result<std::vector<McpServerConfig>> file(const Json& v) const {
        if (auto ok = expect_object(v, "", "struct McpServersFile"); !ok) return std::unexpected(ok.error());
        std::vector<McpServerConfig> out;
        auto it = v.find("servers");
        if (it == v.end()) return out;
        if (!it->is_array()) return std::unexpected(error("/servers", json::invalid_type(*it, "a sequence")));
        for (std::size_t i = 0; i < it->size(); ++i) {
            OVRA_TRY(auto s, server((*it)[i], "/servers/" + std::to_string(i)));
            out.push_back(std::move(s));
        }
        return out;
    }

private:
    const PositionIndex* m_index;
    std::string_view m_text;
};

// OrderedJson keeps insertion order, and StringMap iterates sorted by key, so the written maps are
// sorted by name.
OrderedJson string_map_json(const StringMap& map) {
    OrderedJson out = OrderedJson::object();
    for (const auto& [k, v] : map) out[k] = v;
    return out;
}

// "type" is always written first. An absent client_id or resource is written as null, which
// optional_text reads back as none. NoAuth writes only the type.
OrderedJson auth_to_json(const HttpAuth& auth) {
    OrderedJson out = OrderedJson::object();
    out["type"] = std::string(http_auth_kind(auth));
    if (const auto* a = std::get_if<OAuthAuth>(&auth)) {
        out["scopes"] = a->scopes;
        out["client_id"] = a->client_id ? OrderedJson(*a->client_id) : OrderedJson(nullptr);
        out["resource"] = a->resource ? OrderedJson(*a->resource) : OrderedJson(nullptr);
        out["authorize_params"] = string_map_json(a->authorize_params);
    } else if (const auto* t = std::get_if<TokenAuth>(&auth)) {
        out["scheme"] = t->scheme;
    } else if (const auto* h = std::get_if<HeadersAuth>(&auth)) {
        OrderedJson list = OrderedJson::array();
        for (const auto& header : h->headers)
            list.push_back(OrderedJson{{"name", header.name}, {"prefix", header.prefix}});
        out["headers"] = std::move(list);
    }
    return out;
}

// Writes the keys in the fixed order the header promises. Empty lists and maps are written rather
// than left out, and the reader accepts either form.
void append_transport(OrderedJson& out, const McpTransport& transport) {
    if (const auto* s = std::get_if<StdioTransport>(&transport)) {
        out["transport"] = "stdio";
        out["command"] = s->command;
        out["args"] = s->args;
        out["env"] = string_map_json(s->env);
        out["secret_env"] = s->secret_env;
    } else {
        const auto& h = std::get<HttpTransport>(transport);
        out["transport"] = "http";
        out["url"] = h.url;
        out["auth"] = auth_to_json(h.auth);
        out["request_headers"] = string_map_json(h.request_headers);
    }
}

// One lock per account file: changes of different servers read, edit and write the whole list.
std::mutex& account_file_lock(std::string_view account_id) {
    // Each mutex has its own heap allocation and entries are never erased, so the reference
    // returned stays valid after `guard` is released. Different accounts get different mutexes and
    // do not wait on each other.
    static std::mutex guard;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[std::string(account_id)];
    if (!slot) slot = std::make_unique<std::mutex>();
    return *slot;
}

}  // namespace

// Maps by the variant's index, so this depends on HttpAuth listing its alternatives as oauth,
// token, headers, none. If that order changes, the tags written by auth_to_json change with it.
std::string_view http_auth_kind(const HttpAuth& auth) {
    switch (auth.index()) {
        case 0:
            return "oauth";
        case 1:
            return "token";
        case 2:
            return "headers";
        default:
            return "none";
    }
}

// description is left out when there is none. The reader treats an absent key like null, so the
// value round-trips.
OrderedJson mcp_server_to_json(const McpServerConfig& server) {
    OrderedJson out = OrderedJson::object();
    out["id"] = server.id;
    out["display_name"] = server.display_name;
    if (server.description) out["description"] = *server.description;
    append_transport(out, server.transport);
    return out;
}

// Holds no id, names or description, so two servers reached the same way give equal objects.
OrderedJson mcp_transport_to_json(const McpTransport& transport) {
    OrderedJson out = OrderedJson::object();
    append_transport(out, transport);
    return out;
}

// Has no index, so errors carry no position. The root path "" is the server itself.
Result<McpServerConfig> mcp_server_from_json(const Json& value) {
    return Reader(nullptr, {}).server(value, "");
}

// The index and the text outlive the Reader, which only borrows them, because all three live in
// this call.
Result<std::vector<McpServerConfig>> parse_mcp_servers_file(std::string_view text) {
    PositionIndex index;
    OVRA_TRY(Json parsed, parse_indexed(text, index));
    return Reader(&index, text).file(parsed);
}

// The list goes under "servers" with two-space indentation. dump throws on a string that is not
// valid UTF-8, and that becomes a failure here.
Result<std::string> write_mcp_servers_file(const std::vector<McpServerConfig>& servers) {
    OrderedJson list = OrderedJson::array();
    for (const auto& s : servers) list.push_back(mcp_server_to_json(s));
    OrderedJson file = OrderedJson::object();
    file["servers"] = std::move(list);
    try {
        return file.dump(2);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}

Result<McpCredentialInput> mcp_credential_input_from_json(const std::optional<Json>& value) {
    McpCredentialInput out;
    // Absent and null both give the default record, so connecting without credentials needs no
    // special case.
    if (!value || value->is_null()) return out;
    Reader reader(nullptr, {});
    if (auto ok = reader.expect_object(*value, "", "struct McpCredentialInput"); !ok)
        return std::unexpected(ok.error());
    OVRA_TRY(out.token, reader.optional_text(*value, "", "token"));
    OVRA_TRY(out.client_secret, reader.optional_text(*value, "", "client_secret"));
    OVRA_TRY(out.headers, reader.map(*value, "", "headers"));
    OVRA_TRY(out.env, reader.map(*value, "", "env"));
    return out;
}

Result<std::filesystem::path> mcp_servers_path(std::string_view account_id) {
    OVRA_TRY(auto dir, account::account_dir(account_id));
    return dir / std::string(kMcpServersFile);
}

// A missing file gives an empty list and is not created. A failed UTF-8 check returns before
// parsing and is not reported, while a parse failure is reported and then returned as it is.
Result<std::vector<McpServerConfig>> load_mcp_servers(std::string_view account_id) {
    OVRA_TRY(auto path, mcp_servers_path(account_id));
    OVRA_TRY(auto content, files::read_if_exists(path));
    if (!content) return std::vector<McpServerConfig>();
    // Text that cannot be read is a read failure, not a configuration fault: nothing to report.
    if (!utf8::is_valid(*content)) return fail("file is not valid UTF-8");
    auto servers = parse_mcp_servers_file(*content);
    if (!servers) reporting::report_failure(reporting::kConfigCategory, "MCP configuration load failed");
    return servers;
}

Result<void> save_mcp_servers(std::string_view account_id, const std::vector<McpServerConfig>& servers) {
    OVRA_TRY(auto path, mcp_servers_path(account_id));
    // The parent folder is created before serializing, so the first save for an account succeeds
    // even when the folder is missing.
    if (auto made = files::create_dirs(path.parent_path()); !made) return made;
    auto text = write_mcp_servers_file(servers);
    if (!text) {
        reporting::report_failure(reporting::kConfigCategory, "MCP configuration save failed");
        return std::unexpected(text.error());
    }
    // The file names what the account's secrets are for; it holds none, but the account folder
    // is private anyway.
    return files::write_atomic(path, *text);
}

// The lock is held across load, change and save. Two calls for the same account that edit
// different servers therefore each see the other's write. A failed load returns before `change`
// runs. When `change` answers false, nothing is written, and the list it left, edited or not, is
// returned.
Result<std::vector<McpServerConfig>> update_mcp_servers(
    std::string_view account_id, const std::function<bool(std::vector<McpServerConfig>&)>& change) {
    std::lock_guard lock(account_file_lock(account_id));
    OVRA_TRY(auto servers, load_mcp_servers(account_id));
    if (!change(servers)) return servers;
    if (auto saved = save_mcp_servers(account_id, servers); !saved) return std::unexpected(saved.error());
    return servers;
}

}  // namespace ovra::tools::connectors::mcp
