#include "tovran-proxy/trust_roots.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include <openssl/err.h>
#include <openssl/pem.h>

#include "tovran-work/environment.hpp"
#include "tovran-work/fd.hpp"

namespace tovran::proxy {
namespace {

// A bundle of trusted roots, read only when it is a regular file: a FIFO or a device named by
// SSL_CERT_FILE would hold the proxy's start (and an exit waiting for it) for good. Reading
// through the descriptor checked keeps a file swapped after the check out.
void load_bundle(X509_STORE* store, const std::string& path) {
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (!fd) return;
  struct stat st {};
  constexpr off_t most = off_t{256} << 20;
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > most) return;
  std::string text(static_cast<std::size_t>(st.st_size), '\0');
  std::size_t got = 0;
  while (got < text.size()) {
    const ssize_t n = ::read(fd.get(), text.data() + got, text.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  text.resize(got);
  if (text.empty()) return;
  BIO* in = BIO_new_mem_buf(text.data(), static_cast<int>(text.size()));
  if (!in) return;
  STACK_OF(X509_INFO)* infos = PEM_X509_INFO_read_bio(in, nullptr, nullptr, nullptr);
  BIO_free(in);
  if (!infos) return;
  for (int i = 0; i < sk_X509_INFO_num(infos); ++i) {
    const X509_INFO* info = sk_X509_INFO_value(infos, i);
    if (info->x509) X509_STORE_add_cert(store, info->x509);
    if (info->crl) X509_STORE_add_crl(store, info->crl);
  }
  sk_X509_INFO_pop_free(infos, X509_INFO_free);
}

}  // namespace

void add_platform_roots(X509_STORE* store) {
  const std::string file = env_value("SSL_CERT_FILE").value_or("");
  const std::string dir = env_value("SSL_CERT_DIR").value_or("");
  if (!file.empty() || !dir.empty()) {
    if (!file.empty()) load_bundle(store, file);
    if (!dir.empty()) X509_STORE_load_path(store, dir.c_str());
  } else {
    load_bundle(store, "/etc/ssl/certs/ca-certificates.crt");
  }
  ERR_clear_error();
}

}  // namespace tovran::proxy
