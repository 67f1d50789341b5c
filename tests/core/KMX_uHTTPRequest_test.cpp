/*
 * Tests three request helpers: recognising the form content type, splitting a request target into
 * a percent-decoded document and a raw query, and deciding from the Host, Origin and
 * Sec-Fetch-Site values whether a request came from another site.
 */
#include "KMX_uHTTPRequest.h"

#include <gtest/gtest.h>

namespace kelvane {
namespace {

// Matching ignores case and spaces before a parameter. Another media type or an empty string is
// never taken as a form.
TEST(KMX_uHTTPRequest, RecognisesTheFormContentType) {
  EXPECT_TRUE(IsURLEncodedForm("application/x-www-form-urlencoded"));
  EXPECT_TRUE(IsURLEncodedForm("Application/X-WWW-Form-Urlencoded ; charset=UTF-8"));
  EXPECT_FALSE(IsURLEncodedForm("multipart/form-data; boundary=x"));
  EXPECT_FALSE(IsURLEncodedForm(""));
}

// The cases show the rules. "%20" in the path is decoded but "+" stays as it is. Everything from
// "#" on is dropped. An absolute URL keeps only its path, an empty path becomes "/", and a
// trailing "?" gives an empty query. The query is kept raw.
TEST(KMX_uHTTPRequest, SplitsTheTargetIntoDecodedDocumentAndRawQuery) {
  struct TCase {
    const char* Target;
    const char* Document;
    const char* Query;
  };
  const TCase cases[] = {
      {"/Vardex_Login", "/Vardex_Login", ""},
      {"/Result_Vardex_Login?Action=Reboot&UserName=a%20b", "/Result_Vardex_Login", "Action=Reboot&UserName=a%20b"},
      {"/a%20b+c?", "/a b+c", ""},
      {"/x?q=1#fragment", "/x", "q=1"},
      {"https://server.example:8443/login?x=1", "/login", "x=1"},
      {"https://server.example", "/", ""},
      {"?x=1", "/", "x=1"},
  };
  for (const TCase& c : cases) {
    std::string document;
    std::string query;
    SplitRequestTarget(c.Target, document, query);
    EXPECT_EQ(document, c.Document) << c.Target;
    EXPECT_EQ(query, c.Query) << c.Target;
  }
}

// With neither Origin nor Sec-Fetch-Site, the request is same-site. An Origin must be https with
// the same host, ignoring case, and the same port, where a Host without a port matches 443. "null"
// passes only with same-origin or none, trimmed and in any case. same-site or an unknown value is
// cross-site even when the Origin matches.
TEST(KMX_uHTTPRequest, CrossSiteRequestsAreThoseABrowserMarksAsFromAnotherSite) {
  struct TCase {
    const char* Host;
    const char* Origin;
    const char* FetchSite;
    bool CrossSite;
  };
  const TCase cases[] = {
      {"localhost:8443", "", "", false},  // a script or curl
      {"localhost:8443", "https://localhost:8443", "same-origin", false},
      {"LocalHost", "https://localhost:443", "", false},
      {"localhost:8443", "https://evil.example", "", true},
      {"localhost:8443", "http://localhost:8443", "", true},
      {"localhost:8443", "https://localhost:9443", "", true},
      {"localhost:8443", "null", "same-origin", false},  // a form post under no-referrer
      {"localhost:8443", "null", " None ", false},
      {"localhost:8443", "null", "cross-site", true},
      {"localhost:8443", "null", "same-site", true},  // a sibling host or another port
      {"localhost:8443", "null", "", true},
      {"localhost:8443", " null ", "something-new", true},
      {"", "https://localhost", "", true},
      {"localhost:8443", "", "cross-site", true},
      {"localhost:8443", "", "same-site", true},
      {"localhost:8443", "https://localhost:8443", "same-site", true},
      {"localhost:8443", "", "none", false},
  };
  for (const TCase& c : cases) {
    THTTPRequest request;
    request.Host = c.Host;
    request.Origin = c.Origin;
    request.SecFetchSite = c.FetchSite;
    EXPECT_EQ(IsCrossSiteRequest(request), c.CrossSite) << c.Host << " / " << c.Origin << " / " << c.FetchSite;
  }
}

}  // namespace
}  // namespace kelvane
