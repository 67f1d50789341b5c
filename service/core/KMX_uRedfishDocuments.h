#pragma once

// The documents of the reset API: the resources under /redfish/v1/ as JSON
// text with their @odata.id and versioned @odata.type, and the error bodies
// with the messages of the standard Base registry.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kelvane {

// The addresses of the resources.
namespace RedfishPath {
inline constexpr char Versions[] = "/redfish";
inline constexpr char Root[] = "/redfish/v1/";
inline constexpr char OData[] = "/redfish/v1/odata";
inline constexpr char Metadata[] = "/redfish/v1/$metadata";
inline constexpr char Systems[] = "/redfish/v1/Systems";
inline constexpr char System[] = "/redfish/v1/Systems/1";
inline constexpr char Reset[] = "/redfish/v1/Systems/1/Actions/ComputerSystem.Reset";
inline constexpr char SessionService[] = "/redfish/v1/SessionService";
inline constexpr char Sessions[] = "/redfish/v1/SessionService/Sessions";
inline constexpr char Chassis[] = "/redfish/v1/Chassis";
inline constexpr char Managers[] = "/redfish/v1/Managers";
}  // namespace RedfishPath

// What the documents show of the service.
struct TRedfishFacts {
  std::string UUID;
  std::string HostName;
  // The reset types in the order they are offered.
  std::vector<std::string> ResetTypes;
  std::int32_t SessionTimeout = 1800;
};

std::string RedfishVersionsDocument();
std::string RedfishRootDocument(const TRedfishFacts& facts);
std::string RedfishODataDocument();
// XML (application/xml), the schemas the documents use.
std::string RedfishMetadataDocument();
std::string RedfishSystemsDocument();
std::string RedfishSystemDocument(const TRedfishFacts& facts);
std::string RedfishSessionServiceDocument(const TRedfishFacts& facts);
std::string RedfishSessionsDocument(const std::vector<std::string>& sessionIds);
std::string RedfishSessionDocument(const std::string& id, const std::string& userName);
// The empty Chassis or Managers collection.
std::string RedfishEmptyCollection(std::string_view path, std::string_view type, std::string_view name);

// The UUID of the service: the same for the same host name and installation
// folder, so it stays across restarts, and differs between installations
// (a name-based UUID, version 5).
std::string RedfishServiceUUID(std::string_view hostName, std::string_view applicationFolder);

// A message of the Base registry: its id without the registry's prefix
// ("ActionParameterValueNotInList") and its arguments.
struct TRedfishMessage {
  std::string Id;
  std::vector<std::string> Args;
};

// The error body for one message: {"error": {"code", "message",
// "@Message.ExtendedInfo": [...]}}. An id the service does not know is sent
// as GeneralError with its first argument as the text.
std::string RedfishErrorDocument(const TRedfishMessage& message);

}  // namespace kelvane
