#include "KMX_uCbor.h"

#include <cstdint>
#include <memory>
#include <vector>

#include <cbor.h>

namespace kelvane {
namespace {

struct TCborFree {
  void operator()(cbor_item_t* item) const noexcept { cbor_decref(&item); }
};
using TCborItem = std::unique_ptr<cbor_item_t, TCborFree>;

// Nesting deeper than any authenticator writes (a COSE key in a map).
constexpr std::size_t MaxCborDepth = 8;

// What one head of an item says: how many items it opens (twice the pairs
// of a map), or that it is not taken (indefinite lengths, tags).
struct THead {
  std::uint64_t Children = 0;
  bool Refused = false;
};

cbor_callbacks HeadCallbacks() {
  cbor_callbacks callbacks = cbor_empty_callbacks;
  callbacks.array_start = [](void* head, std::size_t size) { static_cast<THead*>(head)->Children = size; };
  callbacks.map_start = [](void* head, std::size_t size) {
    // A count too large to double is refused below as more than the bytes.
    static_cast<THead*>(head)->Children = size > MaxCborSize ? MaxCborSize + 1 : 2 * std::uint64_t{size};
  };
  const auto refuse = [](void* head) { static_cast<THead*>(head)->Refused = true; };
  callbacks.byte_string_start = refuse;
  callbacks.string_start = refuse;
  callbacks.indef_array_start = refuse;
  callbacks.indef_map_start = refuse;
  callbacks.indef_break = refuse;
  callbacks.tag = [](void* head, std::uint64_t) { static_cast<THead*>(head)->Refused = true; };
  return callbacks;
}

// The size of the one item at the start of `data`, found head by head with
// libcbor's streaming decoder before anything is built. libcbor's loader
// allocates what a head declares, so a head that declares more items than
// bytes are left (each item takes at least one) is refused here, as are
// indefinite lengths, tags and nesting deeper than MaxCborDepth.
bool ScanItem(std::string_view data, std::size_t& size) {
  static const cbor_callbacks callbacks = HeadCallbacks();
  if (data.empty() || data.size() > MaxCborSize) return false;
  // The items still to come in each open array or map, the document first.
  std::vector<std::uint64_t> open{1};
  std::size_t at = 0;
  while (at < data.size()) {
    THead head;
    const cbor_decoder_result result =
        cbor_stream_decode(reinterpret_cast<cbor_data>(data.data() + at), data.size() - at, &callbacks, &head);
    if (result.status != CBOR_DECODER_FINISHED || head.Refused || result.read == 0) return false;
    at += result.read;
    --open.back();
    if (head.Children > 0) {
      if (head.Children > data.size() - at || open.size() >= MaxCborDepth) return false;
      open.push_back(head.Children);
    }
    while (!open.empty() && open.back() == 0) open.pop_back();
    if (open.empty()) {
      size = at;
      return true;
    }
  }
  return false;
}

// One item from the start of `data`; `used` is how many bytes it took.
TCborItem LoadCbor(std::string_view data, std::size_t& used) {
  if (!ScanItem(data, used)) return nullptr;
  cbor_load_result result{};
  TCborItem item(cbor_load(reinterpret_cast<cbor_data>(data.data()), used, &result));
  if (!item || result.error.code != CBOR_ERR_NONE || result.read != used) return nullptr;
  return item;
}

// A whole document: one item and nothing after it.
TCborItem LoadWholeCbor(std::string_view data) {
  std::size_t used = 0;
  TCborItem item = LoadCbor(data, used);
  return item && used == data.size() ? std::move(item) : nullptr;
}

bool ReadByteString(const cbor_item_t* item, std::string& bytes) {
  if (!item || !cbor_isa_bytestring(item) || !cbor_bytestring_is_definite(item)) return false;
  bytes.assign(reinterpret_cast<const char*>(cbor_bytestring_handle(item)), cbor_bytestring_length(item));
  return true;
}

bool ReadTextString(const cbor_item_t* item, std::string& text) {
  if (!item || !cbor_isa_string(item) || !cbor_string_is_definite(item)) return false;
  text.assign(reinterpret_cast<const char*>(cbor_string_handle(item)), cbor_string_length(item));
  return true;
}

// An integer of either sign that fits 32 bits.
bool ReadInteger(const cbor_item_t* item, long long& value) {
  if (!item || (!cbor_isa_uint(item) && !cbor_isa_negint(item))) return false;
  const std::uint64_t magnitude = cbor_get_int(item);
  if (magnitude > 0x7fffffff) return false;
  value = cbor_isa_uint(item) ? static_cast<long long>(magnitude) : -1 - static_cast<long long>(magnitude);
  return true;
}

bool IsDefiniteMap(const cbor_item_t* item) { return item && cbor_isa_map(item) && cbor_map_is_definite(item); }

// The value under a text key of a definite map; null when absent.
const cbor_item_t* MapValue(const cbor_item_t* map, std::string_view key) {
  if (!IsDefiniteMap(map)) return nullptr;
  const cbor_pair* pairs = cbor_map_handle(map);
  for (std::size_t i = 0; i < cbor_map_size(map); ++i) {
    std::string text;
    if (ReadTextString(pairs[i].key, text) && text == key) return pairs[i].value;
  }
  return nullptr;
}

}  // namespace

bool CborAvailable() { return true; }

bool CborItemSize(std::string_view data, std::size_t& size) { return ScanItem(data, size); }

bool ReadAttestationObject(std::string_view cbor, TAttestationObject& parsed, std::string& error) {
  const TCborItem root = LoadWholeCbor(cbor);
  const cbor_item_t* statement = MapValue(root.get(), "attStmt");
  if (!ReadTextString(MapValue(root.get(), "fmt"), parsed.Format) ||
      !ReadByteString(MapValue(root.get(), "authData"), parsed.AuthData) || !IsDefiniteMap(statement)) {
    error = "the attestation object is not a CBOR map of fmt, authData and attStmt";
    return false;
  }
  if (parsed.Format == "none") {
    if (cbor_map_size(statement) == 0) return true;
    error = "the attestation format none has a statement";
    return false;
  }
  if (parsed.Format != "packed") {
    error = "the attestation format " + parsed.Format + " is not taken (only none and packed)";
    return false;
  }
  long long algorithm = 0;
  if (!ReadInteger(MapValue(statement, "alg"), algorithm) || !ReadByteString(MapValue(statement, "sig"), parsed.Signature)) {
    error = "the packed attestation lacks its algorithm or signature";
    return false;
  }
  parsed.Algorithm = static_cast<int>(algorithm);
  const cbor_item_t* x5c = MapValue(statement, "x5c");
  if (!x5c) return true;
  if (!cbor_isa_array(x5c) || !cbor_array_is_definite(x5c) || cbor_array_size(x5c) == 0 ||
      !ReadByteString(cbor_array_handle(x5c)[0], parsed.Certificate) || parsed.Certificate.empty()) {
    error = "the packed attestation's certificates are malformed";
    return false;
  }
  return true;
}

bool ReadCoseKeyFields(std::string_view cose, TCoseKeyFields& fields) {
  const TCborItem map = LoadWholeCbor(cose);
  if (!IsDefiniteMap(map.get())) return false;
  const cbor_pair* pairs = cbor_map_handle(map.get());
  long long type = 0;
  for (std::size_t i = 0; i < cbor_map_size(map.get()); ++i) {
    long long key = 0;
    if (ReadInteger(pairs[i].key, key) && key == 1) ReadInteger(pairs[i].value, type);
  }
  fields.Type = type;
  // The negative labels mean other things for RSA keys (type 3).
  for (std::size_t i = 0; i < cbor_map_size(map.get()); ++i) {
    long long key = 0;
    if (!ReadInteger(pairs[i].key, key)) continue;
    const cbor_item_t* value = pairs[i].value;
    switch (key) {
      case 3: ReadInteger(value, fields.Algorithm); break;
      case -1: type == 3 ? ReadByteString(value, fields.Modulus) : ReadInteger(value, fields.Curve); break;
      case -2: ReadByteString(value, type == 3 ? fields.Exponent : fields.X); break;
      case -3: ReadByteString(value, fields.Y); break;
      default: break;
    }
  }
  return true;
}

}  // namespace kelvane
