#pragma once

#include <openssl/x509.h>

namespace tovran::proxy {

// Adds the machine's trusted roots for upstream servers: the files named by SSL_CERT_FILE and
// SSL_CERT_DIR when set, else the system bundle. Failures to load are ignored: upstream TLS then
// fails per request.
void add_platform_roots(X509_STORE* store);

}  // namespace tovran::proxy
