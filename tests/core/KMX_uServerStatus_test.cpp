/*
 * Checks how the server describes itself to a waiting browser: the status JSON with times in
 * milliseconds since the epoch, the script tag that loads the follow script, and the test of
 * whether a request path names an address beside the login path.
 */
#include "KMX_uServerStatus.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace kelvane {
namespace {

using namespace std::chrono_literals;

TEST(ServerStatus, AnUnknownBootTimeIsNull) {
  TServerStatus status;
  status.StartedAt = TimePoint(1700000000123ms);
  status.Instance = "0123456789abcdef";
  // The keys come in a fixed order, and with BootedAt left unset, booted is written as JSON null.
  EXPECT_EQ(FormatServerStatus(status, TimePoint(1700000005000ms)),
            R"({"service":"running","started":1700000000123,"booted":null,"instance":"0123456789abcdef",)"
            R"("now":1700000005000})");
  status.BootedAt = TimePoint(1699999000000ms);
  EXPECT_EQ(nlohmann::json::parse(FormatServerStatus(status, TimePoint(1700000005000ms)))["booted"], 1699999000000);
  // Every process draws its own instance id.
  EXPECT_NE(MakeServerStatus(TimePoint{}).Instance, MakeServerStatus(TimePoint{}).Instance);
}

TEST(ServerStatus, TheScriptElementCannotBeBrokenByTheLoginPath) {
  TServerStatus status;
  status.Instance = "0123456789abcdef";
  // The quote, space, slash and angle brackets of the login path are all percent-encoded; with no
  // boot time, data-booted is empty.
  EXPECT_EQ(FollowScriptElement("a\"b c/<x>", TPowerAction::Shutdown, status),
            "<script src=\"/a%22b%20c%2F%3Cx%3E/follow.js\" data-action=\"shutdown\" "
            "data-instance=\"0123456789abcdef\" data-booted=\"\" defer></script>");
}

TEST(ServerStatus, AddressesBesideTheLoginPage) {
  struct Case {
    const char* document;
    bool status;
  };
  for (const Case& c : std::initializer_list<Case>{{"/Login/status", true},
                                                   {"/LOGIN/status", true},
                                                   {"/Login/STATUS", false},
                                                   {"/Login/status/", false},
                                                   {"/Login/xstatus", false},
                                                   {"/Login//status", false},
                                                   {"/Logi/nstatus", false},
                                                   {"Login/status", false},
                                                   {"/status", false},
                                                   {"", false}}) {
    // The login part matches regardless of case, but the name after it must match exactly, behind
    // one leading slash.
    EXPECT_EQ(IsBesideLoginPage(c.document, "Login", ServerStatusName), c.status) << c.document;
  }
  // A login path with "/" in it is matched as it was configured.
  EXPECT_TRUE(IsBesideLoginPage("/a/b/follow.js", "a/b", FollowScriptName));
}

}  // namespace
}  // namespace kelvane
