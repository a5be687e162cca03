#include "tovran-proxy/trust_roots.hpp"

#include <cstdlib>

#include <openssl/err.h>

namespace tovran::proxy {

void add_platform_roots(X509_STORE* store) {
  const char* file = std::getenv("SSL_CERT_FILE");
  const char* dir = std::getenv("SSL_CERT_DIR");
  if ((file && *file) || (dir && *dir)) {
    if (file && *file) X509_STORE_load_file(store, file);
    if (dir && *dir) X509_STORE_load_path(store, dir);
  } else {
    X509_STORE_load_file(store, "/etc/ssl/certs/ca-certificates.crt");
  }
  ERR_clear_error();
}

}  // namespace tovran::proxy
