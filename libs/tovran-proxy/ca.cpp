#include "tovran-proxy/ca.hpp"

#include <algorithm>
#include <cstring>


#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <openssl/x509v3.h>

#include "tovran-proxy/ascii.hpp"
#include "tovran-work/error.hpp"

namespace tovran::proxy::ca {
namespace {

constexpr long day = 86400;

[[noreturn]] void fail(std::string_view context) {
  throw Error(std::string(context) + ": " + ssl_errors());
}

PkeyPtr new_p256_key(std::string_view context) {
  PkeyPtr key(EVP_EC_gen("P-256"));
  if (!key) fail(context);
  return key;
}

// RFC 7093 method 1: the leftmost 160 bits of the SHA-256 digest of the subject public key.
bool add_key_identifier(X509* cert) {
  const ASN1_BIT_STRING* bits = X509_get0_pubkey_bitstr(cert);
  if (!bits) return false;
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(ASN1_STRING_get0_data(bits), static_cast<std::size_t>(ASN1_STRING_length(bits)), digest);
  std::unique_ptr<ASN1_OCTET_STRING, OpenSslDeleter<ASN1_OCTET_STRING, ASN1_OCTET_STRING_free>> id(
      ASN1_OCTET_STRING_new());
  return id && ASN1_OCTET_STRING_set(id.get(), digest, 20) == 1 &&
         X509_add1_ext_i2d(cert, NID_subject_key_identifier, id.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

bool add_conf(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  const bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool set_serial(X509* cert, const Serial& bytes) {
  BIGNUM* bn = BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr);
  if (!bn) return false;
  ASN1_INTEGER* number = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  if (!number) return false;
  const bool ok = X509_set_serialNumber(cert, number) == 1;
  ASN1_INTEGER_free(number);
  return ok;
}

bool set_validity(X509* cert, long back, long ahead) {
  return X509_gmtime_adj(X509_getm_notBefore(cert), -back) && X509_gmtime_adj(X509_getm_notAfter(cert), ahead);
}

// The subject alternative name of a leaf, built as a value rather than from configuration text so
// no character of the host can add names of its own.
bool add_alt_name(X509* cert, const std::string& host) {
  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  GENERAL_NAME* name = GENERAL_NAME_new();
  bool ok = names && name;
  if (ok) {
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(host.c_str())) {
      GENERAL_NAME_set0_value(name, GEN_IPADD, ip);
    } else {
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      ok = dns && ASN1_STRING_set(dns, host.data(), static_cast<int>(host.size())) == 1;
      if (ok) {
        GENERAL_NAME_set0_value(name, GEN_DNS, dns);
      } else {
        ASN1_IA5STRING_free(dns);
      }
    }
  }
  ok = ok && sk_GENERAL_NAME_push(names, name) > 0;
  if (ok) name = nullptr;
  ok = ok && X509_add1_ext_i2d(cert, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT) == 1;
  GENERAL_NAME_free(name);
  GENERAL_NAMES_free(names);
  return ok;
}

std::string pem_of(X509* cert) {
  BioPtr out(BIO_new(BIO_s_mem()));
  if (!out || PEM_write_bio_X509(out.get(), cert) != 1) fail("writing the root certificate");
  return bio_text(out.get());
}

int select_protocol(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                    unsigned int inlen, void*) {
  for (std::string_view ours : server_protocols) {
    for (unsigned int at = 0; at < inlen;) {
      const unsigned int n = in[at];
      if (at + 1 + n > inlen) break;
      if (std::string_view(reinterpret_cast<const char*>(in + at + 1), n) == ours) {
        *out = in + at + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      at += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

}  // namespace

Serial serial(std::string_view context) {
  Serial bytes{};
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) {
    throw Error(std::string(context) + ": " + ssl_errors("the random source failed"));
  }
  bytes[0] &= 0x7f;
  return bytes;
}

std::shared_ptr<CertificateAuthority> CertificateAuthority::generate() {
  PkeyPtr key = new_p256_key("generating the root key");
  X509Ptr cert(X509_new());
  const Serial number = serial("signing the root");
  X509_NAME* name = cert ? X509_get_subject_name(cert.get()) : nullptr;
  const bool filled =
      cert && X509_set_version(cert.get(), X509_VERSION_3) == 1 && set_serial(cert.get(), number) &&
      set_validity(cert.get(), day, 3650 * day) &&
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tovran Proxy"), -1,
                                 -1, 0) == 1 &&
      X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>("Tovran"), -1, -1,
                                 0) == 1 &&
      X509_set_issuer_name(cert.get(), name) == 1 && X509_set_pubkey(cert.get(), key.get()) == 1 &&
      add_conf(cert.get(), cert.get(), NID_basic_constraints, "critical,CA:TRUE") &&
      add_conf(cert.get(), cert.get(), NID_key_usage, "critical,keyCertSign,cRLSign,digitalSignature") &&
      add_key_identifier(cert.get());
  if (!filled || X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) fail("signing the root");

  BioPtr key_out(BIO_new(BIO_s_mem()));
  if (!key_out || PEM_write_bio_PrivateKey(key_out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    fail("signing the root");
  }
  return from_pem(pem_of(cert.get()), bio_text(key_out.get()));
}

std::shared_ptr<CertificateAuthority> CertificateAuthority::from_pem(std::string_view cert, std::string_view key) {
  ERR_clear_error();
  std::shared_ptr<CertificateAuthority> ca(new CertificateAuthority());

  // Only the PKCS #8 form ("PRIVATE KEY") is read; OpenSSL would take other forms too.
  if (key.find("-----BEGIN PRIVATE KEY-----") == std::string_view::npos) {
    throw Error("reading the root key: no PKCS #8 private key");
  }
  BioPtr key_in = memory_bio(key);
  ca->root_key_.reset(PEM_read_bio_PrivateKey(key_in.get(), nullptr, nullptr, nullptr));
  if (!ca->root_key_) fail("reading the root key");

  // The first PEM block, whatever its label, must hold a certificate.
  BioPtr cert_in = memory_bio(cert);
  char* label = nullptr;
  char* header = nullptr;
  unsigned char* der = nullptr;
  long der_len = 0;
  if (PEM_read_bio(cert_in.get(), &label, &header, &der, &der_len) != 1) fail("reading the root certificate");
  const unsigned char* p = der;
  ca->root_.reset(d2i_X509(nullptr, &p, der_len));
  const bool whole = p == der + der_len;
  OPENSSL_free(label);
  OPENSSL_free(header);
  OPENSSL_free(der);
  if (!ca->root_ || !whole) fail("reading the root certificate");

  // Leaves signed by a key that is not the root's are refused by every client.
  if (X509_check_private_key(ca->root_.get(), ca->root_key_.get()) != 1) {
    ERR_clear_error();
    throw Error("reading the root key: the key does not belong to the certificate");
  }

  ca->leaf_key_ = new_p256_key("generating the leaf key");
  ca->cert_pem_ = std::string(cert);
  ca->key_pem_ = std::string(key);
  ca->download_pem_ = pem_of(ca->root_.get());
  return ca;
}

TlsConfig CertificateAuthority::server_config(std::string_view host) {
  const std::string key = ascii_lowered(host);
  {
    std::lock_guard lock(mutex_);
    if (auto it = configs_.find(key); it != configs_.end()) {
      recent_.splice(recent_.begin(), recent_, it->second);
      return it->second->second;
    }
  }
  TlsConfig config = leaf_config(key);
  std::lock_guard lock(mutex_);
  if (auto it = configs_.find(key); it != configs_.end()) {
    recent_.erase(it->second);
    configs_.erase(it);
  }
  recent_.emplace_front(key, config);
  configs_[key] = recent_.begin();
  while (recent_.size() > cached_hosts) {
    configs_.erase(recent_.back().first);
    recent_.pop_back();
  }
  return config;
}

std::size_t CertificateAuthority::cached() const {
  std::lock_guard lock(mutex_);
  return recent_.size();
}

TlsConfig CertificateAuthority::leaf_config(std::string_view host_view) const {
  const std::string host(host_view);
  const std::string naming = "naming a certificate for " + host;
  const std::string signing = "signing a certificate for " + host;
  if (std::any_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; })) {
    throw Error(naming + ": the name is not ASCII");
  }
  ERR_clear_error();
  X509Ptr leaf(X509_new());
  if (!leaf) fail(signing);
  X509_NAME* name = X509_get_subject_name(leaf.get());
  // UTF8String rather than the checked forms: a host name may be longer than a common name's
  // 64-character bound, and the alternative name is what clients check.
  if (X509_NAME_add_entry_by_NID(name, NID_commonName, V_ASN1_UTF8STRING,
                                 reinterpret_cast<const unsigned char*>(host.data()), static_cast<int>(host.size()),
                                 -1, 0) != 1 ||
      !add_alt_name(leaf.get(), host)) {
    fail(naming);
  }
  const Serial number = serial(signing);
  const bool filled = X509_set_version(leaf.get(), X509_VERSION_3) == 1 && set_serial(leaf.get(), number) &&
                      set_validity(leaf.get(), day, 365 * day) &&
                      X509_set_issuer_name(leaf.get(), X509_get_subject_name(root_.get())) == 1 &&
                      X509_set_pubkey(leaf.get(), leaf_key_.get()) == 1 &&
                      add_conf(leaf.get(), root_.get(), NID_basic_constraints, "critical,CA:FALSE") &&
                      add_conf(leaf.get(), root_.get(), NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
                      add_conf(leaf.get(), root_.get(), NID_ext_key_usage, "serverAuth") &&
                      add_key_identifier(leaf.get()) &&
                      (X509_get0_subject_key_id(root_.get()) == nullptr ||
                       add_conf(leaf.get(), root_.get(), NID_authority_key_identifier, "keyid:always"));
  if (!filled || X509_sign(leaf.get(), root_key_.get(), EVP_sha256()) <= 0) fail(signing);

  TlsConfig config = share(SSL_CTX_new(TLS_server_method()));
  if (!config) fail("building the TLS server configuration");
  SSL_CTX* ctx = config.get();
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 || SSL_CTX_use_certificate(ctx, leaf.get()) != 1 ||
      SSL_CTX_add1_chain_cert(ctx, root_.get()) != 1 || SSL_CTX_use_PrivateKey(ctx, leaf_key_.get()) != 1) {
    fail("building the TLS server configuration");
  }
  SSL_CTX_set_alpn_select_cb(ctx, select_protocol, nullptr);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_SERVER);
  return config;
}

}  // namespace tovran::proxy::ca
