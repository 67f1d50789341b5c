/*
 * Builds the bodies of the service's Redfish resources: the version map, the service root, the
 * OData service document, the XML metadata, the single computer system, the session service and
 * its sessions, empty collections and error messages. Link, Resource and Collection shape the
 * common @odata properties, and Text serialises every JSON body the same way. Host facts come in
 * through TRedfishFacts. RedfishServiceUUID derives a stable UUID from the host name and
 * application folder. Error bodies take their text, severity and resolution from a fixed table
 * keyed by message id.
 */
#include "KMX_uRedfishDocuments.h"

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>
#include <openssl/sha.h>

namespace kelvane {
namespace {

using nlohmann::json;

// The protocol version reported in the service root; it matches the ServiceRoot.v1_15_0 type used
// below.
constexpr char RedfishVersion[] = "1.15.0";
// The trailing dot makes MessageId read as this prefix plus the message's name, for example
// "Base.1.16.0.NoValidSession".
constexpr char BaseRegistry[] = "Base.1.16.0.";

// A reference to another resource: an object holding only its @odata.id.
json Link(std::string_view path) { return json{{"@odata.id", path}}; }

// The four properties every resource document here starts with; callers add the rest.
json Resource(std::string_view path, std::string_view type, std::string_view id, std::string_view name) {
  return json{{"@odata.id", path}, {"@odata.type", type}, {"Id", id}, {"Name", name}};
}

json Collection(std::string_view path, std::string_view type, std::string_view name,
                const std::vector<std::string>& members) {
  json list = json::array();
  for (const std::string& member : members) list.push_back(Link(member));
  return json{{"@odata.id", path},
              {"@odata.type", type},
              {"Name", name},
              {"Members@odata.count", members.size()},
              {"Members", std::move(list)}};
}

// The dump keeps bytes that are not UTF-8 visible instead of throwing: a
// user name from the configuration is UTF-8, anything else is replaced.
std::string Text(const json& document) { return document.dump(-1, ' ', false, json::error_handler_t::replace); }

// One Base registry message: its name, its text with placeholders, its severity and its
// resolution.
struct TMessageText {
  const char* Id;
  const char* Pattern;  // %1, %2, %3: the arguments
  const char* Severity;
  const char* Resolution;
};

// The last entry, GeneralError, is the fallback RedfishErrorDocument uses for an unknown id, so it
// must stay last.
constexpr std::array<TMessageText, 13> Messages{{
    {"ActionParameterValueNotInList",
     "The value '%1' for the parameter %2 in the action %3 is not in the list of acceptable values.", "Warning",
     "Choose a value from the enumeration list that the implementation can support and resubmit the request if the "
     "operation failed."},
    {"ActionParameterMissing", "The action %1 requires the parameter %2 to be present in the request body.",
     "Critical", "Supply the action with the required parameter in the request body when the request is resubmitted."},
    {"ActionParameterValueTypeError",
     "The value '%1' for the parameter %2 in the action %3 is of a different type than the parameter can accept.",
     "Warning", "Correct the value for the parameter in the request body and resubmit the request if the operation "
     "failed."},
    {"MalformedJSON", "The request body submitted was malformed JSON and could not be parsed by the receiving service.",
     "Critical", "Ensure that the request body is valid JSON and resubmit the request."},
    {"PropertyMissing", "The property %1 is a required property and must be included in the request.", "Warning",
     "Ensure that the property is in the request body and has a valid value and resubmit the request if the "
     "operation failed."},
    {"ResourceMissingAtURI", "The resource at the URI '%1' was not found.", "Critical",
     "Place a valid resource at the URI or correct the URI and resubmit the request."},
    {"OperationNotAllowed", "The HTTP method is not allowed on this resource.", "Critical",
     "None."},
    {"NoValidSession", "There is no valid session established with the implementation.", "Critical",
     "Establish a session before attempting any operations."},
    {"InsufficientPrivilege",
     "There are insufficient privileges for the account or credentials associated with the current session to "
     "perform the requested operation.",
     "Critical", "Either abandon the operation or change the associated access rights and resubmit the request if the "
     "operation failed."},
    {"ServiceTemporarilyUnavailable", "The service is temporarily unavailable.  Retry in %1 seconds.", "Critical",
     "Wait for the indicated retry duration and retry the operation."},
    {"SessionLimitExceeded", "The session establishment failed due to the number of simultaneous sessions exceeding "
     "the limit of the implementation.", "Critical",
     "Reduce the number of other sessions before trying to establish the session or increase the limit of "
     "simultaneous sessions, if supported."},
    {"UnrecognizedRequestBody", "The service detected a malformed request body that it was unable to interpret.",
     "Warning", "Correct the request body and resubmit the request if it failed."},
    {"GeneralError", "%1", "Critical", "None."},
}};

// Replaces %1 to %9 with args[0] to args[8]. A placeholder with no argument becomes empty, and a
// '%' not followed by 1 to 9 is copied as it is. For example, "Retry in %1 seconds." with {"30"}
// gives "Retry in 30 seconds.", and "%2" with one argument gives "".
std::string Fill(std::string_view pattern, const std::vector<std::string>& args) {
  std::string text;
  for (size_t i = 0; i < pattern.size(); ++i) {
    if (pattern[i] == '%' && i + 1 < pattern.size() && pattern[i + 1] >= '1' && pattern[i + 1] <= '9') {
      const size_t n = static_cast<size_t>(pattern[i + 1] - '1');
      if (n < args.size()) text += args[n];
      // Skips the digit so it is not copied after the argument.
      ++i;
    } else {
      text += pattern[i];
    }
  }
  return text;
}

}  // namespace

// Maps the only protocol version, "v1", to the service root path.
std::string RedfishVersionsDocument() { return Text(json{{"v1", RedfishPath::Root}}); }

std::string RedfishRootDocument(const TRedfishFacts& facts) {
  json root = Resource(RedfishPath::Root, "#ServiceRoot.v1_15_0.ServiceRoot", "RootService", "Root Service");
  root["RedfishVersion"] = RedfishVersion;
  root["UUID"] = facts.UUID;
  root["Product"] = "Kelvane";
  root["Systems"] = Link(RedfishPath::Systems);
  root["Chassis"] = Link(RedfishPath::Chassis);
  root["Managers"] = Link(RedfishPath::Managers);
  root["SessionService"] = Link(RedfishPath::SessionService);
  root["Links"] = json{{"Sessions", Link(RedfishPath::Sessions)}};
  // Query parameters are not understood: they are ignored.
  root["ProtocolFeaturesSupported"] = json{{"ExcerptQuery", false},
                                           {"ExpandQuery", json{{"ExpandAll", false}, {"Levels", false},
                                                                {"Links", false}, {"NoLinks", false}}},
                                           {"FilterQuery", false},
                                           {"OnlyMemberQuery", false},
                                           {"SelectQuery", false}};
  return Text(root);
}

// The OData service document: one Singleton entry for the root and for each of the four top-level
// resources, in a fixed order.
std::string RedfishODataDocument() {
  json services = json::array();
  for (const auto& [name, url] : std::array<std::pair<const char*, const char*>, 5>{{{"Service", RedfishPath::Root},
                                                                                  {"Systems", RedfishPath::Systems},
                                                                                  {"Chassis", RedfishPath::Chassis},
                                                                                  {"Managers", RedfishPath::Managers},
                                                                                  {"SessionService",
                                                                                   RedfishPath::SessionService}}}) {
    services.push_back(json{{"name", name}, {"kind", "Singleton"}, {"url", url}});
  }
  return Text(json{{"@odata.context", RedfishPath::Metadata}, {"value", std::move(services)}});
}

// The metadata lists one Reference per schema the documents use. An entry with no version includes
// only the unversioned namespace; "Session" with "v1_6_0" includes both "Session" and
// "Session.v1_6_0".
std::string RedfishMetadataDocument() {
  std::string xml =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<edmx:Edmx xmlns:edmx=\"http://docs.oasis-open.org/odata/ns/edmx\" Version=\"4.0\">\n";
  for (const auto& [schema, version] : std::array<std::pair<const char*, const char*>, 10>{{
           {"ServiceRoot", "v1_15_0"},
           {"ComputerSystemCollection", nullptr},
           {"ComputerSystem", "v1_20_0"},
           {"SessionService", "v1_1_8"},
           {"SessionCollection", nullptr},
           {"Session", "v1_6_0"},
           {"ChassisCollection", nullptr},
           {"ManagerCollection", nullptr},
           {"Message", "v1_1_2"},
           {"Resource", "v1_16_0"},
       }}) {
    xml += "  <edmx:Reference Uri=\"http://redfish.dmtf.org/schemas/v1/" + std::string(schema) + "_v1.xml\">\n";
    xml += "    <edmx:Include Namespace=\"" + std::string(schema) + "\"/>\n";
    if (version) xml += "    <edmx:Include Namespace=\"" + std::string(schema) + "." + version + "\"/>\n";
    xml += "  </edmx:Reference>\n";
  }
  // The container extends the same ServiceRoot version the root document declares.
  xml +=
      "  <edmx:DataServices>\n"
      "    <Schema xmlns=\"http://docs.oasis-open.org/odata/ns/edm\" Namespace=\"Service\">\n"
      "      <EntityContainer Name=\"Service\" Extends=\"ServiceRoot.v1_15_0.ServiceContainer\"/>\n"
      "    </Schema>\n"
      "  </edmx:DataServices>\n"
      "</edmx:Edmx>\n";
  return xml;
}

// The collection holds the single system this service describes.
std::string RedfishSystemsDocument() {
  return Text(Collection(RedfishPath::Systems, "#ComputerSystemCollection.ComputerSystemCollection",
                         "Computer System Collection", {RedfishPath::System}));
}

std::string RedfishSystemDocument(const TRedfishFacts& facts) {
  // The system's Id is "1" and its Name is the host name.
  json system = Resource(RedfishPath::System, "#ComputerSystem.v1_20_0.ComputerSystem", "1", facts.HostName);
  system["HostName"] = facts.HostName;
  system["UUID"] = facts.UUID;
  // The service answers, so the system is on: while it is off or starting
  // there is nobody to ask.
  system["PowerState"] = "On";
  system["Status"] = json{{"State", "Enabled"}, {"Health", "OK"}};
  // Clients read the boot settings of every system; there is nothing to
  // override here.
  system["Boot"] = json{{"BootSourceOverrideEnabled", "Disabled"},
                        {"BootSourceOverrideTarget", "None"},
                        {"BootSourceOverrideTarget@Redfish.AllowableValues", json::array({"None"})}};
  // The reset target, and the reset types offered are taken from the facts.
  system["Actions"] = json{{"#ComputerSystem.Reset",
                            json{{"target", RedfishPath::Reset}, {"ResetType@Redfish.AllowableValues", facts.ResetTypes}}}};
  return Text(system);
}

std::string RedfishSessionServiceDocument(const TRedfishFacts& facts) {
  json service = Resource(RedfishPath::SessionService, "#SessionService.v1_1_8.SessionService", "SessionService",
                          "Session Service");
  service["ServiceEnabled"] = true;
  // The timeout is passed through from the facts unchanged.
  service["SessionTimeout"] = facts.SessionTimeout;
  service["Status"] = json{{"State", "Enabled"}, {"Health", "OK"}};
  service["Sessions"] = Link(RedfishPath::Sessions);
  return Text(service);
}

std::string RedfishSessionsDocument(const std::vector<std::string>& sessionIds) {
  std::vector<std::string> members;
  // Each member path is the sessions path, a '/', then the id; id "7" gives the sessions path
  // followed by "/7".
  for (const std::string& id : sessionIds) members.push_back(std::string(RedfishPath::Sessions) + "/" + id);
  return Text(Collection(RedfishPath::Sessions, "#SessionCollection.SessionCollection", "Session Collection", members));
}

std::string RedfishSessionDocument(const std::string& id, const std::string& userName) {
  // Id is the session id and Name is built from it, for example "User Session 7".
  json session = Resource(std::string(RedfishPath::Sessions) + "/" + id, "#Session.v1_6_0.Session", id,
                          "User Session " + id);
  session["UserName"] = userName;
  return Text(session);
}

// For resources that exist but have no members: count 0 and an empty Members array.
std::string RedfishEmptyCollection(std::string_view path, std::string_view type, std::string_view name) {
  return Text(Collection(path, type, name, {}));
}

std::string RedfishServiceUUID(std::string_view hostName, std::string_view applicationFolder) {
  // The namespace is a fixed random UUID of this program's own.
  static constexpr unsigned char Namespace[16] = {0x5b, 0x0e, 0x41, 0x8d, 0x27, 0x6c, 0x4f, 0x93,
                                                  0xa1, 0x3e, 0x7d, 0xc2, 0x98, 0x55, 0x0b, 0x6f};
  // The namespace bytes come first, then the host name, a newline and the folder. The newline
  // keeps ("ab","c") and ("a","bc") apart. The same pair always yields the same UUID.
  std::string name(reinterpret_cast<const char*>(Namespace), sizeof Namespace);
  name += hostName;
  name += '\n';
  name += applicationFolder;
  unsigned char digest[SHA_DIGEST_LENGTH];
  ::SHA1(reinterpret_cast<const unsigned char*>(name.data()), name.size(), digest);
  // Marks the UUID as name-based with SHA-1: the high nibble of byte 6 becomes 5. For example,
  // 0xA7 becomes 0x57.
  digest[6] = static_cast<unsigned char>((digest[6] & 0x0F) | 0x50);
  // Sets the variant bits of byte 8 to 10; for example, 0x4C becomes 0x8C.
  digest[8] = static_cast<unsigned char>((digest[8] & 0x3F) | 0x80);
  // 32 hex digits, 4 hyphens and the terminating NUL make 37.
  char text[37];
  std::snprintf(text, sizeof text, "%02x%02x%02x%02x-%02x%02x-%02x%02x-%02x%02x-%02x%02x%02x%02x%02x%02x", digest[0],
                digest[1], digest[2], digest[3], digest[4], digest[5], digest[6], digest[7], digest[8], digest[9],
                digest[10], digest[11], digest[12], digest[13], digest[14], digest[15]);
  return text;
}

std::string RedfishErrorDocument(const TRedfishMessage& message) {
  // Starts from the last table entry, GeneralError, so an id that matches nothing falls back to
  // it.
  const TMessageText* known = &Messages.back();
  for (const TMessageText& m : Messages) {
    if (message.Id == m.Id) known = &m;
  }
  // MessageId names the table entry actually used, so an unknown id is reported as GeneralError,
  // and its text is just the first argument.
  const std::string id = std::string(BaseRegistry) + known->Id;
  const std::string text = Fill(known->Pattern, message.Args);
  // Severity and MessageSeverity both carry the table's severity, so readers of either property
  // find it.
  json info{{"@odata.type", "#Message.v1_1_2.Message"},
            {"MessageId", id},
            {"Message", text},
            {"MessageArgs", message.Args},
            {"MessageSeverity", known->Severity},
            {"Severity", known->Severity},
            {"Resolution", known->Resolution}};
  // The error envelope repeats MessageId and the text as code and message, with the single message
  // in @Message.ExtendedInfo.
  return Text(json{{"error", {{"code", id}, {"message", text}, {"@Message.ExtendedInfo", json::array({info})}}}});
}

}  // namespace kelvane
