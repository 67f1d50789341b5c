#pragma once

// The TLS-ALPN-01 answer (RFC 8737): a self-signed certificate for the name,
// with the critical acmeIdentifier extension holding the SHA-256 digest of
// the key authorisation, shown only to a client that offers the protocol
// "acme-tls/1" and names the host through SNI.
//
// The HTTPS listener shows it through TAcmeListenerTls, whose ClientHello
// callback switches such a client to the challenge certificate, and closes
// right after the handshake a connection for which IsAcmeTlsAlpnConnection
// holds. Other connections are untouched.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/ssl.h>

#include "KMX_uAcmeChallenge.h"
#include "KMX_uAcmeKeys.h"

namespace kelvane {

inline constexpr char AcmeTlsAlpnProtocol[] = "acme-tls/1";

// The challenge certificate and its new P-256 key. False, with the reason,
// when OpenSSL fails.
bool MakeTlsAlpnCertificate(std::string_view dnsName, std::string_view keyAuthorization, TPKey& key,
                            TX509& certificate, std::string& error);

// A self-signed certificate for the name without the extension, for a
// listener that must answer before the first certificate is issued.
bool MakeSelfSignedCertificate(std::string_view dnsName, TPKey& key, TX509& certificate, std::string& error);

// The challenge certificates being shown, by host name. Thread-safe: the
// order's thread publishes and withdraws while the listener's threads look up.
class TAcmeTlsAlpnResponder : public IAcmeChallengeResponder {
 public:
  TAcmeTlsAlpnResponder();
  ~TAcmeTlsAlpnResponder() override;

  TAcmeChallengeType Type() const override { return TAcmeChallengeType::TlsAlpn01; }
  bool Publish(std::string_view dnsName, std::string_view token, std::string_view keyAuthorization,
               std::string& error) override;
  void Withdraw(std::string_view dnsName, std::string_view token) override;

  // The server context that shows the challenge certificate for the host
  // name (any case) and selects "acme-tls/1"; nullptr when no challenge is
  // published for it. The caller's reference keeps it alive after a
  // withdrawal.
  std::shared_ptr<SSL_CTX> ChallengeContext(std::string_view hostName) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> FImpl;
};

// True when the handshake agreed on "acme-tls/1": the connection served a
// challenge and carries no HTTP.
bool IsAcmeTlsAlpnConnection(const SSL* ssl);

}  // namespace kelvane
