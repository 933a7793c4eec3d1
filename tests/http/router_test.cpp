// The route tree: matching with back-tracking, parameters, and the trailing-slash recommendation.
#include "http/router.h"

#include <gtest/gtest.h>

namespace {

// -1 is the value Find returns when nothing matches, so routes are numbered from 0.
enum Route { kNone = -1, kFetch = 0, kQuery = 1, kGetIps = 2 };

// The third segment can be a parameter or one of two fixed words. This overlap is what the
// back-tracking cases below rely on.
http::Router serviceRoutes() {
  http::Router router;
  router.Add("GET", "/crawl/proxy/:scheme/fetch", kFetch);
  router.Add("GET", "/crawl/proxy/query", kQuery);
  router.Add("GET", "/crawl/proxy/getips", kGetIps);
  return router;
}

struct FindCase {
  std::string_view method;
  std::string_view path;
  int route;
  std::string_view scheme;  // for kFetch
  bool redirect;
};

// A fixed word is tried before a parameter, but it is no final choice. For
// /crawl/proxy/query/fetch the fixed "query" has no "fetch" below it, so the search returns to
// :scheme, takes "query" as its value and finds the route. A parameter may be empty but does not
// reach across a slash.
TEST(Router, MatchesStaticBeforeParameterWithBackTracking) {
  const FindCase cases[] = {
      {"GET", "/crawl/proxy/socks5/fetch", kFetch, "socks5", false},
      {"GET", "/crawl/proxy/query", kQuery, "", false},
      {"GET", "/crawl/proxy/getips", kGetIps, "", false},
      {"GET", "/crawl/proxy/query/fetch", kFetch, "query", false},  // static branch dead-ends
      {"GET", "/crawl/proxy/getips/fetch", kFetch, "getips", false},
      {"GET", "/crawl/proxy//fetch", kFetch, "", false},    // empty parameter
      {"GET", "/crawl/proxy/./fetch", kFetch, ".", false},  // paths are not cleaned
      {"GET", "/crawl/proxy/a b%/fetch", kFetch, "a b%", false},
      {"GET", "/crawl/proxy/Query/fetch", kFetch, "Query", false},
      {"GET", "/crawl/proxy/QUERY", kNone, "", false},  // letter case matters
      {"GET", "/Crawl/proxy/query", kNone, "", false},
      {"GET", "//crawl/proxy/query", kNone, "", false},
      {"GET", "/crawl//proxy/query", kNone, "", false},
      {"GET", "/crawl/proxy/a/../query", kNone, "", false},
      {"GET", "/crawl/proxy/http", kNone, "", false},
      {"GET", "/crawl/proxy/http/fetch/x", kNone, "", false},
      {"GET", "/crawl/proxy", kNone, "", false},
      {"GET", "", kNone, "", false},
      {"HEAD", "/crawl/proxy/query", kNone, "", false},  // the method is exact
      {"POST", "/crawl/proxy/query", kNone, "", false},
      {"get", "/crawl/proxy/query", kNone, "", false},
  };
  http::Router router = serviceRoutes();
  for (const FindCase& c : cases) {
    http::Router::Match m = router.Find(c.method, c.path);
    EXPECT_EQ(m.value, c.route) << c.method << " " << c.path;
    EXPECT_EQ(m.redirectTrailingSlash, c.redirect) << c.method << " " << c.path;
    if (c.route == kFetch) {
      ASSERT_EQ(m.params.size(), 1u) << c.path;
      EXPECT_EQ(m.params[0].first, "scheme");
      EXPECT_EQ(m.params[0].second, c.scheme) << c.path;
    } else {
      // The two fixed routes and the failed searches must not keep a value tried on the
      // parameter's branch.
      EXPECT_TRUE(m.params.empty()) << c.path;
    }
  }
}

// The flag does not promise that the shorter path is a route. /crawl/proxy/http/ gets it because
// the parameter's branch goes on with a slash there, yet /crawl/proxy/http finds nothing. One
// slash is dropped at most, so query// gets no flag, and a method without routes gets none either.
TEST(Router, RecommendsDroppingAFinalSlashOnlyWhereItLeadsSomewhere) {
  const FindCase cases[] = {
      {"GET", "/crawl/proxy/query/", kNone, "", true},  // a registered path + "/"
      {"GET", "/crawl/proxy/getips/", kNone, "", true},
      {"GET", "/crawl/proxy/http/fetch/", kNone, "", true},
      {"GET", "/crawl/proxy/http/", kNone, "", true},  // the parameter's branch
      {"GET", "/crawl/proxy//", kNone, "", true},
      {"GET", "/crawl/proxy/", kNone, "", false},
      {"GET", "/crawl/", kNone, "", false},
      {"GET", "/", kNone, "", false},
      {"GET", "/crawl/proxy/query//", kNone, "", false},
      {"GET", "/crawl/proxy/query/x/", kNone, "", false},
      {"GET", "/crawl/proxy/QUERY/", kNone, "", true},  // on the parameter's branch too
      {"HEAD", "/crawl/proxy/query/", kNone, "", false},
  };
  http::Router router = serviceRoutes();
  for (const FindCase& c : cases) {
    http::Router::Match m = router.Find(c.method, c.path);
    EXPECT_EQ(m.value, kNone) << c.path;
    EXPECT_EQ(m.redirectTrailingSlash, c.redirect) << c.method << " " << c.path;
  }
}

TEST(Router, ParametersComeInPatternOrderAndRootCanBeARoute) {
  http::Router router;
  router.Add("GET", "/", 0);
  // This route and the next share /a/:x and part only after it, so the value of x has to survive
  // the choice between the two branches.
  router.Add("GET", "/a/:x/b/:y", 1);
  router.Add("GET", "/a/:x/c", 2);
  router.Add("GET", "/u/:id", 3);

  EXPECT_EQ(router.Find("GET", "/").value, 0);
  http::Router::Match m = router.Find("GET", "/a/1/b/2");
  ASSERT_EQ(m.value, 1);
  // Compared as a list: x comes before y because the pattern names it first.
  EXPECT_EQ(m.params, (std::vector<std::pair<std::string, std::string>>{{"x", "1"}, {"y", "2"}}));
  m = router.Find("GET", "/a/9/c");
  ASSERT_EQ(m.value, 2);
  EXPECT_EQ(m.params, (std::vector<std::pair<std::string, std::string>>{{"x", "9"}}));

  // The search has taken id = 7 before it fails at the final slash, so the value must be removed
  // again.
  m = router.Find("GET", "/u/7/");
  EXPECT_EQ(m.value, -1);
  EXPECT_TRUE(m.params.empty());  // a failed search leaves no half-collected parameters
  EXPECT_TRUE(m.redirectTrailingSlash);
}

}  // namespace
