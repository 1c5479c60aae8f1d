#include "platform/http.h"

#include <gtest/gtest.h>

#include <stop_token>

#include "platform/testing/https_server.h"

namespace veq::platform {
namespace {

using testing::HttpsServer;
using namespace std::chrono_literals;

class HttpTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(server.ok()) << server.error(); }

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
  server.Handle("POST", "/echo", [](const HttpsServer::Request& r) {
    return HttpsServer::Answer(201, "got " + r.Body + " as " + r.Header("content-type"), "text/plain");
  });
  HttpRequest req{"POST", server.BaseURL() + "/echo", {{"Content-Type", "application/json"}, {"User-Agent", "vequell"}},
                  R"({"a":1})"};
  auto resp = HttpDo(HttpContext{}, req, Opts());
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 201);
  EXPECT_EQ(resp->Body, R"(got {"a":1} as application/json)");
  EXPECT_FALSE(resp->Truncated);
  auto seen = server.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].Header("User-Agent"), "vequell");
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
    o.Trust.CAFile = c.caFile;
    auto resp = HttpDo(HttpContext{}, Get("/"), o);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(resp.error().message().starts_with("GET \"" + server.BaseURL() + "\": ")) << resp.error().message();
  }
  // A name the certificate does not hold fails too, though the CA is trusted.
  HttpOptions o = Opts();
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
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 302);
  EXPECT_EQ(resp->Body, "moved");
  EXPECT_EQ(server.Requests().size(), 1u);

  HttpOptions o = Opts();
  o.FollowRedirects = true;
  resp = HttpDo(HttpContext{}, Get("/here"), o);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Status, 200);
  EXPECT_EQ(resp->Body, "arrived");
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(HttpTest, TimeLimits) {
  server.Handle("GET", "/slow", [](const HttpsServer::Request&) {
    HttpsServer::Reply r = HttpsServer::Answer(200, "late", "text/plain");
    r.Hold = true;
    return r;
  });
  {
    SCOPED_TRACE("the exchange's own limit");
    HttpOptions o = Opts();
    o.Timeout = 300ms;
    auto resp = HttpDo(HttpContext{}, Get("/slow"), o);
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), codes::kTimeout)) << resp.error().message();
  }
  {
    SCOPED_TRACE("the caller's deadline comes first");
    auto resp = HttpDo(HttpContext::WithTimeout(300ms), Get("/slow"), Opts());
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), codes::kTimeout)) << resp.error().message();
  }
  {
    SCOPED_TRACE("a deadline already past sends nothing");
    std::size_t before = server.Requests().size();
    HttpContext ctx{std::chrono::steady_clock::now() - 1s, {}};
    auto resp = HttpDo(ctx, Get("/slow"), Opts());
    ASSERT_FALSE(resp);
    EXPECT_TRUE(Is(resp.error(), codes::kTimeout));
    EXPECT_EQ(server.Requests().size(), before);
  }
}

TEST_F(HttpTest, StopRequestCancels) {
  std::stop_source stop;
  server.Handle("GET", "/slow", [&](const HttpsServer::Request&) {
    stop.request_stop();  // the caller gives up while the server sits on the answer
    HttpsServer::Reply r = HttpsServer::Answer(200, "late", "text/plain");
    r.Hold = true;
    return r;
  });
  auto resp = HttpDo(HttpContext{std::chrono::steady_clock::time_point::max(), stop.get_token()}, Get("/slow"), Opts());
  ASSERT_FALSE(resp);
  EXPECT_TRUE(Is(resp.error(), codes::kCancelled)) << resp.error().message();
}

TEST_F(HttpTest, BodyCapStopsReading) {
  std::string big(5000, 'x');
  server.Handle("GET", "/big", [&](const HttpsServer::Request&) { return HttpsServer::Answer(200, big, "text/plain"); });
  HttpOptions o = Opts();
  o.MaxBody = 1000;
  auto resp = HttpDo(HttpContext{}, Get("/big"), o);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ(resp->Body, std::string(1000, 'x'));
  EXPECT_TRUE(resp->Truncated);
  o.MaxBody = 5000;
  resp = HttpDo(HttpContext{}, Get("/big"), o);
  ASSERT_TRUE(resp);
  EXPECT_EQ(resp->Body.size(), 5000u);
  EXPECT_FALSE(resp->Truncated);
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
  for (int i = 0; i < 10; ++i) {
    HttpsServer s;
    ASSERT_TRUE(s.ok()) << s.error();
  }
}

}  // namespace
}  // namespace veq::platform
