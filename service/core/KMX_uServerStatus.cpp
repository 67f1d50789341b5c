#include "KMX_uServerStatus.h"

#include <cstdint>

#include <nlohmann/json.hpp>

#include "ucAsciiText.h"
#include "ucBootTime.h"
#include "ucRandom.h"
#include "ucURLEncoding.h"

namespace kelvane {
namespace {

std::int64_t EpochMilliseconds(TimePoint when) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(when.time_since_epoch()).count();
}

// 64 random bits: the chance that the next process on the address draws the
// same is one in 2^64.
std::string NewInstanceId() { return RandomHex(8, "the instance id"); }

}  // namespace

TServerStatus MakeServerStatus(TimePoint startedAt) {
  TServerStatus status;
  status.StartedAt = startedAt;
  status.BootedAt = SystemBootTime();
  status.Instance = NewInstanceId();
  return status;
}

std::string FormatServerStatus(const TServerStatus& status, TimePoint now) {
  nlohmann::ordered_json json;
  json["service"] = "running";
  json["started"] = EpochMilliseconds(status.StartedAt);
  json["booted"] = status.BootedAt ? nlohmann::ordered_json(EpochMilliseconds(*status.BootedAt)) : nullptr;
  json["instance"] = status.Instance;
  json["now"] = EpochMilliseconds(now);
  return json.dump();
}

// An address beside the login page, every byte of the login path but the
// unreserved ones percent-encoded: safe in an attribute, and the service,
// which compares the decoded path, finds the login path as configured.
std::string BesideLoginPage(std::string_view loginRequest, std::string_view name) {
  std::string path = "/";
  path += EncodeURLComponent(loginRequest);
  path += '/';
  path += name;
  return path;
}

bool IsBesideLoginPage(std::string_view document, std::string_view loginRequest, std::string_view name) {
  return document.size() == loginRequest.size() + name.size() + 2 && document.front() == '/' &&
         document[loginRequest.size() + 1] == '/' && document.ends_with(name) &&
         EqualsIgnoringAsciiCase(document.substr(1, loginRequest.size()), loginRequest);
}

std::string FollowScriptElement(std::string_view loginRequest, TPowerAction action, const TServerStatus& status) {
  // Every value is URL-encoded, digits or hexadecimal: none can end the
  // attribute it stands in.
  std::string element = "<script src=\"" + BesideLoginPage(loginRequest, FollowScriptName) + "\" data-action=\"";
  element += action == TPowerAction::Shutdown ? "shutdown" : "reboot";
  element += "\" data-instance=\"" + status.Instance + "\" data-booted=\"";
  if (status.BootedAt) element += std::to_string(EpochMilliseconds(*status.BootedAt));
  element += "\" defer></script>";
  return element;
}

}  // namespace kelvane
