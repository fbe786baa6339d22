// Tool calls of the Luminance connector against the loopback stand-in: what goes on the wire,
// how tokens are fetched and reused, and what each kind of reply becomes.

#include "tools/connectors/luminance/api.hpp"

#include "integration/luminance/luminance_fixture.hpp"
#include "runtime/task.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

namespace ovra::tools::connectors::luminance {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using json::Json;

// Blocks on one tool call under a 30 s watchdog and unwraps the watchdog's result into the tool's
// own ToolResult.
ToolResult call(LuminanceConnector& c, std::string tool, Json input) {
    return runtime::block_on(runtime::with_timeout(30s, c.call(std::move(tool), std::move(input)))).value();
}

// Turns either outcome into one comparable string. A success becomes "(success) " plus its compact
// JSON, for example (success) {"ok":true}; a failure becomes its written tool error.
std::string error_of(const ToolResult& r) {
    return r ? "(success) " + r->dump() : write_tool_error(r.error());
}

// Every path answers 200 with an empty JSON object for GET, POST and PATCH, and DELETE answers 204
// with no body.
Json ok_any() {
    return Json::array({route("GET", "*", {{{"status", 200}, {"body", "{}"}}}),
                        route("POST", "*", {{{"status", 200}, {"body", "{}"}}}),
                        route("PATCH", "*", {{{"status", 200}, {"body", "{}"}}}),
                        route("DELETE", "*", {{{"status", 204}}})});
}

TEST(LuminanceRequests, InputBecomesPathQueryAndBody) {
    LuminanceStub stub(ok_any());
    auto c = connector_for(stub, LuminanceAuth::AccessToken, [] {
        auto s = std::make_shared<MemorySecrets>();
        s->items[std::string(kAccessTokenKey)] = "pasted-token";
        return s;
    }());
    struct Case {
        const char* name;
        const char* tool;
        Json input;
        std::string method, path, query, body, content_type;
    };
    // Example: document_id "a b/c" goes out as "a+b%2Fc". The space becomes a plus and the slash
    // is percent-encoded, so the value stays one path segment. Object filter values are sent as
    // JSON with sorted keys.
    const Case cases[] = {
        {"space and slash in a path value",
         "get_document",
         {{"project_id", 7}, {"document_id", "a b/c"}},
         "GET",
         "/api2/projects/7/documents/a+b%2Fc",
         "",
         "",
         ""},
        {"a query in a path value stays in the path",
         "get_document",
         {{"project_id", 7}, {"document_id", "x?x=1&y"}},
         "GET",
         "/api2/projects/7/documents/x%3Fx%3D1%26y",
         "",
         "",
         ""},
        {"a boolean path value",
         "get_document",
         {{"project_id", 7}, {"document_id", true}},
         "GET",
         "/api2/projects/7/documents/true",
         "",
         "",
         ""},
        {"an array repeats its name",
         "retrieve_annotation_text",
         {{"project_id", 1}, {"document_id", 2}, {"id", {1, 2}}, {"fullParagraph", "true"}},
         "GET",
         "/api2/projects/1/documents/2/annotations/annotationText",
         "id=1&id=2&fullParagraph=true",
         "",
         ""},
        {"a filter entry",
         "update_matters_by_filter",
         {{"project_id", 3}, {"body", {{"state", "archived"}}}, {"filter", {{"state", "closed"}}}},
         "PATCH",
         "/api2/projects/3/matters",
         "state=closed",
         R"({"state":"archived"})",
         "application/json"},
        {"an object filter value goes as sorted compact JSON",
         "delete_matters_by_filter",
         {{"project_id", 3}, {"filter", {{"info", {{"b", 1}, {"a", 2}}}}}},
         "DELETE",
         "/api2/projects/3/matters",
         "info=%7B%22a%22%3A2%2C%22b%22%3A1%7D",
         "",
         ""},
        {"declared filters count as filters",
         "delete_documents_by_filter",
         {{"project_id", 3}, {"id", 9}, {"filter", nullptr}},
         "DELETE",
         "/api2/projects/3/documents",
         "id=9",
         "",
         ""},
        {"a file body",
         "upload_document_into_folder",
         {{"project_id", 1}, {"folder_id", 2}, {"name", "a&b.txt"}, {"content_base64", "aGVsbG8="}},
         "POST",
         "/api2/projects/1/folders/2/upload",
         "name=a%26b.txt",
         "hello",
         "application/octet-stream"},
        {"a filter on an operation that is not bulk is ignored",
         "list_matters",
         {{"project_id", 3}, {"filter", {{"x", 1}}}, {"limit", 5}},
         "GET",
         "/api2/projects/3/matters",
         "limit=5",
         "",
         ""},
    };
    // Each case must add exactly one request, so the last request recorded belongs to that case.
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.name);
        auto before = stub.requests().size();
        auto result = call(*c, c2.tool, c2.input);
        ASSERT_TRUE(result.has_value()) << error_of(result);
        auto requests = stub.requests();
        ASSERT_EQ(requests.size(), before + 1);
        const auto& r = requests.back();
        EXPECT_EQ(r["method"], c2.method);
        EXPECT_EQ(r["path"], c2.path);
        EXPECT_EQ(r["query"], c2.query);
        EXPECT_EQ(LuminanceStub::body_of(r), c2.body);
        EXPECT_EQ(r["headers"].value("content-type", ""), c2.content_type);
        // The pasted token, the user agent and the Accept header are checked on every case, not
        // only on the first one.
        EXPECT_EQ(r["headers"]["authorization"], "Bearer pasted-token");
        EXPECT_EQ(r["headers"]["user-agent"], "Ovra-Desktop/0.5.11");
        EXPECT_EQ(r["headers"]["accept"], "application/json, */*");
    }
}

TEST(LuminanceRequests, StoredAddressIsUsedInItsNormalForm) {
    LuminanceStub stub(ok_any());
    auto secrets = std::make_shared<MemorySecrets>();
    secrets->items[std::string(kAccessTokenKey)] = "pasted-token";
    auto c = connector_for(stub, LuminanceAuth::AccessToken, secrets);
    (void)c->set_config(LuminanceConfig{" FIRM1/", LuminanceAuth::AccessToken});
    auto result = call(*c, "get_system_data", nullptr);
    ASSERT_TRUE(result.has_value()) << error_of(result);
    ASSERT_EQ(stub.requests().size(), 1u);
    // The request reaches the stub under the instance's host, so the unusual stored form was
    // normalised first.
    EXPECT_EQ(stub.requests()[0]["headers"]["host"], instance_host());
}

TEST(LuminanceRequests, BadInputIsRefusedBeforeAnythingIsSent) {
    LuminanceStub stub(ok_any());
    auto c = connector_for(stub, LuminanceAuth::ClientCredentials, client_secrets());
    struct Case {
        const char* tool;
        Json input;
        std::string error;
    };
    // An empty string and an array are both refused as not a string or number. A filter whose only
    // value is null counts as no filter at all.
    const Case cases[] = {
        {"get_document", {{"project_id", 7}}, "invalid input: document_id is required"},
        {"get_document", {{"project_id", 7}, {"document_id", nullptr}}, "invalid input: document_id is required"},
        {"get_document",
         {{"project_id", 7}, {"document_id", ""}},
         "invalid input: document_id must be a string or number"},
        {"get_document",
         {{"project_id", 7}, {"document_id", {1}}},
         "invalid input: document_id must be a string or number"},
        {"get_document",
         {{"project_id", 7}, {"document_id", ".."}},
         R"(invalid input: document_id must not be "." or "..")"},
        {"retrieve_annotation_text",
         {{"project_id", 1}, {"document_id", 2}, {"id", Json::array({1, {{"x", 1}}})}},
         "invalid input: id must hold strings, numbers or booleans"},
        {"update_matters_by_filter",
         {{"project_id", 3}, {"body", Json::object()}},
         "invalid input: update_matters_by_filter changes every record its filters match, so at least one filter is "
         "required"},
        {"update_matters_by_filter",
         {{"project_id", 3}, {"body", Json::object()}, {"filter", {{"state", nullptr}}}},
         "invalid input: update_matters_by_filter changes every record its filters match, so at least one filter is "
         "required"},
        {"update_matters_by_filter",
         {{"project_id", 3}, {"body", Json::object()}, {"filter", Json::array()}},
         "invalid input: filter must be an object of field: value"},
        {"update_matter", {{"project_id", 3}, {"matter_id", 4}}, "invalid input: body is required"},
        {"upload_document_into_folder",
         {{"project_id", 1}, {"folder_id", 2}, {"name", "x"}},
         "invalid input: content_base64 is required"},
        {"get_system_data", Json::array(), "invalid input: arguments must be an object"},
        {"no_such_tool", Json::object(), "unknown tool: no_such_tool"},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.error);
        auto result = call(*c, c2.tool, c2.input);
        EXPECT_EQ(error_of(result), c2.error);
    }
    // This value is the earlier upload content without its trailing padding. It must be refused as
    // not base64 rather than decoded leniently.
    auto unpadded = call(*c, "upload_document_into_folder",
                         {{"project_id", 1}, {"folder_id", 2}, {"name", "x"}, {"content_base64", "aGVsbG8"}});
    EXPECT_TRUE(error_of(unpadded).starts_with("invalid input: content_base64 is not base64: ")) << error_of(unpadded);
    // None of the refused calls, even the ones whose credentials were ready, sent a request.
    EXPECT_TRUE(stub.requests().empty());

    (void)c->set_config(std::nullopt);
    EXPECT_EQ(error_of(call(*c, "get_system_data", nullptr)), "connector not authenticated");
}

TEST(LuminanceReplies, EachKindOfReplyBecomesItsResult) {
    std::string long_body(600, 'x');
    // 11 bytes by explicit length. The last two are not valid UTF-8, so this download has to come
    // back base64-encoded.
    std::string pdf("%PDF-1.7\n\xff\xfe", 11);
    LuminanceStub stub(Json::array({
        token_route({token_reply("t1")}),
        route("GET", "/api2/", {{{"status", 200}, {"body", "not json"}}}),
        route("GET", "/api2/users/me", {{{"status", 200}, {"body_json", {{"id", 1}}}}}),
        route("DELETE", "/api2/projects/1/matters/2", {{{"status", 204}}}),
        route("GET", "/api2/projects/1/matters/2", {{{"status", 429}, {"body", "slow down"}}}),
        route("GET", "/api2/projects/1/matters/3", {{{"status", 500}, {"body", long_body + " \n\t "}}}),
        route("GET", "/api2/projects/1/matters/4", {{{"status", 404}, {"body", "  "}}}),
        route("GET", "/api2/projects/1/matters/5",
              {{{"status", 302}, {"headers", {{"Location", "/api2/projects/1/matters/6"}}}}}),
        route("GET", "/api2/projects/1/documents/1/download",
              {{{"status", 200},
                {"headers",
                 {{"Content-Type", "application/pdf"}, {"Content-Disposition", "attachment; filename=\"report.pdf\""}}},
                {"body_base64", base64::encode(pdf)}}}),
        route("GET", "/api2/projects/1/documents/2/download",
              {{{"status", 200}, {"headers", {{"Content-Type", "text/plain; charset=utf-8"}}}, {"body", "héllo"}}}),
        route("GET", "/api2/projects/1/documents/3/download",
              {{{"status", 200}, {"body_size", kLuminanceResponseLimit}}}),
        route("GET", "/api2/projects/1/documents/4/download",
              {{{"status", 200}, {"body_size", kLuminanceResponseLimit + 1}}}),
    }));
    auto c = connector_for(stub, LuminanceAuth::ClientCredentials, client_secrets());

    // A 200 body that is not JSON is wrapped as {"text": body}, JSON bodies come back as parsed,
    // and a 204 becomes {"status": 204}.
    EXPECT_EQ(call(*c, "get_system_data", nullptr).value(), (Json{{"text", "not json"}}));
    EXPECT_EQ(call(*c, "get_current_user_user_associated_with_authentication_token", nullptr).value(),
              (Json{{"id", 1}}));
    EXPECT_EQ(call(*c, "delete_matter", {{"project_id", 1}, {"matter_id", 2}}).value(), (Json{{"status", 204}}));

    struct Failure {
        int matter;
        std::string error;
    };
    // Error bodies are trimmed and cut at 500 characters: 600 'x' plus trailing whitespace leaves
    // the first 500 'x'. An all-space body adds nothing after the status, and a 302 is an error
    // like any other.
    const Failure failures[] = {
        {2,
         "execution failed: Luminance's rate limit was reached (100 requests every 10 minutes). Try again in a few "
         "minutes."},
        {3, "execution failed: Luminance answered 500 Internal Server Error: " + long_body.substr(0, 500)},
        {4, "execution failed: Luminance answered 404 Not Found"},
        {5, "execution failed: Luminance answered 302 Found"},
    };
    for (const auto& f : failures) {
        SCOPED_TRACE(f.matter);
        EXPECT_EQ(error_of(call(*c, "get_matter", {{"project_id", 1}, {"matter_id", f.matter}})), f.error);
    }
    // The 302 reply was reported, not followed to its Location.
    EXPECT_TRUE(stub.requests_to("/api2/projects/1/matters/6").empty()) << "a redirect was followed";

    // The filename comes from Content-Disposition and the content type from Content-Type;
    // size_bytes counts the raw 11 bytes.
    auto pdf_result = call(*c, "download_document_data_file", {{"project_id", 1}, {"document_id", 1}}).value();
    EXPECT_EQ(pdf_result, (Json{{"filename", "report.pdf"},
                                {"content_type", "application/pdf"},
                                {"size_bytes", 11},
                                {"encoding", "base64"},
                                {"content", base64::encode(pdf)}}));
    // A text body comes back as utf8. With no Content-Disposition the filename is null.
    auto text_result = call(*c, "download_document_data_file", {{"project_id", 1}, {"document_id", 2}}).value();
    EXPECT_EQ(text_result["encoding"], "utf8");
    EXPECT_EQ(text_result["content"], "héllo");
    EXPECT_EQ(text_result["filename"], nullptr);

    // A body of exactly kLuminanceResponseLimit bytes passes, and one byte more is refused.
    auto at_limit = call(*c, "download_document_data_file", {{"project_id", 1}, {"document_id", 3}});
    ASSERT_TRUE(at_limit.has_value()) << error_of(at_limit);
    EXPECT_EQ((*at_limit)["size_bytes"], kLuminanceResponseLimit);
    EXPECT_EQ(error_of(call(*c, "download_document_data_file", {{"project_id", 1}, {"document_id", 4}})),
              "execution failed: Luminance's response is larger than 20 MB");
}

TEST(LuminanceTokens, ConcurrentCallsShareOneTokenRequest) {
    // The token endpoint answers slowly, so the ten calls pile up behind the first one's request.
    LuminanceStub stub(Json::array({
        token_route(
            {{{"status", 200}, {"delay", 0.3}, {"body_json", {{"access_token", "shared"}, {"expires_in", 3600}}}}}),
        route("GET", "/api2/", {{{"status", 200}, {"body", "{}"}}}),
    }));
    auto c = connector_for(stub, LuminanceAuth::ClientCredentials, client_secrets());
    std::vector<runtime::TaskHandle> tasks;
    std::atomic<int> succeeded{0};
    // Takes raw pointers, so the coroutine captures nothing. The connector and the counter outlive
    // every task because each task is joined below.
    auto one_call = [](LuminanceConnector* connector, std::atomic<int>* count) -> runtime::Task<void> {
        auto calling = connector->call("get_system_data", nullptr);
        auto result = co_await std::move(calling);
        if (result) ++*count;
    };
    for (int i = 0; i < 10; ++i) tasks.push_back(runtime::spawn(one_call(c.get(), &succeeded)));
    // Each join has its own 30 s watchdog, so one stuck call fails the test instead of blocking
    // it.
    for (auto& t : tasks) runtime::block_on(runtime::with_timeout(30s, t.join()));
    EXPECT_EQ(succeeded.load(), 10);

    // Ten calls made one token request, using Basic auth over "client id:client secret", a form
    // body and no Accept header.
    auto token_requests = stub.requests_to("/auth/oauth2/token");
    ASSERT_EQ(token_requests.size(), 1u);
    const auto& t = token_requests[0];
    EXPECT_EQ(t["headers"]["authorization"], "Basic " + base64::encode("cid:csecret"));
    EXPECT_EQ(t["headers"]["content-type"], "application/x-www-form-urlencoded");
    EXPECT_FALSE(t["headers"].contains("accept"));
    EXPECT_EQ(LuminanceStub::body_of(t), "grant_type=client_credentials");
    // Every API request carried the one shared token.
    for (const auto& r : stub.requests_to("/api2/")) EXPECT_EQ(r["headers"]["authorization"], "Bearer shared");
}

TEST(LuminanceTokens, LifetimeDecidesReuse) {
    struct Case {
        const char* name;
        std::optional<int> expires_in;
        std::size_t token_requests_for_three_calls;
    };
    // 30 s is within the 60 s margin, so each of the three calls fetches a new token, 3 in all. No
    // lifetime or 3600 s keeps a single token.
    const Case cases[] = {{"no lifetime: kept until a 401", std::nullopt, 1},
                          {"an hour", 3600, 1},
                          {"within the 60 s margin at once", 30, 3}};
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.name);
        LuminanceStub stub(Json::array({token_route({token_reply("t", c2.expires_in)}),
                                        route("GET", "/api2/", {{{"status", 200}, {"body", "{}"}}})}));
        auto c = connector_for(stub, LuminanceAuth::ClientCredentials, client_secrets());
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(call(*c, "get_system_data", nullptr).has_value());
        EXPECT_EQ(stub.requests_to("/auth/oauth2/token").size(), c2.token_requests_for_three_calls);
    }
}

TEST(LuminanceTokens, RejectedTokenIsRenewedOnce) {
    // The token stub hands out its replies in order: "old", then "new", then "newer".
    LuminanceStub stub(Json::array({
        token_route({token_reply("old"), token_reply("new"), token_reply("newer")}),
        route("GET", "/api2/", {{{"status", 401}}, {{"status", 200}, {"body", R"({"ok":true})"}}}),
        route("GET", "/api2/users", {{{"status", 401}, {"body_size", 30'000'000}}}),
    }));
    auto c = connector_for(stub, LuminanceAuth::ClientCredentials, client_secrets());

    // The first GET /api2/ with "old" gets 401. The token is renewed to "new" and the repeated
    // request gets the 200.
    EXPECT_EQ(call(*c, "get_system_data", nullptr).value(), (Json{{"ok", true}}));
    auto api = stub.requests_to("/api2/");
    ASSERT_EQ(api.size(), 2u);
    EXPECT_EQ(api[0]["headers"]["authorization"], "Bearer old");
    EXPECT_EQ(api[1]["headers"]["authorization"], "Bearer new");
    EXPECT_EQ(stub.requests_to("/auth/oauth2/token").size(), 2u);

    // A second refusal is the answer, and its (oversized) body is never read.
    EXPECT_EQ(error_of(call(*c, "list_users", nullptr)),
              "execution failed: Luminance refused a freshly issued token. Check the service user's API access.");
    // /api2/users was asked twice: once with "new", refused, then once after renewing to "newer",
    // refused again, with no third try.
    EXPECT_EQ(stub.requests_to("/api2/users").size(), 2u);
    EXPECT_EQ(stub.requests_to("/auth/oauth2/token").size(), 3u);
}

// The stub sends the head of these replies, then resets the connection before any body byte.
TEST(LuminanceTokens, AReplyWhoseBodyBrokeKeepsItsStatus) {
    // A reply whose head announces 100 body bytes, after which the stub resets the connection.
    auto cut = [](int status) { return Json{{"status", status}, {"body_size", 100}, {"reset_after_head", true}}; };
    LuminanceStub stub(Json::array({
        token_route({token_reply("old"), token_reply("new")}),
        route("GET", "/api2/", {cut(401), {{"status", 200}, {"body", R"({"ok":true})"}}}),
        route("GET", "/api2/users", {cut(500)}),
    }));
    auto c = connector_for(stub, LuminanceAuth::ClientCredentials, client_secrets());

    // A 401 is a refused token however its body ended: renewed, and the call repeated.
    EXPECT_EQ(error_of(call(*c, "get_system_data", nullptr)), R"((success) {"ok":true})");
    auto api = stub.requests_to("/api2/");
    ASSERT_EQ(api.size(), 2u);
    EXPECT_EQ(api[1]["headers"]["authorization"], "Bearer new");

    // Any other status needs its body, so losing it is a connection failure, not retried.
    EXPECT_TRUE(error_of(call(*c, "list_users", nullptr)).starts_with("could not reach Luminance: "));
    // /api2/users was asked once, and no token was fetched beyond the two used by the first call.
    EXPECT_EQ(stub.requests_to("/api2/users").size(), 1u);
    EXPECT_EQ(stub.requests_to("/auth/oauth2/token").size(), 2u);
}

// The stub sends the head of a 401 with its body's length, then nothing, for longer than the
// connector's time limit. That body is never used: the call acts on the head at once, where one
// waiting for the body would keep the caller until the limit passed.
TEST(LuminanceTokens, ARefusalIsActedOnAtItsHead) {
    // A 401 head that announces 100 body bytes, then holds the connection for 90 s without sending
    // them.
    const Json held = {{"status", 401}, {"body_size", 100}, {"hold_after_head", 90}};
    auto pasted = std::make_shared<MemorySecrets>();
    pasted->items[std::string(kAccessTokenKey)] = "pasted";
    struct Case {
        const char* name;
        LuminanceAuth mode;
        std::shared_ptr<MemorySecrets> secrets;
        Json api_replies;
        std::string want;
        std::size_t api_requests;
    };
    // Client credentials renew the token and repeat the request, 2 API requests. A pasted access
    // token cannot be renewed, so its refusal is the answer after 1 request.
    const Case cases[] = {
        {"client credentials: renewed and repeated", LuminanceAuth::ClientCredentials, client_secrets(),
         Json::array({held, {{"status", 200}, {"body", R"({"ok":true})"}}}), R"((success) {"ok":true})", 2},
        {"access token: its refusal", LuminanceAuth::AccessToken, pasted, Json::array({held}),
         "execution failed: Luminance rejected the access token, which has probably expired. Reconnect Luminance "
         "in Settings with a new token, or with a Client ID and Secret.",
         1},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.name);
        LuminanceStub stub(Json::array(
            {token_route({token_reply("old"), token_reply("new")}), route("GET", "/api2/", c2.api_replies)}));
        auto c = connector_for(stub, c2.mode, c2.secrets);
        // The watchdog is far inside the connector's 60 s and far beyond an answer acted on at once.
        auto answer = runtime::block_on(runtime::with_timeout(10s, c->call("get_system_data", nullptr)));
        // No answer within the watchdog fails this case, and the loop moves on to the next one.
        if (!answer) {
            ADD_FAILURE() << "no answer within 10 s: the call waited for the body";
            continue;
        }
        EXPECT_EQ(error_of(*answer), c2.want);
        EXPECT_EQ(stub.requests_to("/api2/").size(), c2.api_requests);
    }
}

TEST(LuminanceTokens, PastedTokenIsNeverRenewed) {
    // Even with a token route available, the 401 on a pasted token must not lead to a token
    // request.
    LuminanceStub stub(Json::array({token_route({token_reply("x")}), route("GET", "/api2/", {{{"status", 401}}})}));
    auto secrets = std::make_shared<MemorySecrets>();
    secrets->items[std::string(kAccessTokenKey)] = "pasted";
    auto c = connector_for(stub, LuminanceAuth::AccessToken, secrets);
    EXPECT_EQ(error_of(call(*c, "get_system_data", nullptr)),
              "execution failed: Luminance rejected the access token, which has probably expired. Reconnect Luminance "
              "in Settings with a new token, or with a Client ID and Secret.");
    EXPECT_EQ(stub.requests_to("/api2/").size(), 1u);
    EXPECT_TRUE(stub.requests_to("/auth/oauth2/token").empty());
}

// Each token contains CR/LF or a NUL. A new connector per token picks up the changed secret, and
// each call is refused before it sends anything.
TEST(LuminanceTokens, StoredTokenWithAControlCharacterNeverReachesAHeader) {
    LuminanceStub stub(Json::array({route("GET", "/api2/", {{{"status", 200}, {"body", "{}"}}})}));
    auto secrets = std::make_shared<MemorySecrets>();
    for (const std::string& token :
         std::vector<std::string>{"pasted\r\nX-Injected: 1", "pasted\nX", std::string("pas\0ted", 7)}) {
        SCOPED_TRACE(json::Json(token).dump());
        secrets->items[std::string(kAccessTokenKey)] = token;
        auto c = connector_for(stub, LuminanceAuth::AccessToken, secrets);
        EXPECT_EQ(error_of(call(*c, "get_system_data", nullptr)),
                  "execution failed: the access token contains a control character");
    }
    EXPECT_TRUE(stub.requests().empty());
}

TEST(LuminanceTokens, TokenEndpointFailures) {
    struct Case {
        const char* name;
        Json reply;
        std::string error;
    };
    // A 401, a 400 and a 401 whose body was cut all read as bad credentials. A negative lifetime
    // or a token with a control character is reported like a missing token.
    const Case cases[] = {
        {"bad client", {{"status", 401}}, "execution failed: Luminance rejected the Client ID or Client Secret."},
        {"bad request",
         {{"status", 400}, {"body", "invalid_client"}},
         "execution failed: Luminance rejected the Client ID or Client Secret."},
        {"bad client, its body cut off",
         {{"status", 401}, {"body_size", 100}, {"reset_after_head", true}},
         "execution failed: Luminance rejected the Client ID or Client Secret."},
        {"server error",
         {{"status", 503}, {"body", "down"}},
         "execution failed: Luminance token endpoint: Luminance answered 503 Service Unavailable: down"},
        {"no token",
         {{"status", 200}, {"body_json", {{"token_type", "bearer"}}}},
         "execution failed: Luminance's token response had no access_token"},
        {"negative lifetime",
         {{"status", 200}, {"body_json", {{"access_token", "t"}, {"expires_in", -5}}}},
         "execution failed: Luminance's token response had no access_token"},
        {"a token that would add a header",
         {{"status", 200}, {"body_json", {{"access_token", "t\r\nX-Injected: 1"}}}},
         "execution failed: Luminance's token response had no access_token"},
        {"a token with a tab",
         {{"status", 200}, {"body_json", {{"access_token", "t\tu"}}}},
         "execution failed: Luminance's token response had no access_token"},
    };
    for (const auto& c2 : cases) {
        SCOPED_TRACE(c2.name);
        LuminanceStub stub(Json::array({token_route({c2.reply}), route("GET", "/api2/", {{{"status", 200}}})}));
        auto c = connector_for(stub, LuminanceAuth::ClientCredentials, client_secrets());
        EXPECT_EQ(error_of(call(*c, "get_system_data", nullptr)), c2.error);
        // A failed token fetch is never followed by an API request.
        EXPECT_TRUE(stub.requests_to("/api2/").empty());
    }

    // An empty stub with no stored client secrets answers "not authenticated". With failing_loads,
    // the keyring's own error passes through, and neither case sends a request.
    LuminanceStub stub(Json::array());
    auto missing = std::make_shared<MemorySecrets>();
    auto c = connector_for(stub, LuminanceAuth::ClientCredentials, missing);
    EXPECT_EQ(error_of(call(*c, "get_system_data", nullptr)), "connector not authenticated");
    missing->failing_loads = true;
    EXPECT_EQ(error_of(call(*c, "get_system_data", nullptr)), "execution failed: keyring is locked");
    EXPECT_TRUE(stub.requests().empty());
}

TEST(LuminanceTransport, UnreachableAndSlowInstances) {
    // The 2 s delay is far beyond the 300 ms timeout given to the slow connector below.
    LuminanceStub stub(Json::array({route("GET", "/api2/", {{{"status", 200}, {"delay", 2.0}, {"body", "{}"}}})}));
    auto secrets = std::make_shared<MemorySecrets>();
    secrets->items[std::string(kAccessTokenKey)] = "pasted";

    auto options = stub.options();
    options.timeout = 300ms;
    // Built directly from the stub's options with only the timeout shortened, so everything else
    // matches connector_for.
    auto slow = std::make_shared<LuminanceConnector>(std::make_unique<NoConfigStore>(), secrets,
                                                     CredentialStatus::Ready, options);
    (void)slow->set_config(LuminanceConfig{instance_url(), LuminanceAuth::AccessToken});
    EXPECT_TRUE(error_of(call(*slow, "get_system_data", nullptr)).starts_with("could not reach Luminance: "));

    auto c = connector_for(stub, LuminanceAuth::ClientCredentials, client_secrets());
    // With the stub stopped, the token request is the first connection that fails, so the error
    // message names that request.
    stub.stop();
    EXPECT_TRUE(error_of(call(*c, "get_system_data", nullptr)).starts_with("could not reach token request failed: "));
}

}  // namespace
}  // namespace ovra::tools::connectors::luminance
