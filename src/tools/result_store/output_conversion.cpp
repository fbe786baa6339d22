/*
 * Turns a tool's successful output into the file-transport answer {"value", "file_transport":
 * true}. A filesystem read asked for as a file is registered as a pending entry and returned at
 * once as a file reference. For an MCP connector whose content holds images, each image item is
 * checked while the store is locked. Its data moves into a pending file reference collected in
 * "files", and the item becomes a text placeholder. The lock is then released, and the rewritten
 * value goes through retain_tool_result, which may cut it and save it whole.
 */
#include "tools/result_store/output_conversion.hpp"

#include "common/base64.hpp"
#include "common/random.hpp"

#include <string>

namespace ovra::tools {
namespace {

constexpr std::string_view kMissingData = "[Tool image omitted: missing image data]";
constexpr std::string_view kInvalidData = "[Tool image omitted: invalid data or image exceeds 5 MiB]";
constexpr std::string_view kUnsupportedOrLimit =
    "[Tool image omitted: unsupported MIME type or image output limit reached. Narrow a read-only query; do not "
    "repeat a write to recover output.]";

json::Json text_item(std::string text) {
    return json::Json{{"type", "text"}, {"text", std::move(text)}};
}

bool is_string_within(const json::Json& object, const char* key, std::size_t limit) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() && it->get_ref<const std::string&>().size() <= limit;
}

bool is_file_read(const json::Json& value) {
    return value.is_object() && value.contains("type") && value["type"] == "ovra_file" &&
           is_string_within(value, "path", kMaxFilePathBytes) && is_string_within(value, "data", kMaxImageBase64Bytes);
}

bool has_image_content(const json::Json& value) {
    if (!value.is_object()) return false;
    auto content = value.find("content");
    if (content == value.end() || !content->is_array()) return false;
    for (const auto& item : *content)
        if (is_image_content(item)) return true;
    return false;
}

}  // namespace

json::Json wrap_file_transport(json::Json value) {
    return json::Json{{"value", std::move(value)}, {"file_transport", true}};
}

ToolResult convert_tool_output(ResultStore& store, std::uint64_t session, std::string_view connector_id,
                               bool fs_read_as_file, json::Json value) {
    json::Json files = json::Json::array();
    // Read before the value is rewritten or moved; only a boolean true counts.
    bool is_error =
        value.is_object() && value.contains("isError") && value["isError"].is_boolean() && value["isError"].get<bool>();
    bool has_files_form = connector_id.starts_with("mcp-") && has_image_content(value);
    {
        // This scope ends before retain_tool_result, which locks the store itself.
        auto contents = store.lock();
        auto valid = check_result_session(*contents, session);
        if (!valid) return std::unexpected(std::move(valid.error()));

        if (connector_id == "filesystem" && fs_read_as_file && is_file_read(value)) {
            auto registered = register_pending_file_read(*contents, "filesystem", std::move(value));
            if (!registered) return registered;
            return wrap_file_transport(std::move(*registered));
        }

        if (has_files_form) {
            std::size_t kept = 0;
            std::size_t total = 0;
            // Counts every content item from 1, so an image that is the third item is named
            // "tool-image-3" and numbered 3 in its placeholder even when the items before it are
            // text.
            std::size_t n = 0;
            for (auto& item : value["content"]) {
                ++n;
                if (!is_image_content(item)) continue;
                // A resource item keeps its data, MIME type and uri inside "resource"; an image
                // item keeps them on itself.
                json::Json& src = item.contains("resource") && item["resource"].is_object() ? item["resource"] : item;
                json::Json* data = nullptr;
                if (auto it = src.find("data"); it != src.end()) {
                    data = &*it;
                } else if (auto blob = src.find("blob"); blob != src.end()) {
                    data = &*blob;
                }
                std::string mime;
                if (auto it = src.find("mimeType"); it != src.end() && it->is_string()) mime = it->get<std::string>();
                std::string path;
                if (auto it = src.find("uri"); it != src.end() && it->is_string()) {
                    path = it->get<std::string>();
                } else {
                    path = std::string(connector_id) + " image " + std::to_string(n);
                }
                if (!data || !data->is_string()) {
                    item = text_item(std::string(kMissingData));
                    continue;
                }
                // The data moves into the file reference; the item is replaced below either way.
                std::string encoded = std::move(data->get_ref<std::string&>());
                json::Json replacement =
                    text_item("[Tool image " + std::to_string(n) + " provided separately: " + path + "]");
                std::size_t size = 0;
                bool valid_data = false;
                // Length is checked before decoding, so oversized text is never decoded; the
                // decoded image must be 1 to kMaxImageBytes bytes.
                if (encoded.size() <= kMaxImageBase64Bytes) {
                    if (auto decoded = base64::decode(encoded); decoded) {
                        size = decoded->size();
                        valid_data = size > 0 && size <= kMaxImageBytes;
                    }
                }
                if (!valid_data) {
                    item = text_item(std::string(kInvalidData));
                    continue;
                }
                // Only the "image/" prefix is checked here. Once kMaxImagesPerOutput images are
                // kept, or when this image would push the summed decoded sizes past
                // kMaxImageBytesPerOutput, the item becomes the limit notice and its data is
                // dropped.
                if (mime.size() < 6 || !mime.starts_with("image/") || kept >= kMaxImagesPerOutput ||
                    total + size > kMaxImageBytesPerOutput) {
                    item = text_item(std::string(kUnsupportedOrLimit));
                    continue;
                }
                json::Json reference = {{"type", "ovra_file"}, {"file_id", random::uuid_v4()},
                                        {"path", path},        {"name", "tool-image-" + std::to_string(n)},
                                        {"mime_type", mime},   {"size", size},
                                        {"binary", true},      {"data", std::move(encoded)}};
                // Each kept image gets its own pending entry; the returned reference carries that
                // entry's result_id.
                auto registered = register_pending_file_read(*contents, connector_id, std::move(reference));
                if (!registered) return registered;
                files.push_back(std::move(*registered));
                ++kept;
                total += size;
                item = std::move(replacement);
            }
        }
    }
    auto text = retain_tool_result(store, session, connector_id, value);
    if (!text) return text;
    // Without images, the answer is the retained value itself. With images, it is the retained
    // text of the rewritten value, the file references, and the isError flag read before the
    // rewrite.
    if (!has_files_form) return wrap_file_transport(std::move(*text));
    return wrap_file_transport(json::Json{
        {"type", "ovra_tool_result"}, {"text", std::move(*text)}, {"files", std::move(files)}, {"isError", is_error}});
}

}  // namespace ovra::tools
