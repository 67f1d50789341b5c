// What the reset API makes of the bodies and credentials a client sends: a
// reset's JSON body, a login's JSON body, a Basic authorization value. Every
// answer is one of the statuses the API gives, every error body is JSON with
// a message id, and a reset reaches the owner only with a type it offered.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "KMX_uRedfishService.h"

namespace {

using namespace kelvane;

bool ShutdownAllowed = false;

TRedfishService& Service() {
  static TRedfishService service([] {
    TRedfishService::THooks hooks;
    hooks.State = [] {
      TRedfishState state;
      state.Settings.Enabled = true;
      state.Settings.Users = {"admin"};
      state.ShutdownAllowed = ShutdownAllowed;
      state.HostName = "fuzz";
      state.UUID = "00000000-0000-5000-8000-000000000000";
      return state;
    };
    hooks.Login = [](const std::string&, const std::string& user, const std::string& password,
                     const std::function<bool(const std::string&)>& permitted) {
      TApiLoginResult result;
      if (password == "secret" && permitted(user)) {
        result.Outcome = TApiLogin::Admitted;
        result.Name = user;
      }
      return result;
    };
    hooks.Reset = [](TRedfishReset reset, const std::string&, const std::string&) {
      const bool shutdown = reset == TRedfishReset::ForceOff || reset == TRedfishReset::GracefulShutdown;
      if (shutdown && !ShutdownAllowed) std::abort();
      return TRedfishResetOutcome::Started;
    };
    return hooks;
  }());
  return service;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::uint8_t kind = data[0];
  const std::string text(reinterpret_cast<const char*>(data + 1), size - 1);
  ShutdownAllowed = (kind & 0x10) != 0;
  THTTPRequest request;
  request.PeerAddress = "192.0.2.1";
  request.Method = THTTPMethod::Post;
  request.ContentType = "application/json";
  switch (kind % 3) {
    case 0:
      request.Document = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset";
      request.Authorization = "Basic YWRtaW46c2VjcmV0";
      request.Body = text;
      break;
    case 1:
      request.Document = "/redfish/v1/SessionService/Sessions";
      request.Body = text;
      break;
    default:
      request.Method = THTTPMethod::Get;
      request.Document = "/redfish/v1/Systems/1";
      request.Authorization = text;
      break;
  }
  THTTPResponse response;
  if (!Service().Answer(request, response)) std::abort();
  switch (response.StatusCode) {
    case 200: case 201: case 204: case 400: case 401: case 415: case 503: break;
    default: std::abort();
  }
  if (response.StatusCode >= 400) {
    const nlohmann::json error = nlohmann::json::parse(response.Body, nullptr, false);
    if (error.is_discarded() || !error["error"]["@Message.ExtendedInfo"][0]["MessageId"].is_string()) std::abort();
  }
  return 0;
}
