#pragma once

#include <array>
#include <cstdint>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>

#include "tovran-proxy/openssl_util.hpp"

namespace tovran::proxy::ca {

// Protocols the intercepting side offers, in the order it prefers them.
inline constexpr std::string_view server_protocols[] = {"http/1.1", "h2"};

// How many hosts keep a ready server configuration; the least recently used goes first.
inline constexpr std::size_t cached_hosts = 1024;

// The proxy's own root: loaded from the host's PEM texts (or made new), it issues a leaf
// certificate for every intercepted host and wraps it in a TLS server configuration.
// Immutable after loading except for the configuration cache.
class CertificateAuthority {
 public:
  // A new root (ECDSA P-256, ten years), loaded back through `from_pem`.
  static std::shared_ptr<CertificateAuthority> generate();

  // Refuses a key that is not PKCS #8, a certificate text whose first PEM block is not a
  // certificate, and a key that does not belong to the certificate.
  static std::shared_ptr<CertificateAuthority> from_pem(std::string_view cert, std::string_view key);

  // The cached configuration for the host in ASCII lower case, built on first use.
  TlsConfig server_config(std::string_view host);

  // A fresh leaf for `host` and its configuration; no cache.
  TlsConfig leaf_config(std::string_view host) const;

  // The texts exactly as given (or generated); the key never leaves through anything but
  // `proxyCreateCa`.
  const std::string& cert_pem() const { return cert_pem_; }
  const std::string& key_pem() const { return key_pem_; }

  // The loaded root certificate as one PEM block: what the proxy's page offers for download.
  const std::string& download_pem() const { return download_pem_; }

  std::size_t cached() const;

 private:
  CertificateAuthority() = default;

  std::string cert_pem_;
  std::string key_pem_;
  std::string download_pem_;
  X509Ptr root_;
  PkeyPtr root_key_;
  PkeyPtr leaf_key_;

  mutable std::mutex mutex_;
  std::list<std::pair<std::string, TlsConfig>> recent_;  // most recently used first
  std::unordered_map<std::string, std::list<std::pair<std::string, TlsConfig>>::iterator> configs_;
};

using Serial = std::array<std::uint8_t, 16>;

// 16 random bytes with the top bit cleared, a positive big-endian number. A failing random
// source is an error: a predictable serial is worse than none.
Serial serial(std::string_view context);

}  // namespace tovran::proxy::ca
