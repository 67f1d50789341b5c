#include "KMX_uAcmeListenerTls.h"

#include <openssl/err.h>
#include <openssl/tls1.h>

#include "KMX_uAcmeKeys.h"
#include "ucFileContent.h"

namespace kelvane {

namespace {

constexpr std::size_t MaxKeyFileBytes = 64 * 1024;

// The extension's body as the client sent it; empty when it is absent.
std::string_view ClientHelloExtension(SSL* ssl, unsigned type) {
  const unsigned char* data = nullptr;
  std::size_t length = 0;
  if (::SSL_client_hello_get0_ext(ssl, type, &data, &length) != 1) return {};
  return {reinterpret_cast<const char*>(data), length};
}

unsigned TwoBytes(std::string_view data, std::size_t at) {
  return (static_cast<unsigned char>(data[at]) << 8) | static_cast<unsigned char>(data[at + 1]);
}

// The ALPN extension is a two-byte length and a list of length-prefixed names.
bool OffersAcmeTls(std::string_view alpn) {
  if (alpn.size() < 2 || TwoBytes(alpn, 0) != alpn.size() - 2) return false;
  for (std::size_t at = 2; at < alpn.size();) {
    const std::size_t length = static_cast<unsigned char>(alpn[at++]);
    if (at + length > alpn.size()) return false;
    if (alpn.substr(at, length) == AcmeTlsAlpnProtocol) return true;
    at += length;
  }
  return false;
}

// The SNI extension: a two-byte list length, then entries of a type byte (0:
// host name) and a length-prefixed name.
std::string HostName(std::string_view sni) {
  if (sni.size() < 2 || TwoBytes(sni, 0) != sni.size() - 2) return {};
  for (std::size_t at = 2; at + 3 <= sni.size();) {
    const unsigned char type = static_cast<unsigned char>(sni[at]);
    const std::size_t length = TwoBytes(sni, at + 1);
    at += 3;
    if (at + length > sni.size()) return {};
    if (type == TLSEXT_NAMETYPE_host_name) return std::string(sni.substr(at, length));
    at += length;
  }
  return {};
}

}  // namespace

TAcmeListenerTls::TAcmeListenerTls(TAcmeTlsAlpnResponder& responder) : FResponder(responder) {}

void TAcmeListenerTls::Install(SSL_CTX* serverContext) {
  {
    std::lock_guard guard(FLock);
    FReplacement.reset();
  }
  ::SSL_CTX_set_client_hello_cb(
      serverContext,
      [](SSL* ssl, int* alert, void* self) {
        if (static_cast<TAcmeListenerTls*>(self)->OnClientHello(ssl) == 1) return SSL_CLIENT_HELLO_SUCCESS;
        *alert = SSL_AD_UNRECOGNIZED_NAME;
        return SSL_CLIENT_HELLO_ERROR;
      },
      this);
}

int TAcmeListenerTls::OnClientHello(SSL* ssl) {
  std::shared_ptr<SSL_CTX> context;
  if (OffersAcmeTls(ClientHelloExtension(ssl, TLSEXT_TYPE_application_layer_protocol_negotiation))) {
    // A validation for a name with no challenge gets no certificate at all.
    context = FResponder.ChallengeContext(HostName(ClientHelloExtension(ssl, TLSEXT_TYPE_server_name)));
    if (!context) return 0;
  } else {
    std::lock_guard guard(FLock);
    context = FReplacement;
    if (!context) return 1;
  }
  // The connection takes its own reference to the context, so a withdrawal
  // or a newer certificate during this handshake does not free it.
  return ::SSL_set_SSL_CTX(ssl, context.get()) != nullptr ? 1 : 0;
}

bool TAcmeListenerTls::UseCertificate(const std::string& certificateFile, const std::string& keyFile,
                                      const std::string& issuersFile, std::string_view passphrase,
                                      std::string& error) {
  ::ERR_clear_error();
  std::shared_ptr<SSL_CTX> context(::SSL_CTX_new(::TLS_server_method()), ::SSL_CTX_free);
  std::string keyPem;
  if (!ReadFileContent(keyFile, MaxKeyFileBytes, keyPem, error)) return false;
  TPKey key = PrivateKeyFromPem(keyPem, passphrase, error);
  if (!key) return false;
  if (!context || ::SSL_CTX_use_certificate_chain_file(context.get(), certificateFile.c_str()) != 1 ||
      ::SSL_CTX_use_PrivateKey(context.get(), key.get()) != 1 || ::SSL_CTX_check_private_key(context.get()) != 1 ||
      ::SSL_CTX_load_verify_locations(context.get(), issuersFile.c_str(), nullptr) != 1) {
    error = "cannot load the new certificate " + certificateFile + ": " + TakeOpenSSLError();
    return false;
  }
  // The chain is built once here, as the listener builds it for its own files.
  ::SSL_CTX_build_cert_chain(context.get(), SSL_BUILD_CHAIN_FLAG_NO_ROOT | SSL_BUILD_CHAIN_FLAG_IGNORE_ERROR);
  ::ERR_clear_error();
  std::lock_guard guard(FLock);
  FReplacement = std::move(context);
  return true;
}

}  // namespace kelvane
