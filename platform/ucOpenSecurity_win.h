#pragma once

// Security attributes whose descriptor has no access list, for the objects
// that the service's system account and a desktop user's process share (the
// instance registry's named mutex and pipes). Windows files only.

#include <windows.h>

namespace kelvane {

struct TOpenSecurity {
  SECURITY_DESCRIPTOR Descriptor{};
  SECURITY_ATTRIBUTES Attributes{};
  TOpenSecurity() {
    ::InitializeSecurityDescriptor(&Descriptor, SECURITY_DESCRIPTOR_REVISION);
    ::SetSecurityDescriptorDacl(&Descriptor, TRUE, nullptr, FALSE);
    Attributes = SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), &Descriptor, FALSE};
  }
};

}  // namespace kelvane
