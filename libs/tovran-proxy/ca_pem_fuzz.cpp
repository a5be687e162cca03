// Certificate texts the host hands to the proxy: the first PEM block must be the root.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>

#include "tovran-proxy/ca.hpp"
#include "tovran-work/error.hpp"

using tovran::proxy::ca::CertificateAuthority;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const auto root = CertificateAuthority::generate();
  const std::string text(reinterpret_cast<const char*>(data), size);
  for (const auto& [cert, key] : {std::pair{text, root->key_pem()}, std::pair{root->cert_pem(), text}}) {
    try {
      auto ca = CertificateAuthority::from_pem(cert, key);
      // Whatever was loaded, the download is the root certificate alone and never the key.
      if (ca->download_pem() != root->cert_pem()) std::abort();
    } catch (const tovran::Error&) {
    }
  }
  return 0;
}
