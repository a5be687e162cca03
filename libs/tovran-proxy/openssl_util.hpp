#pragma once

// Owning handles for OpenSSL objects and the text of its error queue.

#include <memory>
#include <string>
#include <string_view>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

namespace tovran::proxy {

template <class T, void (*Free)(T*)>
struct OpenSslDeleter {
  void operator()(T* p) const { Free(p); }
};
using PkeyPtr = std::unique_ptr<EVP_PKEY, OpenSslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, OpenSslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OpenSslDeleter<BIO, BIO_free_all>>;

// One TLS configuration, shared by every connection that uses it.
using TlsConfig = std::shared_ptr<SSL_CTX>;
TlsConfig share(SSL_CTX* ctx);

// The reasons queued by OpenSSL since the last call, joined with ": ", and the queue emptied;
// `fallback` when nothing was queued.
std::string ssl_errors(std::string_view fallback = "unknown error");

// A read-only memory BIO over `text`, which must outlive it.
BioPtr memory_bio(std::string_view text);

// Everything written into a memory BIO.
std::string bio_text(BIO* bio);

// While a handshake runs: the description of a fatal alert the peer sends is written to `*alert`
// (left as it was when none comes). `nullptr` stops it, before `alert` goes.
void watch_fatal_alert(SSL* ssl, int* alert);

}  // namespace tovran::proxy
