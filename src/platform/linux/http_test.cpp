/*
 * Runs HttpDo against a real HTTPS server in the same process and checks what the caller gets
 * back: the answer, the error text and the error code. Most cases share one fixture, which starts
 * the server and supplies options that trust it; a test registers its handlers, sends, then looks
 * at the result and often at the requests the server recorded. A server status such as 302 or 404
 * is still a successful result, while time limits, cancelling, refused redirects and certificate
 * trouble come back as errors. The machine test takes name lookup and trust from the modelled
 * machine instead of the options.
 */
#include "platform/http.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "platform/fs.h"
#include "platform/linux/model.h"
#include "platform/testing/https_server.h"
#include "platform/testing/machine_root.h"
#include "platform/testing/matchers.h"

namespace veq::platform {
namespace {

using testing::HttpsServer;
using namespace std::chrono_literals;
using ::veq::testing::HasCode;
using ::veq::testing::IsOk;

// GoogleTest builds a new fixture for each test, so handlers and recorded requests never carry
// over from one test to the next.
class HttpTest : public ::testing::Test {
 protected:
  // A fatal failure in SetUp skips the test body, so no test talks to a server that did not start.
  void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }

  // The 20 second limit is far above the 300ms limits used below, so a test that sets a shorter
  // one can tell which limit ended the exchange.
  HttpOptions Opts() const {
    HttpOptions o;
    o.Trust = server.Trust();
    o.Timeout = 20s;
    return o;
  }
  HttpRequest Get(const std::string& path) const { return {"GET", server.BaseURL() + path, {}, {}}; }

  HttpsServer server{"service.test"};
};

TEST_F(HttpTest, SendsTheRequestAndReadsTheAnswer) {
  // The handler asks for the content type in lower case while the request spells it Content-Type,
  // so the expected body also depends on header lookup that ignores case.
  server.Handle("POST", "/echo", [](const HttpsServer::Request& r) {
    return HttpsServer::Answer(201, "got " + r.Body + " as " + r.Header("content-type"), "text/plain");
  });
  HttpRequest req{"POST", server.BaseURL() + "/echo", {{"Content-Type", "application/json"}, {"User-Agent", "vequell"}},
                  R"({"a":1})"};
  auto resp = HttpDo(HttpContext{}, req, Opts());
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, R"(got {"a":1} as application/json)");
  EXPECT_FALSE(resp->Truncated);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("User-Agent"), "vequell");
  // With an Expect header a client may hold its body back until the server tells it to go on; the
  // request must go out without one.
  EXPECT_EQ(seen[0].Header("Expect"), "");
}

TEST_F(HttpTest, CertificatesAreChecked) {
  server.Handle("GET", "/", [](const HttpsServer::Request&) { return HttpsServer::Answer(200, "hi", "text/plain"); });
  struct Case {
    const char* name;
    std::string caFile;
  } cases[] = {
      {"another CA", server.OtherCAFile()},
      {"the system's CAs", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HttpOptions o = Opts();
    // Only the CA file changes. The rest of the server's trust settings stay, so the name still
    // leads to the server and the certificate check is what fails.
    o.Trust.CAFile = c.caFile;
    auto resp = HttpDo(HttpContext{}, Get("/"), o);
    ASSERT_FALSE(resp);
    // The request was for the base URL plus "/", yet the message quotes the base URL alone: errors
    // name the origin without the path.
    EXPECT_TRUE(resp.error().message().starts_with("GET \"" + server.BaseURL() + "\": ")) << resp.error().message();
  }
  // A name the certificate does not hold fails too, though the CA is trusted.
  HttpOptions o = Opts();
  // The entry reads host:port:address. Without it other.test would fail at name lookup, and the
  // check below would pass without a certificate ever being compared.
  o.Trust.Resolve = {"other.test:" + std::to_string(server.port()) + ":127.0.0.1"};
  auto resp = HttpDo(HttpContext{}, {"GET", "https://other.test:" + std::to_string(server.port()) + "/", {}, {}}, o);
  EXPECT_FALSE(resp);
}

TEST_F(HttpTest, RedirectsAreNotFollowedUnlessAllowed) {
  std::string target = server.BaseURL() + "/there";
  server.Handle("GET", "/here", [&](const HttpsServer::Request&) {
    HttpsServer::Reply r = HttpsServer::Answer(302, "moved", "text/plain");
    r.Headers = {{"Location", target}};
    return r;
  });
  server.Handle("GET", "/there", [](const HttpsServer::Request&) { return HttpsServer::Answer(200, "arrived", "text/plain"); });
  auto resp = HttpDo(HttpContext{}, Get("/here"), Opts());
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(resp->Body, "moved");
  // One recorded request shows that /there was not contacted behind the caller's back.
  EXPECT_EQ(server.Requests().size(), 1u);

  HttpOptions o = Opts();
  o.FollowRedirects = true;
  resp = HttpDo(HttpContext{}, Get("/here"), o);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "arrived");
  // The count runs over the whole test: one request from the first exchange, then /here and /there
  // from the second, which makes three.
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(HttpTest, TimeLimits) {
  server.Handle("GET", "/slow", [](const HttpsServer::Request&) {
    HttpsServer::Reply r = HttpsServer::Answer(200, "late", "text/plain");
    // Hold makes the server sit on its answer, so the exchange can only end through a limit on the
    // client's side.
    r.Hold = true;
    return r;
  });
  {
    SCOPED_TRACE("the exchange's own limit");
    HttpOptions o = Opts();
    o.Timeout = 300ms;
    auto resp = HttpDo(HttpContext{}, Get("/slow"), o);
    ASSERT_THAT(resp, HasCode(codes::kTimeout));
  }
  {
    SCOPED_TRACE("the caller's deadline comes first");
    // Two limits apply here, 300ms from the context and 20s from Opts(), and the earlier one has
    // to win.
    auto resp = HttpDo(HttpContext::WithTimeout(300ms), Get("/slow"), Opts());
    ASSERT_THAT(resp, HasCode(codes::kTimeout));
  }
  {
    SCOPED_TRACE("a deadline already past sends nothing");
    // The blocks above have already reached the server, so the check compares with this count and
    // not with zero.
    std::size_t before = server.Requests().size();
    HttpContext ctx{std::chrono::steady_clock::now() - 1s, {}};
    auto resp = HttpDo(ctx, Get("/slow"), Opts());
    ASSERT_THAT(resp, HasCode(codes::kTimeout));
    EXPECT_EQ(server.Requests().size(), before);
  }
}

TEST_F(HttpTest, StopRequestCancels) {
  // The stop is requested inside the handler, so it comes when the request has already reached the
  // server, with no sleep to guess the moment.
  std::stop_source stop;
  server.Handle("GET", "/slow", [&](const HttpsServer::Request&) {
    stop.request_stop();  // the caller gives up while the server sits on the answer
    HttpsServer::Reply r = HttpsServer::Answer(200, "late", "text/plain");
    r.Hold = true;
    return r;
  });
  // The largest time point leaves the context without a real deadline, so the code checked below
  // must come from the stop token.
  auto resp = HttpDo(HttpContext{std::chrono::steady_clock::time_point::max(), stop.get_token()}, Get("/slow"), Opts());
  ASSERT_THAT(resp, HasCode(codes::kCancelled));
}

TEST_F(HttpTest, BodyCapStopsReading) {
  std::string big(5000, 'x');
  server.Handle("GET", "/big", [&](const HttpsServer::Request&) { return HttpsServer::Answer(200, big, "text/plain"); });
  HttpOptions o = Opts();
  o.MaxBody = 1000;
  // Reaching the cap is not an error: of 5000 bytes the first 1000 are kept, and Truncated tells
  // the caller that the rest is missing.
  auto resp = HttpDo(HttpContext{}, Get("/big"), o);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Body, std::string(1000, 'x'));
  EXPECT_TRUE(resp->Truncated);
  // The boundary case: a body exactly as long as the cap is complete and must not be marked as
  // truncated.
  o.MaxBody = 5000;
  resp = HttpDo(HttpContext{}, Get("/big"), o);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Body.size(), 5000u);
  EXPECT_FALSE(resp->Truncated);
}

TEST_F(HttpTest, ASinkTakesTheBodyOfASuccessAsItArrives) {
  // Large enough that the sink should be called more than once, which the chunk count checks
  // below.
  std::string big(300000, 'y');
  server.Handle("GET", "/big", [&](const HttpsServer::Request&) { return HttpsServer::Answer(200, big, "text/plain"); });
  std::string got;
  int chunks = 0;
  HttpOptions o = Opts();
  o.Sink = [&](std::string_view chunk) -> Status {
    got += chunk;
    ++chunks;
    return {};
  };
  auto resp = HttpDo(HttpContext{}, Get("/big"), o);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(got, big);
  EXPECT_GT(chunks, 1);
  EXPECT_TRUE(resp->Body.empty());

  // The cap holds for the sink too; a failure keeps its body for the caller.
  got.clear();
  o.MaxBody = 1000;
  resp = HttpDo(HttpContext{}, Get("/big"), o);
  ASSERT_TRUE(resp);
  EXPECT_EQ(got.size(), 1000u);
  EXPECT_TRUE(resp->Truncated);
  got.clear();
  // No handler is registered for this path, so the server answers 404. That text goes to Body, and
  // the sink, meant for the content of a success, sees nothing.
  resp = HttpDo(HttpContext{}, Get("/missing"), o);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Status, 404);
  EXPECT_EQ(resp->Body, "not found");
  EXPECT_TRUE(got.empty());

  // A sink that says stop ends the exchange with its error.
  o.MaxBody = 0;
  o.Sink = [](std::string_view) -> Status { return Fail("no room", codes::kNotEnoughMemory); };
  resp = HttpDo(HttpContext{}, Get("/big"), o);
  ASSERT_FALSE(resp);
  // The sink's own text ends the message and its code is passed on unchanged, so a caller can tell
  // its own refusal from a network failure.
  EXPECT_TRUE(resp.error().message().ends_with(": no room")) << resp.error().message();
  EXPECT_THAT(resp, HasCode(codes::kNotEnoughMemory));
}

TEST_F(HttpTest, ARedirectRuleJudgesEveryHop) {
  // Builds a chain in which /hop0 leads to /hop1 and so on, up to /hop3 leading to /hop4.
  for (int i = 1; i <= 4; ++i) {
    std::string next = server.BaseURL() + "/hop" + std::to_string(i);
    // The address is captured by value because the loop's string is gone by the time the handler
    // runs.
    server.Handle("GET", "/hop" + std::to_string(i - 1), [next](const HttpsServer::Request&) {
      HttpsServer::Reply r = HttpsServer::Answer(302, "", "text/plain");
      r.Headers = {{"Location", next}};
      return r;
    });
  }
  // Replaces the redirect at /hop3, so the chain from /hop0 now takes exactly three redirects, the
  // number the rule allows.
  server.Handle("GET", "/hop3", [](const HttpsServer::Request&) { return HttpsServer::Answer(200, "third", "text/plain"); });
  server.Handle("GET", "/plain", [](const HttpsServer::Request&) {
    HttpsServer::Reply r = HttpsServer::Answer(301, "", "text/plain");
    r.Headers = {{"Location", "http://service.test/x"}};
    return r;
  });
  HttpOptions o = Opts();
  // FollowRedirects is not set here: giving a rule is enough to have redirects followed.
  o.CheckRedirect = HttpsOnlyRedirects(3);
  auto resp = HttpDo(HttpContext{}, Get("/hop0"), o);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Body, "third");

  // With /hop3 redirecting again, the step to /hop4 is the fourth and exceeds the limit of three.
  server.Handle("GET", "/hop3", [&](const HttpsServer::Request&) {
    HttpsServer::Reply r = HttpsServer::Answer(302, "", "text/plain");
    r.Headers = {{"Location", server.BaseURL() + "/hop4"}};
    return r;
  });
  resp = HttpDo(HttpContext{}, Get("/hop0"), o);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().ends_with(": too many redirects")) << resp.error().message();
  resp = HttpDo(HttpContext{}, Get("/plain"), o);
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().ends_with(": refusing a redirect away from HTTPS")) << resp.error().message();
}

// The machine's hosts file and its extra roots: no test-only trust at all.
class HttpMachineTest : public testing::MachineRootFixture {};

// Each step supplies one more thing the exchange needs, first the name and then the trusted root,
// and the request is repeated after each to show that both are required.
TEST_F(HttpMachineTest, TheHostsFileAndTheMachinesRootsAreHonoured) {
  HttpsServer server("mirror.test");
  ASSERT_TRUE(server.ok()) << server.error();
  server.Handle("GET", "/list", [](const HttpsServer::Request&) { return HttpsServer::Answer(200, "listed", "text/plain"); });
  HttpRequest req{"GET", server.BaseURL() + "/list", {}, {}};
  HttpOptions o;
  o.Timeout = 20s;
  EXPECT_FALSE(HttpDo(HttpContext{}, req, o)) << "the name leads nowhere yet";
  ASSERT_TRUE(MkdirAll("C:\\Windows\\System32\\drivers\\etc"));
  // The name is written in mixed case and follows a comment line, so the lookup must skip comments
  // and ignore case.
  ASSERT_TRUE(WriteFile("C:\\Windows\\System32\\drivers\\etc\\hosts", "# test\n127.0.0.1  Mirror.Test\n"));
  auto resp = HttpDo(HttpContext{}, req, o);
  ASSERT_FALSE(resp) << "its certificate is not trusted yet";
  ASSERT_TRUE(AddTrustedRootForTests(server.CAPem()));
  resp = HttpDo(HttpContext{}, req, o);
  ASSERT_THAT(resp, IsOk());
  EXPECT_EQ(resp->Body, "listed");
}

TEST(Http, ConnectionRefusedIsAnError) {
  // Port 1 on loopback has no listener.
  // The error names the origin only: the path, the query and any credentials in the address stay out.
  auto resp = HttpDo(HttpContext{}, {"GET", "https://user:pw@127.0.0.1:1/hook/SECRET?key=SECRET", {}, {}}, HttpOptions{});
  ASSERT_FALSE(resp);
  EXPECT_TRUE(resp.error().message().starts_with("GET \"https://127.0.0.1:1\": ")) << resp.error().message();
  EXPECT_EQ(resp.error().message().find("SECRET"), std::string::npos) << resp.error().message();
  EXPECT_EQ(resp.error().message().find("pw"), std::string::npos) << resp.error().message();
}

// The test server itself: one that is made and dropped at once must stop, not hang.
TEST(HttpsServerHelper, StopsRightAfterStart) {
  // A race between starting and stopping need not show in a single round, so the server is made
  // and dropped ten times.
  for (int i = 0; i < 10; ++i) {
    HttpsServer s;
    ASSERT_TRUE(s.ok()) << s.error();
  }
}

}  // namespace
}  // namespace veq::platform
