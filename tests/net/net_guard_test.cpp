// The redirect policy and size cap against real HTTP and HTTPS servers on 127.0.0.1.
#include "veltrinvoice/net/net_guard.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>

#include "support/loopback_http.h"
#include "support/test_env.h"
#include "veltrinvoice/net/net_errors.h"

namespace ng = vv::net_guard;
using vv::test::LoopbackServer;
using vv::test::Reply;
using vv::test::SeenRequest;
using vv::util::HttpRequest;

namespace {

using Routes = std::map<std::string, std::function<Reply(const SeenRequest&)>>;

// The map is copied into the handler, so it must be complete before this call, and later changes
// to the caller's map have no effect. Lookup uses the path without the query; an unlisted path
// gets a 404, which makes a mistyped route visible.
LoopbackServer::Handler route(Routes routes) {
  return [routes](const SeenRequest& r) {
    auto it = routes.find(r.path);
    return it == routes.end() ? Reply::text(404, "no such page") : it->second(r);
  };
}

std::function<Reply(const SeenRequest&)> ok(std::string body = "ok") {
  return [body](const SeenRequest&) { return Reply::text(200, body); };
}

// The location is fixed when the route is built, so a server named in it must already be running
// and have its port.
std::function<Reply(const SeenRequest&)> to(int status, std::string location) {
  return [=](const SeenRequest&) { return Reply::redirect(status, location); };
}

HttpRequest get(const std::string& url) {
  HttpRequest r;
  r.url = url;
  return r;
}

// Runs `fn`, which must throw E; returns the error for inspection.
template <typename E, typename F>
E expect_throw(F&& fn) {
  try {
    fn();
  } catch (const E& e) {
    // Returned by value because the caught object is gone once the handler ends.
    return e;
  } catch (const std::exception& other) {
    ADD_FAILURE() << "wrong error: " << other.what();
    // With no E to hand back, the foreign error is passed on, which ends the test after the
    // failure has been recorded.
    throw;
  }
  ADD_FAILURE() << "no error";
  // This stands outside the try block, so the function's own handlers do not catch it and report
  // it a second time.
  throw std::runtime_error("no error");
}

// Gives each test its own directory and certificate authority. The order of the members matters:
// the authority is created inside the directory, so the directory must be built first and is
// destroyed last.
class NetGuardTls : public ::testing::Test {
 protected:
  vv::test::TempDir dir;
  vv::test::TestCa ca{dir / "ca"};
};

TEST_F(NetGuardTls, HttpsToHttpRedirectIsRefusedBeforeAnyByteIsSent) {
  // The plain server starts first because the secure one needs its address for the redirect.
  LoopbackServer plain(route({{"/target", ok()}}));
  LoopbackServer secure(route({{"/start", to(302, plain.url("/target"))}, {"/fine", ok("secure body")}}), ca.server);

  HttpRequest req = get(secure.url("/fine"));
  req.ca_file = ca.ca_file.string();
  auto resp = ng::urlopen(req, 5.0);
  EXPECT_EQ(ng::read_capped(*resp, 1024), "secure body");  // TLS itself works with the test CA

  // The request keeps the CA file that has just worked, so the failure below can't come from the
  // certificate.
  req.url = secure.url("/start");
  req.headers.set("Authorization", "Bearer secret");
  auto err = expect_throw<ng::TransportError>([&] { ng::urlopen(req, 5.0); });
  EXPECT_STREQ(err.what(), "refusing redirect from https to insecure http://");
  // A count of zero shows that the check runs before the target is contacted, so the bearer token
  // does not travel unencrypted.
  EXPECT_EQ(plain.request_count(), 0u);
  // The caller's sentence for it.
  EXPECT_EQ(vv::net_errors::network_error_message("openai", err.reason()),
            "Couldn't reach OpenAI: refusing redirect from https to insecure http://. Check your internet connection.");
}

TEST_F(NetGuardTls, UntrustedCertificateIsATransportError) {
  LoopbackServer secure(route({{"/", ok()}}), ca.server);
  HttpRequest req = get(secure.url("/"));
  // A CA file that does not exist must lead to an error and not to an unverified connection.
  req.ca_file = (dir / "missing.pem").string();
  EXPECT_THROW(ng::urlopen(req, 5.0), ng::TransportError);
  vv::test::TempDir other;
  vv::test::TestCa stranger(other / "ca");
  // This file exists, but its authority did not issue the server's certificate, so verification
  // itself has to fail.
  req.ca_file = stranger.ca_file.string();
  EXPECT_THROW(ng::urlopen(req, 5.0), ng::TransportError);
}

TEST(NetGuard, PostRedirects) {
  LoopbackServer server(route({{"/keep", to(307, "/next")},
                               {"/perm", to(308, "/next")},
                               {"/see", to(303, "/next")},
                               {"/found", to(302, "/next")},
                               {"/next", ok("landed")}}));
  HttpRequest post;
  post.method = "POST";
  post.body = "{\"a\": 1}";
  post.headers.set("Content-Type", "application/json");

  // 307 and 308 ask for the same method and body again. A POST is not repeated in that way: the
  // redirect comes back as an HttpError that still carries its Location, and the server sees one
  // request.
  for (const char* path : {"/keep", "/perm"}) {
    // Without this the counts below would include the requests of the previous path.
    server.clear_requests();
    post.url = server.url(path);
    auto err = expect_throw<ng::HttpError>([&] { ng::urlopen(post, 5.0); });
    EXPECT_EQ(err.status(), std::string(path) == "/keep" ? 307 : 308);
    EXPECT_EQ(err.headers().get("location").value_or(""), "/next");
    EXPECT_EQ(server.request_count(), 1u) << path;
  }
  // For 303 and 302 the POST turns into a GET. The body goes, and so must the headers that
  // describe it, or the second request would announce content it does not have.
  for (const char* path : {"/see", "/found"}) {
    server.clear_requests();
    post.url = server.url(path);
    auto resp = ng::urlopen(post, 5.0);
    EXPECT_EQ(ng::read_capped(*resp, 100), "landed");
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].body, "{\"a\": 1}");
    EXPECT_EQ(seen[1].method, "GET");
    EXPECT_EQ(seen[1].body, "");
    EXPECT_FALSE(seen[1].has_header("content-type"));
    EXPECT_FALSE(seen[1].has_header("content-length"));
  }
  // Other methods are never redirected.
  HttpRequest put = post;
  put.method = "PUT";
  put.url = server.url("/found");
  // A POST to this same path was followed above, so it is the method that decides.
  EXPECT_EQ(expect_throw<ng::HttpError>([&] { ng::urlopen(put, 5.0); }).status(), 302);
}

// Every header the vault would keep as a secret is a credential, whatever its name.
constexpr const char* CREDENTIALS[] = {"Authorization", "Cookie",          "Api-Key",        "X-API-KEY",
                                       "x-auth-token",  "Proxy-Authorization", "X-Webhook-Secret", "Private-Token",
                                       "X-Goog-Api-Key"};

// The redirects lead to another port, another host name and back to the same origin. They use 307
// on a GET, so the request is repeated and any difference in its headers comes from the origin
// check. The mixed case of the names shows that header names are matched without regard to case.
TEST(NetGuard, CredentialsGoOnlyToTheSameOrigin) {
  LoopbackServer second(route({{"/echo", ok()}}));
  // The routes contain this server's own address, which is known only once it is listening, so the
  // handler is set afterwards.
  LoopbackServer server(nullptr);
  server.set_handler(route({{"/other-port", to(307, second.url("/echo"))},
                            {"/other-host", to(307, server.url("/echo", "localhost"))},
                            {"/same", to(307, "/echo")},
                            {"/echo", ok()}}));
  HttpRequest req = get(server.url("/other-port"));
  for (const char* h : CREDENTIALS) req.headers.set(h, "secret");
  req.headers.set("X-Trace", "kept");

  // Another port on the same host is another server: nothing secret reaches it.
  ng::urlopen(req, 5.0);
  // These are assertions because the lines below index the first request of each server.
  ASSERT_EQ(server.request_count(), 1u);
  ASSERT_EQ(second.request_count(), 1u);
  for (const char* h : CREDENTIALS) {
    // The first server was addressed by the caller and gets every credential; only the redirected
    // request loses them.
    EXPECT_EQ(server.requests()[0].header(h).value_or(""), "secret") << h;
    EXPECT_FALSE(second.requests()[0].has_header(h)) << h;
  }
  // An ordinary header crosses over, so the secret ones are picked out rather than all headers
  // being dropped.
  EXPECT_EQ(second.requests()[0].header("x-trace").value_or(""), "kept");

  server.clear_requests();
  // "localhost" leads to the same server on the same port, yet it counts as another origin: names
  // are compared as written, not by the address they resolve to.
  req.url = server.url("/other-host");
  ng::urlopen(req, 5.0);
  auto seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const char* h : CREDENTIALS) EXPECT_FALSE(seen[1].has_header(h)) << h;
  EXPECT_EQ(seen[1].header("x-trace").value_or(""), "kept");
  // The Host header is made anew for the target instead of being carried over from the first
  // request.
  EXPECT_EQ(seen[1].header("host").value_or(""), "localhost:" + std::to_string(server.port()));

  server.clear_requests();
  req.url = server.url("/same");
  ng::urlopen(req, 5.0);
  seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  // The same request object has been through two stripped redirects by now, so this also shows
  // that stripping works on a copy and leaves the caller's headers alone.
  for (const char* h : CREDENTIALS) EXPECT_EQ(seen[1].header(h).value_or(""), "secret") << h;
}

TEST(NetGuard, SameOriginIsSchemeHostAndPort) {
  // Hosts are compared without regard to case, and a missing port stands for the scheme's default,
  // so https without a port equals ":443". A URL that can't be parsed is no match, which means
  // credentials are withheld when in doubt.
  struct Case {
    const char* from;
    const char* to;
    bool same;
  } cases[] = {
      {"https://api.example.com/v1/a", "https://API.Example.com/v2?x=1", true},
      {"https://api.example.com/", "https://api.example.com:443/", true},
      {"http://api.example.com/", "http://api.example.com:80/x", true},
      {"https://api.example.com/", "http://api.example.com/", false},
      {"http://api.example.com/", "https://api.example.com/", false},
      {"https://api.example.com/", "https://api.example.com:8443/", false},
      {"http://127.0.0.1:8000/", "http://127.0.0.1:8001/", false},
      {"http://127.0.0.1:8000/", "http://localhost:8000/", false},
      {"https://example.com/", "https://evil.example.com/", false},
      {"https://api.example.com/", "not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ng::detail::same_origin(c.from, c.to), c.same) << c.from << " -> " << c.to;
}

TEST(NetGuard, UrlOkSeesEveryHopButNotTheFirst) {
  LoopbackServer server(nullptr);
  // As in the test above, the server has to exist before its address can appear in its own routes.
  server.set_handler(route({{"/start", to(302, "/hop")},
                            {"/hop", to(302, server.url("/end", "localhost"))},
                            {"/end", ok()}}));
  std::vector<std::string> asked;
  // Notes each URL before judging it, so refused ones are on the list too.
  auto only_127 = [&](const std::string& url) {
    asked.push_back(url);
    return url.find("://127.0.0.1:") != std::string::npos;
  };
  auto err = expect_throw<ng::TransportError>([&] { ng::urlopen(get(server.url("/start")), 5.0, only_127); });
  const std::string end = server.url("/end", "localhost");
  EXPECT_EQ(err.reason(), "refusing redirect to a non-allowed URL: '" + end + "'");
  // The first URL is the caller's own choice and is not asked about. The relative "/hop" arrives
  // as a full URL, so the check sees the address that would really be contacted.
  EXPECT_EQ(asked, (std::vector<std::string>{server.url("/hop"), end}));
  // /start and /hop were requested; /end was refused before any request.
  EXPECT_EQ(server.request_count(), 2u);
}

TEST(NetGuard, RedirectLimits) {
  Routes routes;
  // Builds the chain r1 -> r2 up to r7 -> r8, so the starting point sets the number of redirects:
  // five from r3, seven from r1.
  for (int i = 1; i <= 7; ++i) routes["/r" + std::to_string(i)] = to(302, "/r" + std::to_string(i + 1));
  routes["/r8"] = ok("end");
  routes["/loop"] = to(301, "/loop");
  LoopbackServer server(route(routes));

  // Five redirects are fine: r3 -> r4 -> ... -> r8.
  auto resp = ng::urlopen(get(server.url("/r3")), 5.0);
  EXPECT_EQ(ng::read_capped(*resp, 10), "end");

  // The sixth distinct target fails with the redirect's own status.
  server.clear_requests();
  auto err = expect_throw<ng::HttpError>([&] { ng::urlopen(get(server.url("/r1")), 5.0); });
  EXPECT_EQ(err.status(), 302);
  // The requests are r1 to r6. The answer of r6 names r7, the sixth target, and the 302 reported
  // is that answer.
  EXPECT_EQ(server.request_count(), 6u);

  // No target more than four times.
  server.clear_requests();
  err = expect_throw<ng::HttpError>([&] { ng::urlopen(get(server.url("/loop")), 5.0); });
  EXPECT_EQ(err.status(), 301);
  // One first request plus four visits by redirect. The loop has a single distinct target, so the
  // limit of five targets does not apply and the limit per target has to stop it.
  EXPECT_EQ(server.request_count(), 5u);
}

TEST(NetGuard, LocationForms) {
  LoopbackServer server(nullptr);
  const std::string port = std::to_string(server.port());
  server.set_handler(route({{"/dir/relative", to(302, "next")},
                            {"/dir/next", ok("relative")},
                            {"/absolute-path", to(302, "/landing?x=1")},
                            {"/landing", [](const SeenRequest& r) { return Reply::text(200, "query " + r.query); }},
                            {"/scheme-relative", to(302, "//localhost:" + port + "/landing")},
                            {"/query-only", [](const SeenRequest& r) {
                               // "?page=2" keeps the path and replaces the query, so the redirect
                               // returns to this same route. Answering differently once a query is
                               // present ends what would otherwise be a loop.
                               return r.query.empty() ? Reply::redirect(302, "?page=2") : Reply::text(200, r.query);
                             }},
                            {"/uri-header", [](const SeenRequest&) {
                               Reply r = Reply::text(301, "");
                               // With no Location header, the URI header is used in its place.
                               r.header("URI", "/landing");
                               return r;
                             }},
                            {"/no-location", [](const SeenRequest&) { return Reply::text(302, "nowhere"); }},
                            {"/host-no-scheme", to(302, "localhost:" + port + "/landing")}}));
  // Errors from either call pass through, so the same helper serves the cases that must fail.
  auto body = [&](const std::string& path) {
    auto resp = ng::urlopen(get(server.url(path)), 5.0);
    return ng::read_capped(*resp, 100);
  };
  // "next" replaces the last part of "/dir/relative", giving "/dir/next".
  EXPECT_EQ(body("/dir/relative"), "relative");
  EXPECT_EQ(body("/absolute-path"), "query x=1");
  EXPECT_EQ(body("/scheme-relative"), "query ");
  EXPECT_EQ(body("/uri-header"), "query ");
  EXPECT_EQ(body("/query-only"), "page=2");

  // A redirect that names no target can't be followed, and it is reported as an error rather than
  // as a page with the body "nowhere".
  EXPECT_EQ(expect_throw<ng::HttpError>([&] { body("/no-location"); }).status(), 302);
  // "host:port/path" reads as an unknown scheme: never followed.
  auto err = expect_throw<ng::HttpError>([&] { body("/host-no-scheme"); });
  EXPECT_EQ(err.status(), 302);
}

TEST_F(NetGuardTls, FtpAndFileTargetsAreRefused) {
  LoopbackServer plain(route({{"/file", to(302, "file:///etc/passwd")}, {"/ftp", to(302, "ftp://127.0.0.1/pub/x")}}));
  LoopbackServer secure(route({{"/ftp", to(302, "ftp://127.0.0.1/pub/x")}, {"/file", to(302, "file:///etc/passwd")}}),
                        ca.server);
  for (const char* path : {"/file", "/ftp"}) {
    // From a plain http page both schemes fail as an HttpError with the redirect's status and a
    // text that says the target is not allowed.
    auto err = expect_throw<ng::HttpError>([&] { ng::urlopen(get(plain.url(path)), 5.0); });
    EXPECT_EQ(err.status(), 302) << path;
    EXPECT_NE(std::string(err.what()).find("is not allowed"), std::string::npos) << err.what();
  }
  HttpRequest req = get(secure.url("/ftp"));
  req.ca_file = ca.ca_file.string();
  // Coming from https, the ftp target is caught by the rule against insecure targets and so gives
  // a TransportError. A file target does not fall under that rule and stays an HttpError, as the
  // next check shows.
  EXPECT_EQ(expect_throw<ng::TransportError>([&] { ng::urlopen(req, 5.0); }).reason(),
            "refusing redirect from https to insecure ftp://");
  req.url = secure.url("/file");
  EXPECT_EQ(expect_throw<ng::HttpError>([&] { ng::urlopen(req, 5.0); }).status(), 302);

  // And as the first address.
  EXPECT_THROW(ng::urlopen(get("file:///etc/passwd"), 5.0), ng::TransportError);
  // No server has answered, so there is no status to report, and a refused first address is a
  // TransportError.
  EXPECT_THROW(ng::urlopen(get("ftp://127.0.0.1/x"), 5.0), ng::TransportError);
  EXPECT_THROW(ng::urlopen(get("not a url"), 5.0), ng::TransportError);
}

TEST(NetGuard, ReadCappedAtTheCapAndOneByteOver) {
  const size_t cap = ng::PROVIDER_BODY_CAP;
  LoopbackServer server(route({{"/exact", ok(std::string(cap, 'a'))},
                               {"/over", ok(std::string(cap + 1, 'b'))},
                               {"/huge", ok(std::string(64u << 20, 'c'))}}));
  auto resp = ng::urlopen(get(server.url("/exact")), 10.0);
  // The cap is inclusive: a body of exactly that size is returned whole.
  EXPECT_EQ(ng::read_capped(*resp, cap).size(), cap);

  // One byte more is an error. The body is not cut to fit, since a shortened reply could pass for
  // a complete one.
  resp = ng::urlopen(get(server.url("/over")), 10.0);
  try {
    ng::read_capped(*resp, cap);
    FAIL() << "no size error";
  } catch (const ng::SizeLimitError& e) {
    EXPECT_STREQ(e.what(), "response exceeded the 4 MB size limit");
  }
  resp = ng::urlopen(get(server.url("/huge")), 10.0);
  EXPECT_THROW(ng::read_capped(*resp, ng::WEBHOOK_BODY_CAP), ng::SizeLimitError);
  // Small caps still name at least 1 MB.
  resp = ng::urlopen(get(server.url("/exact")), 10.0);
  try {
    ng::read_capped(*resp, 1000);
    FAIL() << "no size error";
  } catch (const ng::SizeLimitError& e) {
    // The message counts in megabytes, and a cap of 1000 bytes would otherwise be shown as 0 MB.
    EXPECT_STREQ(e.what(), "response exceeded the 1 MB size limit");
  }
}

TEST(NetGuard, HttpErrorCarriesStatusHeadersAndBody) {
  const std::string body = R"({"error": {"message": "Rate limit reached for requests", "type": "requests"}})";
  // The handler refers to the body string, which is declared before the server and so outlives it.
  LoopbackServer server(route({{"/limited", [&](const SeenRequest&) {
                                  Reply r = Reply::json(429, body);
                                  r.header("Retry-After", "7");
                                  return r;
                                }},
                               {"/html", [](const SeenRequest&) {
                                  return Reply::text(502, "<html><h1>502 Bad Gateway</h1></html>", "text/html");
                                }}}));
  auto err = expect_throw<ng::HttpError>([&] { ng::urlopen(get(server.url("/limited")), 5.0); });
  EXPECT_EQ(err.status(), 429);
  EXPECT_EQ(err.headers().get("retry-after").value_or(""), "7");
  // The error has been copied out of the helper by now, and the copy still gives access to the
  // headers and the body.
  const std::string read = err.read_body(ng::ERROR_BODY_CAP);
  EXPECT_EQ(read, body);
  EXPECT_EQ(vv::net_errors::api_error_message("openai", err.status(), read),
            "OpenAI: Rate limit reached for requests (HTTP 429)");

  err = expect_throw<ng::HttpError>([&] { ng::urlopen(get(server.url("/html")), 5.0); });
  // The HTML body yields no message, so the sentence falls back to the hint for 502.
  EXPECT_EQ(vv::net_errors::api_error_message("groq", err.status(), err.read_body()),
            "Groq: the provider was unreachable (bad gateway) — try again shortly (HTTP 502)");
}

TEST(NetGuard, ServersThatCloseOrNeverAnswer) {
  LoopbackServer server(route({{"/cut", [](const SeenRequest&) {
                                  Reply r = Reply::text(200, std::string(100000, 'x'));
                                  // The server stops after 1000 of the 100000 bytes, so the client
                                  // receives a body that ends too early.
                                  r.cut_after = 1000;
                                  return r;
                                }},
                               {"/silent", [](const SeenRequest&) {
                                  Reply r;
                                  r.hang = true;
                                  return r;
                                }},
                               {"/stall", [](const SeenRequest&) {
                                  Reply r = Reply::text(200, "never sent");
                                  r.stall_body = true;
                                  return r;
                                }}}));
  auto resp = ng::urlopen(get(server.url("/cut")), 5.0);
  // The head arrived intact, so urlopen succeeds and only reading the body reveals the loss. It
  // must be an error, because 1000 bytes returned as the result would look complete.
  EXPECT_THROW(ng::read_capped(*resp, ng::PROVIDER_BODY_CAP), ng::TransportError);

  auto started = std::chrono::steady_clock::now();
  auto err = expect_throw<ng::TransportError>([&] { ng::urlopen(get(server.url("/silent")), 0.3); });
  EXPECT_EQ(err.reason(), "timed out");
  EXPECT_TRUE(err.request_sent());  // the server has it: its silence is its own
  // Five seconds is far above the 0.3 asked for; it leaves room for a slow machine and still
  // catches a time-out that is ignored.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
  ng::HttpRequest posted = get(server.url("/silent"));
  posted.method = "POST";
  // A large body makes sending a step of its own, and the flag must be true after that as well.
  posted.body = std::string(200000, 'a');
  EXPECT_TRUE(expect_throw<ng::TransportError>([&] { ng::urlopen(posted, 0.3); }).request_sent());

  resp = ng::urlopen(get(server.url("/stall")), 0.3);
  EXPECT_EQ(resp->status(), 200);
  // read_capped takes no time-out, so the one given to urlopen has to cover reading the body too.
  err = expect_throw<ng::TransportError>([&] { ng::read_capped(*resp, 100); });
  EXPECT_EQ(err.reason(), "timed out");

  // Nothing listens: a transport error with a reason the user can read.
  int dead_port;
  {
    // Starting a server and destroying it yields a port that was free a moment ago and has no
    // listener now.
    LoopbackServer gone(nullptr);
    dead_port = gone.port();
  }
  err = expect_throw<ng::TransportError>(
      [&] { ng::urlopen(get("http://127.0.0.1:" + std::to_string(dead_port) + "/"), 2.0); });
  EXPECT_FALSE(err.reason().empty());
  // The connection was not made, so nothing was sent. This flag is what selects "Couldn't reach"
  // over "didn't answer" in transport_error_message.
  EXPECT_FALSE(err.request_sent());
}

}  // namespace
