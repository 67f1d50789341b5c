#pragma once

// What the HTTPS server hands to the request handler and what it takes back.
// Nothing here knows a socket: the server turns a connection into a
// THTTPRequest, calls the handler, and writes the THTTPResponse.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "KMX_uHTTPResponse.h"
#include "ucURLEncoding.h"

namespace kelvane {

// Delete, Put and Patch reach the handler only at the addresses the
// listener's settings open to them (THTTPSServerSettings::MoreMethodsAt).
enum class THTTPMethod { Head, Get, Post, Delete, Put, Patch };

class TLoginTicket;

struct THTTPRequest {
  THTTPMethod Method = THTTPMethod::Get;
  // The path part of the request target, percent-decoded, without the query.
  std::string Document;
  // The raw query string (after "?"), still encoded; never read as fields.
  std::string Query;
  // The fields of the url-encoded form body of a POST, decoded, in the order
  // they came; empty for any other request.
  TFormFields Fields;
  // The peer's IP address as text.
  std::string PeerAddress;
  // Header fields the cross-site check needs; empty when absent.
  std::string Host;
  std::string Origin;
  std::string SecFetchSite;
  // For clients of the API (not the form): the Authorization and X-Auth-Token
  // header fields, the body's Content-Type and, of any request that is not a
  // form, the body as sent; whether a Cookie header came. Empty when absent.
  std::string Authorization;
  std::string AuthToken;
  std::string ContentType;
  std::string Body;
  bool HasCookie = false;

  // The login throttle's leave to check this submission's password, when the
  // quick handler judged the submission on the I/O thread and handed it on;
  // empty otherwise. It travels with the request, so that the handler does
  // not judge the submission a second time; dropped unused, it counts
  // nothing.
  std::shared_ptr<TLoginTicket> LoginTicket;

  // The value of the first field whose name equals `name` ignoring ASCII case;
  // empty when there is none.
  std::string Field(std::string_view name) const;
};

struct THTTPResponse {
  int StatusCode = 200;
  std::string ContentType = "text/html; charset=ISO-8859-1";
  std::string Body;
  // Further header fields, in this order. Line breaks in names or values are
  // sent as blanks.
  std::vector<std::pair<std::string, std::string>> Headers;
  // Whether an HTML answer may run the service's own script files (the
  // security policy of KMX_uHTTPResponse.h).
  TPageScripts Scripts = TPageScripts::None;
  // The answer does not leave before this moment (the default: at once). The
  // wait costs no thread: the handler's thread is free as soon as it returns.
  std::chrono::steady_clock::time_point HoldUntil{};
  // Runs on the request's own thread once the response has been written (or
  // writing it failed), before the thread serves anything else. A handler that
  // must act after the browser has its answer (a listener restart) puts the
  // work here.
  std::function<void()> AfterSent;
};

// True when a browser says the request comes from a page of another origin:
// its Origin header names another origin than https://<Host>, or its
// Sec-Fetch-Site header is "cross-site" or "same-site" (a sibling host or
// another port). An opaque "null" origin, which browsers also send for the
// page's own posts under a no-referrer policy, passes only with
// Sec-Fetch-Site "same-origin" or "none". A request without these headers (a
// script, curl) is not cross-site.
bool IsCrossSiteRequest(const THTTPRequest& request);

// True when a Content-Type header value names an url-encoded form
// ("application/x-www-form-urlencoded", any case, parameters ignored).
bool IsURLEncodedForm(std::string_view contentType);

// Splits a request target into the decoded document path and the raw query.
// An absolute target ("https://host/path?q") is reduced to its path first.
void SplitRequestTarget(std::string_view target, std::string& document, std::string& query);

}  // namespace kelvane
