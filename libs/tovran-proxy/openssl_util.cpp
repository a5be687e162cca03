#include "tovran-proxy/openssl_util.hpp"

#include <climits>

#include <openssl/err.h>

namespace tovran::proxy {

TlsConfig share(SSL_CTX* ctx) { return TlsConfig(ctx, SSL_CTX_free); }

std::string ssl_errors(std::string_view fallback) {
  std::string out;
  while (const unsigned long code = ERR_get_error()) {
    const char* reason = ERR_reason_error_string(code);
    std::string text = reason ? reason : "error " + std::to_string(ERR_GET_REASON(code));
    if (out.find(text) != std::string::npos) continue;
    if (!out.empty()) out += ": ";
    out += text;
  }
  return out.empty() ? std::string(fallback) : out;
}

BioPtr memory_bio(std::string_view text) {
  const int n = text.size() > INT_MAX ? INT_MAX : static_cast<int>(text.size());
  return BioPtr(BIO_new_mem_buf(text.data(), n));
}

std::string bio_text(BIO* bio) {
  char* data = nullptr;
  const long n = BIO_get_mem_data(bio, &data);
  return n > 0 ? std::string(data, static_cast<std::size_t>(n)) : std::string();
}

namespace {

int alert_slot() {
  static const int index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return index;
}

void on_info(const SSL* ssl, int where, int value) {
  if (!(where & SSL_CB_READ_ALERT) || (value >> 8) != SSL3_AL_FATAL) return;
  if (auto* alert = static_cast<int*>(SSL_get_ex_data(ssl, alert_slot()))) *alert = value & 0xff;
}

}  // namespace

void watch_fatal_alert(SSL* ssl, int* alert) {
  SSL_set_ex_data(ssl, alert_slot(), alert);
  SSL_set_info_callback(ssl, alert ? on_info : nullptr);
}

}  // namespace tovran::proxy
