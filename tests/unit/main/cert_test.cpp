#include "main/cert.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <vector>

#include "fixtures/temp_dir.hpp"

namespace corvane::main {
namespace {

namespace fs = std::filesystem;

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PKeyPtr = std::unique_ptr<EVP_PKEY, PKeyFree>;

class CertTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fixtures::MakeTempDir("cert");
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string path(std::string_view rel) const { return (dir_ / rel).string(); }

  static std::string read(const std::string& p) {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  static void write(const std::string& p, std::string_view text) { std::ofstream(p) << text; }

  static X509Ptr loadCert(const std::string& p) {
    FILE* f = std::fopen(p.c_str(), "r");
    if (f == nullptr) return nullptr;
    X509Ptr cert(PEM_read_X509(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return cert;
  }
  static PKeyPtr loadKey(const std::string& p) {
    FILE* f = std::fopen(p.c_str(), "r");
    if (f == nullptr) return nullptr;
    PKeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
    std::fclose(f);
    return key;
  }
  static mode_t mode(const std::string& p) {
    struct stat st {};
    ::stat(p.c_str(), &st);
    return st.st_mode & 07777;
  }

  // Runs ensureCert with a logger that records lines instead of exiting on fatal ones.
  std::string run(const std::string& cert, const std::string& key) {
    std::string lines;
    common::Logger logger([&](std::string_view l) { lines += l; }, /*exit_on_fatal=*/false);
    ensureCert(cert, key, logger);
    logger.Flush();
    return lines;
  }

  fs::path dir_;
};

TEST_F(CertTest, MakesASelfSignedServerCertificateForLoopback) {
  const auto certPath = path("nested/data/cert.pem");
  const auto keyPath = path("nested/keys/key.pem");
  const std::string log = run(certPath, keyPath);
  EXPECT_NE(log.find("generating self-signed TLS certificate"), std::string::npos) << log;

  auto cert = loadCert(certPath);
  ASSERT_TRUE(cert);
  EXPECT_EQ(X509_get_version(cert.get()), X509_VERSION_3);

  char cn[64] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert.get()), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Corvane");
  EXPECT_EQ(X509_NAME_entry_count(X509_get_subject_name(cert.get())), 1);
  EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(cert.get()), X509_get_issuer_name(cert.get())), 0);
  EXPECT_EQ(X509_get_signature_nid(cert.get()), NID_ecdsa_with_SHA256);

  // Extensions: key usage, server auth only, not a CA.
  EXPECT_EQ(X509_get_key_usage(cert.get()), uint32_t{KU_DIGITAL_SIGNATURE | KU_KEY_ENCIPHERMENT});
  EXPECT_EQ(X509_get_extended_key_usage(cert.get()), uint32_t{XKU_SSL_SERVER});
  const uint32_t flags = X509_get_extension_flags(cert.get());
  EXPECT_TRUE(flags & EXFLAG_BCONS);
  EXPECT_FALSE(flags & EXFLAG_CA);

  // Names: 127.0.0.1, ::1 and localhost.
  auto* names = static_cast<GENERAL_NAMES*>(
      X509_get_ext_d2i(cert.get(), NID_subject_alt_name, nullptr, nullptr));
  ASSERT_NE(names, nullptr);
  std::vector<std::string> got;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type == GEN_DNS) {
      got.emplace_back(
          "DNS:" + std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName)),
                               ASN1_STRING_length(n->d.dNSName)));
    } else if (n->type == GEN_IPADD) {
      char text[INET6_ADDRSTRLEN] = {};
      const int len = ASN1_STRING_length(n->d.iPAddress);
      inet_ntop(len == 4 ? AF_INET : AF_INET6, ASN1_STRING_get0_data(n->d.iPAddress), text,
                sizeof text);
      got.emplace_back(std::string("IP:") + text);
    }
  }
  GENERAL_NAMES_free(names);
  EXPECT_EQ(got, (std::vector<std::string>{"IP:127.0.0.1", "IP:::1", "DNS:localhost"}));

  // Valid from now for 3650 days.
  int days = 0, secs = 0;
  ASSERT_EQ(
      ASN1_TIME_diff(&days, &secs, X509_get0_notBefore(cert.get()), X509_get0_notAfter(cert.get())),
      1);
  EXPECT_EQ(days, 3650);
  EXPECT_EQ(secs, 0);
  int ageDays = 0, ageSecs = 0;
  ASSERT_EQ(ASN1_TIME_diff(&ageDays, &ageSecs, X509_get0_notBefore(cert.get()), nullptr), 1);
  EXPECT_EQ(ageDays, 0);
  EXPECT_LT(std::abs(ageSecs), 60);

  // The key: SEC 1 PEM, owner-only, on P-256, and the one the certificate carries.
  EXPECT_TRUE(read(keyPath).starts_with("-----BEGIN EC PRIVATE KEY-----\n"));
  EXPECT_TRUE(read(certPath).starts_with("-----BEGIN CERTIFICATE-----\n"));
  EXPECT_EQ(mode(keyPath), 0600u);
  EXPECT_EQ(mode(path("nested/data")) & 0700, 0700u);
  auto key = loadKey(keyPath);
  ASSERT_TRUE(key);
  char group[32] = {};
  EVP_PKEY_get_group_name(key.get(), group, sizeof group, nullptr);
  EXPECT_STREQ(group, "prime256v1");
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
  EXPECT_EQ(X509_verify(cert.get(), key.get()), 1);

  // A second certificate gets its own random serial of at most 128 bits.
  const auto cert2Path = path("two/cert.pem");
  run(cert2Path, path("two/key.pem"));
  auto cert2 = loadCert(cert2Path);
  ASSERT_TRUE(cert2);
  EXPECT_NE(
      ASN1_INTEGER_cmp(X509_get0_serialNumber(cert.get()), X509_get0_serialNumber(cert2.get())), 0);
  BIGNUM* serial = ASN1_INTEGER_to_BN(X509_get0_serialNumber(cert2.get()), nullptr);
  EXPECT_LE(BN_num_bits(serial), 128);
  BN_free(serial);
}

TEST_F(CertTest, ExistingPairIsLeftAlone) {
  const auto certPath = path("cert.pem");
  const auto keyPath = path("key.pem");
  write(certPath, "not a certificate");
  write(keyPath, "not a key");
  EXPECT_EQ(run(certPath, keyPath), "");
  EXPECT_EQ(read(certPath), "not a certificate");
  EXPECT_EQ(read(keyPath), "not a key");
}

TEST_F(CertTest, AMissingFileReplacesBoth) {
  const auto certPath = path("cert.pem");
  const auto keyPath = path("key.pem");

  // Key gone, stale certificate left behind.
  write(certPath, "stale");
  run(certPath, keyPath);
  auto cert = loadCert(certPath);
  auto key = loadKey(keyPath);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);

  // Certificate gone, an old world-readable key left behind: it is rewritten owner-only.
  fs::remove(certPath);
  ::chmod(keyPath.c_str(), 0644);
  const std::string oldKey = read(keyPath);
  run(certPath, keyPath);
  EXPECT_NE(read(keyPath), oldKey);
  EXPECT_EQ(mode(keyPath), 0600u);
  cert = loadCert(certPath);
  key = loadKey(keyPath);
  ASSERT_TRUE(cert && key);
  EXPECT_EQ(X509_check_private_key(cert.get(), key.get()), 1);
}

TEST_F(CertTest, UnwritablePathsAreFatal) {
  write(path("file"), "x");  // a regular file where a directory is needed

  std::string log = run(path("file/cert.pem"), path("key.pem"));
  EXPECT_NE(log.find("failed to write certificate"), std::string::npos) << log;
  EXPECT_NE(log.find("not a directory"), std::string::npos) << log;
  EXPECT_FALSE(fs::exists(path("key.pem")));

  log = run(path("cert.pem"), path("file/key.pem"));
  EXPECT_NE(log.find("failed to write private key"), std::string::npos) << log;
  EXPECT_TRUE(loadCert(path("cert.pem")));  // the certificate was complete before the key failed
}

}  // namespace
}  // namespace corvane::main
