/*
 * Checks how convert_tool_output rewrites a tool's output. Images from an MCP connector become
 * file references, each backed by a pending store entry, plus numbered text placeholders, within
 * count and size limits. Other outputs pass through unchanged. A filesystem file read in file mode
 * becomes a pending entry, and a stale session id fails the call. The fixture resets the store
 * before each test, and convert asserts the file_transport flag before handing back only the
 * converted value.
 */
#include "tools/result_store/output_conversion.hpp"
#include "common/base64.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace ovra::tools {
namespace {

using json::Json;

// The exact placeholder texts that refused images are replaced with. They are compared whole, so
// any wording change must be made here too.
constexpr std::string_view kUnsupportedOrLimit =
    "[Tool image omitted: unsupported MIME type or image output limit reached. Narrow a read-only query; do not "
    "repeat a write to recover output.]";
constexpr std::string_view kInvalidData = "[Tool image omitted: invalid data or image exceeds 5 MiB]";
constexpr std::string_view kMissingData = "[Tool image omitted: missing image data]";

// Encodes exactly `bytes` bytes, so the decoded size equals the argument. For example, image(1024)
// yields a file of size 1024.
Json image(std::size_t bytes, std::string mime = "image/png") {
    return Json{{"type", "image"}, {"mimeType", std::move(mime)}, {"data", base64::encode(std::string(bytes, '\x7f'))}};
}

Json output(Json items) {
    return Json{{"content", std::move(items)}};
}

class OutputConversion : public ::testing::Test {
protected:
    OutputConversion() { reset_result_store(store, true); }

    Json convert(Json value, std::string_view connector = "mcp-a", bool fs_flag = false) {
        auto answer = convert_tool_output(store, store.session(), connector, fs_flag, std::move(value));
        EXPECT_TRUE(answer) << write_tool_error(answer.error());
        if (!answer) return nullptr;
        // Every successful conversion reports file_transport as true, whether or not anything was
        // converted.
        EXPECT_EQ((*answer)["file_transport"], true);
        return std::move((*answer)["value"]);
    }
    // Placeholders and kept text items are read back from the content array under result["text"].
    std::vector<std::string> texts_of(const Json& result) {
        Json shown = result["text"];
        std::vector<std::string> out;
        for (const auto& item : shown["content"]) out.push_back(item["text"]);
        return out;
    }

    ResultStore store;
};

TEST_F(OutputConversion, AnImageBecomesAFileReferenceAndAPlaceholder) {
    Json result = convert(output(Json::array({Json{{"type", "text"}, {"text", "hello"}}, image(1024)})));
    EXPECT_EQ(result["type"], "ovra_tool_result");
    EXPECT_EQ(result["isError"], false);
    // The placeholder number is the item's 1-based position in the content array. The image
    // follows one text item, so it is image 2, and the same number names the file and its path.
    EXPECT_EQ(texts_of(result),
              (std::vector<std::string>{"hello", "[Tool image 2 provided separately: mcp-a image 2]"}));
    ASSERT_EQ(result["files"].size(), 1u);
    const Json& file = result["files"][0];
    EXPECT_EQ(file["type"], "ovra_file");
    EXPECT_EQ(file["name"], "tool-image-2");
    EXPECT_EQ(file["path"], "mcp-a image 2");
    EXPECT_EQ(file["mime_type"], "image/png");
    EXPECT_EQ(file["size"], 1024);
    EXPECT_EQ(file["binary"], true);
    EXPECT_EQ(file["file_id"].get<std::string>().size(), 36u);
    ASSERT_TRUE(file["result_id"].is_string());
    // The page completes the file through the pending entry registered for it.
    auto contents = store.lock();
    ASSERT_EQ(contents->entries.size(), 1u);
    // One pending entry exists per converted file, and it shares the file's result_id.
    EXPECT_TRUE(contents->entries[0].pending);
    EXPECT_EQ(contents->entries[0].result_id, file["result_id"]);
}

TEST_F(OutputConversion, ImageLimitsAndPlaceholders) {
    auto accepted = [](int n) {
        return "[Tool image " + std::to_string(n) + " provided separately: mcp-a image " + std::to_string(n) + "]";
    };
    struct Case {
        const char* name;
        std::function<Json()> items;  // built per case: some are megabytes
        std::vector<std::string> want_texts;
        std::size_t want_files;
    };
    std::vector<std::string> eleven_texts;
    // Ten images are accepted and numbered by position. The eleventh gets the limit placeholder.
    for (int n = 1; n <= 10; ++n) eleven_texts.push_back(accepted(n));
    eleven_texts.emplace_back(kUnsupportedOrLimit);
    std::vector<std::string> five_texts{accepted(1), accepted(2), accepted(3), accepted(4),
                                        std::string(kUnsupportedOrLimit)};
    const Case cases[] = {
        {"eleven images keep ten",
         [] {
             Json items = Json::array();
             for (int n = 1; n <= 11; ++n) items.push_back(image(10));
             return items;
         },
         eleven_texts, 10},
        {"four of 5 MiB fill the 20 MiB total",
         [] {
             Json items = Json::array();
             // Four images of kMaxImageBytes each make the 20 MiB total. The fifth image, though
             // only one byte, is refused.
             for (int n = 1; n <= 4; ++n) items.push_back(image(kMaxImageBytes));
             items.push_back(image(1));
             return items;
         },
         five_texts, 4},
        {"not an image type",
         [] { return Json::array({image(4, "application/pdf")}); },
         {std::string(kUnsupportedOrLimit)},
         0},
        {"no data and no blob",
         [] {
             return Json::array({Json{{"type", "image"}, {"mimeType", "image/png"}}});
         },
         {std::string(kMissingData)},
         0},
        {"stray character in the data",
         [] {
             Json stray = image(3);
             // A character outside the base64 alphabet makes the data invalid.
             stray["data"] = "f3*/";
             return Json::array({stray});
         },
         {std::string(kInvalidData)},
         0},
        {"empty image", [] { return Json::array({image(0)}); }, {std::string(kInvalidData)}, 0},
        {"one byte over 5 MiB",
         [] { return Json::array({image(kMaxImageBytes + 1)}); },
         {std::string(kInvalidData)},
         0},
        {"resource keeps its uri",
         [] {
             // A resource item with a blob is converted too. Its uri replaces the "connector image
             // n" path in the placeholder.
             return Json::array(
                 {Json{{"type", "resource"},
                       {"resource",
                        {{"blob", base64::encode("abc")}, {"mimeType", "image/jpeg"}, {"uri", "file:///shot.jpg"}}}}});
         },
         {"[Tool image 1 provided separately: file:///shot.jpg]"},
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Resets the store per case so that entries and the image budget from an earlier case do
        // not carry over.
        reset_result_store(store, true);
        Json result = convert(output(c.items()));
        ASSERT_EQ(result["type"], "ovra_tool_result");
        EXPECT_EQ(texts_of(result), c.want_texts);
        EXPECT_EQ(result["files"].size(), c.want_files);
    }
}

TEST_F(OutputConversion, OutputsWithoutImagesAreOnlyRetainedAndWrapped) {
    Json plain = output(Json::array({Json{{"type", "text"}, {"text", "x"}}}));
    // With no image to convert, the output comes back equal to the input.
    EXPECT_EQ(convert(plain), plain);
    // Images from other connectors are not converted.
    Json from_bash = output(Json::array({image(4)}));
    // Only the connector name differs from a converted case, so the "bash" connector keeps its
    // images as they are.
    EXPECT_EQ(convert(from_bash, "bash"), from_bash);
    // Nothing converted means no pending entry was registered.
    EXPECT_TRUE(store.lock()->entries.empty());
}

TEST_F(OutputConversion, FilesReadAsFilesWaitForThePage) {
    Json file = {{"type", "ovra_file"}, {"path", "/home/u/a.pdf"}, {"data", "AAAA"}};
    // Needs both the "filesystem" connector and the flag. The result keeps the path and gains a
    // result_id for the pending entry.
    Json pending = convert(file, "filesystem", true);
    EXPECT_EQ(pending["path"], "/home/u/a.pdf");
    EXPECT_TRUE(pending["result_id"].is_string());

    // Without the flag, or with a path over 8192 bytes, it is an ordinary output.
    EXPECT_EQ(convert(file, "filesystem", false), file);
    Json long_path = file;
    // 8193 bytes is one over the 8192-byte path limit.
    long_path["path"] = std::string(8193, 'p');
    EXPECT_EQ(convert(long_path, "filesystem", true), long_path);
}

TEST_F(OutputConversion, AnEndedSessionFailsTheAnswer) {
    std::uint64_t session = store.session();
    // Resetting starts a new session, so the captured id is stale and the conversion is refused as
    // invalid input.
    reset_result_store(store, true);
    auto answer = convert_tool_output(store, session, "mcp-a", false, output(Json::array({image(4)})));
    ASSERT_FALSE(answer);
    EXPECT_EQ(answer.error().kind, ToolError::Kind::InvalidInput);
}

}  // namespace
}  // namespace ovra::tools
