#define OPENSSL_SUPPRESS_DEPRECATED
#include "tovran-proxy/ca.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>

#include "tovran-work/error.hpp"

namespace tovran::proxy::ca {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

X509Ptr read_cert(std::string_view pem) {
  BioPtr in = memory_bio(pem);
  return X509Ptr(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
}

std::string error_of(auto&& call) {
  try {
    call();
  } catch (const Error& e) {
    return e.what();
  }
  return "";
}

const std::shared_ptr<CertificateAuthority>& shared_root() {
  static auto root = CertificateAuthority::generate();
  return root;
}

// Verifies the leaf of `config` against the root alone, as a device that trusts it would.
int verify_leaf(SSL_CTX* config, X509* root) {
  X509* leaf = SSL_CTX_get0_certificate(config);
  std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE, X509_STORE_free>> store(X509_STORE_new());
  X509_STORE_add_cert(store.get(), root);
  std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX, X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  X509_STORE_CTX_init(ctx.get(), store.get(), leaf, nullptr);
  X509_STORE_CTX_set_purpose(ctx.get(), X509_PURPOSE_SSL_SERVER);
  return X509_verify_cert(ctx.get()) == 1 ? X509_V_OK : X509_STORE_CTX_get_error(ctx.get());
}

std::vector<std::string> alt_names(X509* cert) {
  std::vector<std::string> out;
  auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(cert, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names); ++i) {
    GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      out.push_back("DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                                         ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      char* text = nullptr;
      auto* ip = n->d.iPAddress;
      std::string bytes(reinterpret_cast<const char*>(ASN1_STRING_get0_data(ip)), ASN1_STRING_length(ip));
      out.push_back("IP:" + std::to_string(bytes.size()));
      OPENSSL_free(text);
    }
  }
  GENERAL_NAMES_free(names);
  return out;
}

TEST(CertificateAuthority, GeneratedTextsLoadAgainAndIssueLeavesThatChainToTheRoot) {
  auto made = shared_root();
  EXPECT_THAT(made->cert_pem(), StartsWith("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_THAT(made->key_pem(), StartsWith("-----BEGIN PRIVATE KEY-----\n"));
  EXPECT_EQ(made->download_pem(), made->cert_pem());
  auto loaded = CertificateAuthority::from_pem(made->cert_pem(), made->key_pem());
  X509Ptr root = read_cert(loaded->cert_pem());
  ASSERT_TRUE(root);
  EXPECT_EQ(X509_check_ca(root.get()), 1);
  EXPECT_EQ(verify_leaf(loaded->server_config("example.com").get(), root.get()), X509_V_OK);
  // A different root does not vouch for it.
  X509Ptr other = read_cert(CertificateAuthority::generate()->cert_pem());
  EXPECT_NE(verify_leaf(loaded->server_config("example.com").get(), other.get()), X509_V_OK);
}

TEST(CertificateAuthority, RefusesTextsThatAreNotItsRoot) {
  auto a = shared_root();
  auto b = CertificateAuthority::generate();
  struct Case {
    std::string cert, key, error;
  } cases[] = {
      {a->cert_pem(), a->cert_pem(), "reading the root key"},
      {a->cert_pem(), "", "reading the root key"},
      {"no block here", a->key_pem(), "reading the root certificate"},
      {a->key_pem(), a->key_pem(), "reading the root certificate"},
      // Leaves signed by another key would be refused by every client.
      {a->cert_pem(), b->key_pem(), "reading the root key: the key does not belong to the certificate"},
  };
  for (const auto& c : cases) {
    EXPECT_THAT(error_of([&] { CertificateAuthority::from_pem(c.cert, c.key); }), StartsWith(c.error)) << c.error;
  }
}

TEST(CertificateAuthority, DownloadHoldsOnlyTheCertificateWhateverTheTextAroundIt) {
  auto a = shared_root();
  const std::string pasted = a->cert_pem() + a->key_pem();
  auto loaded = CertificateAuthority::from_pem(pasted, a->key_pem());
  EXPECT_EQ(loaded->cert_pem(), pasted);
  EXPECT_EQ(loaded->download_pem(), a->cert_pem());
  EXPECT_THAT(loaded->download_pem(), ::testing::Not(HasSubstr("PRIVATE")));
}

TEST(CertificateAuthority, LeavesNameTheLowerCasedHostAsDnsOrIp) {
  auto ca = CertificateAuthority::from_pem(shared_root()->cert_pem(), shared_root()->key_pem());
  auto upper = ca->server_config("Example.COM");
  EXPECT_EQ(upper, ca->server_config("example.com"));
  EXPECT_THAT(alt_names(SSL_CTX_get0_certificate(upper.get())), ::testing::ElementsAre("DNS:example.com"));
  EXPECT_THAT(alt_names(SSL_CTX_get0_certificate(ca->server_config("127.0.0.1").get())),
              ::testing::ElementsAre("IP:4"));
  EXPECT_THAT(alt_names(SSL_CTX_get0_certificate(ca->server_config("::1").get())), ::testing::ElementsAre("IP:16"));
  // A comma cannot smuggle in a second name.
  EXPECT_THAT(alt_names(SSL_CTX_get0_certificate(ca->leaf_config("a.test,DNS:evil.test").get())),
              ::testing::ElementsAre("DNS:a.test,DNS:evil.test"));
  EXPECT_EQ(error_of([&] { ca->server_config("bücher.example"); }),
            "naming a certificate for bücher.example: the name is not ASCII");
}

TEST(CertificateAuthority, SerialsArePositiveAndValidityFollowsTheClock) {
  auto ca = shared_root();
  X509Ptr root = read_cert(ca->cert_pem());
  TlsConfig config = ca->leaf_config("serial.test");
  X509* leaf = SSL_CTX_get0_certificate(config.get());
  for (X509* cert : {root.get(), leaf}) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert), nullptr);
    EXPECT_FALSE(BN_is_negative(bn));
    EXPECT_LE(BN_num_bytes(bn), 16);
    BN_free(bn);
  }
  auto span_days = [](X509* cert) {
    int days = 0, secs = 0;
    ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert), X509_get0_notAfter(cert));
    return days;
  };
  EXPECT_EQ(span_days(root.get()), 3651);
  EXPECT_EQ(span_days(leaf), 366);
}

int failing_bytes(unsigned char*, int) { return 0; }
int failing_status() { return 0; }

TEST(CertificateAuthority, AFailingRandomSourceIsAnErrorNotAZeroSerial) {
  RAND_METHOD broken{};
  broken.bytes = failing_bytes;
  broken.pseudorand = failing_bytes;
  broken.status = failing_status;
  auto ca = shared_root();
  ASSERT_EQ(RAND_set_rand_method(&broken), 1);
  const std::string root_error = error_of([] { CertificateAuthority::generate(); });
  const std::string leaf_error = error_of([&] { ca->leaf_config("random.test"); });
  RAND_set_rand_method(nullptr);
  EXPECT_THAT(root_error, StartsWith("generating the root key"));  // key generation needs it first
  EXPECT_THAT(leaf_error, StartsWith("signing a certificate for random.test: "));
  EXPECT_THAT(error_of([] { serial("signing the root"); }), ::testing::IsEmpty());
}

TEST(CertificateAuthority, TheHostCacheKeepsTheMostRecentlyUsed) {
  auto ca = CertificateAuthority::from_pem(shared_root()->cert_pem(), shared_root()->key_pem());
  auto first = ca->server_config("h0.test");
  for (std::size_t i = 1; i <= cached_hosts; ++i) {
    if (i == cached_hosts / 2) EXPECT_EQ(ca->server_config("h0.test"), first);  // used again: kept
    ca->server_config("h" + std::to_string(i) + ".test");
  }
  EXPECT_EQ(ca->cached(), cached_hosts);
  EXPECT_EQ(ca->server_config("h0.test"), first);
  auto again = ca->server_config("h1.test");  // the oldest unused one went
  EXPECT_EQ(ca->cached(), cached_hosts);
  EXPECT_NE(SSL_CTX_get0_certificate(again.get()), nullptr);
}

}  // namespace
}  // namespace tovran::proxy::ca
