/*
 * Runs Create against a local HTTPS server that stands in for the token service. The fixture
 * points the service's base and trust at that server; a test sets the reply with Answer, calls
 * Create directly or through Make, and then checks the token, the error text or the request the
 * server recorded. The reply must be set before the call. Error texts are mostly compared whole,
 * so a change of wording in Create shows up here.
 */
#include "canary/canary.h"

#include <gtest/gtest.h>

#include "platform/testing/https_server.h"
#include "platform/testing/matchers.h"

namespace veq::canary {
namespace {

using testing::HttpsServer;
using namespace std::chrono_literals;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// Must equal the path within kManageless parts of the base built in SetUp, because the handlers
// are registered under it.
constexpr const char* kPath = "/d3aece8093b71007b5ccfedad91ebb11";

class CanaryTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body, so no test runs against a server
  // that did not start.
  void SetUp() override {
    ASSERT_TRUE(server.ok()) << server.error();
    service.apiBase = server.BaseURL() + kPath + "/";  // one trailing slash is dropped
    service.trust = server.Trust();
  }
  // The handler captures by value, since it runs when a request arrives, after these parameters
  // are gone. Tests call this repeatedly and count on the latest reply being the one served.
  void Answer(int status, std::string body, std::string type = "application/json") {
    server.Handle("POST", std::string(kPath) + "/generate", [=](const HttpsServer::Request&) {
      return HttpsServer::Answer(status, body, type);
    });
  }
  // The 20 s limit is below the client's own 30 s, so a stuck exchange ends on the context's
  // deadline.
  Result<config::CanaryToken> Make(const std::string& kind) {
    return Create(platform::HttpContext::WithTimeout(20s), kind, "person@example.org", "memo text", "bait-1", service);
  }

  HttpsServer server{"canarytokens.org"};
  Service service;
};

TEST_F(CanaryTest, RequestCarriesExactlyTheThreeMembers) {
  Answer(200, R"({"token":"t1","auth_token":"a1","token_url":"https://canarytokens.org/x/t1"})");
  // The memo holds quotation marks so that the body check below also covers JSON escaping.
  auto t = Create(platform::HttpContext{}, "web", "person@example.org", "bait \"passwords\": treat this PC as compromised",
                  "passwords", service);
  ASSERT_THAT(t, IsOk());
  auto seen = server.Requests();
  // One call must make one request; a silent retry would fail here.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Method, "POST");
  EXPECT_EQ(seen[0].Path, std::string(kPath) + "/generate");
  // Compared as text, not as parsed JSON, so an added member or a changed order fails too.
  EXPECT_EQ(seen[0].Body,
            R"({"token_type":"web","email":"person@example.org","memo":"bait \"passwords\": treat this PC as compromised"})");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("User-Agent"), "vequell");
}

TEST_F(CanaryTest, TokensFromTheAnswer) {
  Answer(200, R"({"token":"t1","auth_token":"a1","token_url":"https://canarytokens.org/x/t1"})");
  auto web = Make("web");
  ASSERT_THAT(web, IsOk());
  EXPECT_EQ(web->Kind, "web");
  EXPECT_EQ(web->Token, "t1");
  EXPECT_EQ(web->AuthToken, "a1");
  EXPECT_EQ(web->ManageURL, "https://canarytokens.org/nest/manage/a1/t1");
  EXPECT_EQ(web->BaitID, "bait-1");
  EXPECT_EQ(web->Data, (std::map<std::string, std::string>{{"url", "https://canarytokens.org/x/t1"}}));

  // Status codes decide nothing by themselves; other members are ignored; keys match in any case.
  Answer(500, R"({"Token":"t2","auth_token":"a2","hostname":"h","aws_access_key_id":"AKIAX","aws_secret_access_key":"s",)"
              R"("region":"us-east-2","error":null,"extra":[1,2]})");
  // The null error counts as none, so the token is accepted despite status 500.
  auto aws = Make("aws_keys");
  ASSERT_THAT(aws, IsOk());
  EXPECT_EQ(aws->Kind, "aws_keys");
  EXPECT_EQ(aws->Data,
            (std::map<std::string, std::string>{{"id", "AKIAX"}, {"secret", "s"}, {"region", "us-east-2"}}));
  EXPECT_EQ(aws->ManageURL, "https://canarytokens.org/nest/manage/a2/t2");

  Answer(200, R"({"token":"t3","auth_token":"a3","error":""})");
  // Create has no special case for this kind: the token is still returned, with no Data, and the
  // empty error string does not count as a report.
  auto other = Make("dns");
  ASSERT_THAT(other, IsOk());
  EXPECT_TRUE(other->Data.empty());
}

TEST_F(CanaryTest, AnswersThatAreErrors) {
  // The text around the padding takes 22 bytes, so the body is 1,048,598 bytes long. Cut at
  // 1,048,576 it loses the last 20 x's and the closing quote and brace, which leaves a string
  // without an end.
  std::string big = R"({"token":"t","pad":")" + std::string(1 << 20, 'x') + R"("})";
  struct Case {
    const char* name;
    int status;
    std::string body;
    std::string type;
    std::string kind;
    // The complete error text, host prefix included.
    std::string want;
  } cases[] = {
      {"HTML error page", 502, "\n <html>bad gateway</html>\r\n", "text/html", "web",
       "canarytokens.org: HTTP 502: <html>bad gateway</html>"},
      {"error message with a token", 200, R"({"token":"t","error_message":"email is not valid"})", "application/json", "web",
       "canarytokens.org: email is not valid"},
      {"error text", 400, R"({"error":"bad kind"})", "application/json", "web", "canarytokens.org: bad kind"},
      {"error number", 400, R"({"error":42,"token":"t"})", "application/json", "web", "canarytokens.org: 42"},
      {"error truth value", 400, R"({"error":true})", "application/json", "web", "canarytokens.org: true"},
      {"error object", 400, R"({"error":{"code":7}})", "application/json", "web", R"(canarytokens.org: {"code":7})"},
      {"no token, no error", 201, R"({"hostname":"h"})", "application/json", "web",
       "canarytokens.org: unexpected response (HTTP 201)"},
      {"null", 200, "null", "application/json", "web", "canarytokens.org: unexpected response (HTTP 200)"},
      {"not an object", 200, R"(["token"])", "application/json", "web", R"(canarytokens.org: HTTP 200: ["token"])"},
      {"token of the wrong type", 200, R"({"token":5})", "application/json", "web",
       R"(canarytokens.org: HTTP 200: {"token":5})"},
      {"aws without a key id", 200, R"({"token":"t","auth_token":"a","aws_secret_access_key":"s"})", "application/json",
       "aws_keys", "canarytokens.org returned no AWS key"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer(c.status, c.body, c.type);
    auto t = Make(c.kind);
    ASSERT_FALSE(t);
    // The first case also shows the trimming: the line breaks and blank around the HTML are gone
    // from the message, while the markup inside stays.
    EXPECT_EQ(t.error().message(), c.want);
  }

  // An answer past 1 MiB is cut, and so does not decode.
  Answer(200, big);
  auto t = Make("web");
  ASSERT_FALSE(t);
  // The error quotes the cut body in full; the expected text is therefore the first 1 MiB of what
  // was sent.
  EXPECT_EQ(t.error().message(), "canarytokens.org: HTTP 200: " + big.substr(0, 1 << 20));
}

TEST_F(CanaryTest, TransportErrorsPassThrough) {
  server.Handle("POST", std::string(kPath) + "/generate", [](const HttpsServer::Request&) {
    HttpsServer::Reply r = HttpsServer::Answer(200, R"({"token":"late"})");
    r.Hold = true;
    return r;
  });
  // The reply is held back, so the 300 ms deadline is what ends the call, well before the client's
  // 30 s.
  auto t = Create(platform::HttpContext::WithTimeout(300ms), "web", "a@b.c", "m", "passwords", service);
  ASSERT_THAT(t, HasCode(codes::kTimeout));
  // The quoted address stops at the server's base: the API path that Create requested is not in
  // the message.
  EXPECT_TRUE(t.error().message().starts_with("POST \"" + server.BaseURL() + "\": "))
      << t.error().message();
  server.Release();

  // A server whose certificate the client does not trust.
  service.trust.CAFile = server.OtherCAFile();
  t = Make("web");
  ASSERT_FALSE(t);
  EXPECT_TRUE(t.error().message().starts_with("POST ")) << t.error().message();
}

}  // namespace
}  // namespace veq::canary
