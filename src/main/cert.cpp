/*
 * Makes a self-signed TLS certificate with its private key and stores both as PEM files.
 * ensureCert drives the work: it builds the key, a random serial and the signed certificate in
 * memory, then writes the certificate file and after it the key file. OpenSSL objects sit in
 * unique_ptr aliases and descriptors in Fd, so an early return releases them. The helpers log
 * nothing and hand their error text back in a Result, which ensureCert turns into a fatal log
 * entry.
 */
#include "common/files.hpp"
#include "main/cert.hpp"

#include <fcntl.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <memory>
#include <string_view>
#include <utility>

namespace corvane::main {
namespace {

// Turns an OpenSSL free function into a stateless deleter type, so the aliases below need no
// function pointer stored beside the object.
template <auto Fn>
struct Deleter {
  template <class T>
  void operator()(T* p) const {
    Fn(p);
  }
};
using PKeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using X509Ptr = std::unique_ptr<X509, Deleter<X509_free>>;
using BNPtr = std::unique_ptr<BIGNUM, Deleter<BN_free>>;
using BIOPtr = std::unique_ptr<BIO, Deleter<BIO_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION_free>>;

constexpr int kValidDays = 3650;  // 87600 hours

// The newest OpenSSL error of this thread, or `fallback` when the queue is empty.
std::string sslError(std::string_view fallback) {
  // Clearing the queue after the read keeps leftovers of this failure out of the message for the
  // next one.
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  if (code == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(code, buf, sizeof buf);
  return buf;
}

// Sole owner of one file descriptor; -1 means it holds none, and the destructor then does nothing.
class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // The source is left at -1, so only one of the two objects closes the descriptor. createFile
  // relies on this move to return its Fd inside a Result.
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  Fd& operator=(Fd&&) = delete;
  int get() const { return fd_; }
  // Closes now, reporting a failed close (the last chance to hear of a failed write).
  int Close() {
    const int r = ::close(fd_);
    // Forgotten even when close fails: Linux has released the number by then, and a second close
    // could hit a file another thread has just opened.
    fd_ = -1;
    return r;
  }

 private:
  int fd_;
};

// Tests presence only, not content or expiry. A stat that fails for another reason, such as a
// directory that cannot be searched, also counts as missing.
bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

Result<Fd> createFile(const std::string& path, mode_t mode) {
  // Failures surface when the file is opened.
  (void)common::MakeDirs(common::DirOf(path));
  // O_TRUNC empties an existing file at once, and `mode` applies only when the file is created.
  Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
  if (fd.get() < 0) return Fail(Error("open " + path + ": " + common::ErrnoText(errno)));
  return fd;
}

// Writes the whole memory BIO and closes the file, so `fd` is spent after success. After a failed
// write the descriptor is still open and the Fd's destructor closes it.
Result<void> writeAll(Fd& fd, const std::string& path, const BIOPtr& bio) {
  char* data = nullptr;
  // `data` points into the BIO's own buffer, which must stay unchanged until the loop ends.
  const long len = BIO_get_mem_data(bio.get(), &data);
  for (long off = 0; off < len;) {
    const ssize_t n = ::write(fd.get(), data + off, static_cast<size_t>(len - off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error("write " + path + ": " + common::ErrnoText(errno)));
    }
    // A write may take only part of the data: with 700 bytes and 512 taken, the next round asks
    // for the remaining 188.
    off += n;
  }
  if (fd.Close() != 0) return Fail(Error("close " + path + ": " + common::ErrnoText(errno)));
  return Ok();
}

Result<void> addExtension(X509* cert, X509V3_CTX* ctx, int nid, const char* value) {
  ExtPtr ext(X509V3_EXT_nconf_nid(nullptr, ctx, nid, value));
  // X509_add_ext stores a copy, so `ext` still frees its own object; -1 appends after the
  // extensions already there.
  if (!ext || X509_add_ext(cert, ext.get(), -1) != 1) {
    return Fail(Error(sslError(std::string("add extension ") + OBJ_nid2sn(nid))));
  }
  return Ok();
}

Result<X509Ptr> buildCertificate(EVP_PKEY* key, const BIGNUM* serial) {
  X509Ptr cert(X509_new());
  if (!cert) return Fail(Error(sslError("allocate certificate")));
  // Extensions are allowed only in version 3 certificates.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1) {
    return Fail(Error(sslError("set version")));
  }
  // Fills the certificate's own serial field, so the returned pointer is not ours to free.
  ASN1_INTEGER* sn = BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get()));
  if (sn == nullptr) return Fail(Error(sslError("set serial number")));

  // This name belongs to the certificate. Setting it as issuer too is what makes subject and
  // issuer equal, as a self-signed certificate needs.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                 reinterpret_cast<const unsigned char*>("Corvane"), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(), name) != 1) {
    return Fail(Error(sslError("set subject")));
  }
  if (X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0) == nullptr ||
      X509_time_adj_ex(X509_getm_notAfter(cert.get()), kValidDays, 0, nullptr) == nullptr) {
    return Fail(Error(sslError("set validity")));
  }
  if (X509_set_pubkey(cert.get(), key) != 1) return Fail(Error(sslError("set public key")));

  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  // The certificate is passed as both issuer and subject because it signs itself.
  X509V3_set_ctx(&ctx, cert.get(), cert.get(), nullptr, nullptr, 0);
  const std::pair<int, const char*> exts[] = {
      {NID_key_usage, "critical,digitalSignature,keyEncipherment"},
      {NID_ext_key_usage, "serverAuth"},
      {NID_basic_constraints, "critical,CA:FALSE"},
      {NID_subject_alt_name, "IP:127.0.0.1,IP:::1,DNS:localhost"},
  };
  for (const auto& [nid, value] : exts) {
    if (auto r = addExtension(cert.get(), &ctx, nid, value); !r) return Fail(r.error());
  }
  // Signing comes last because the signature covers every field and extension set above. Success
  // returns the signature's length, hence the test against zero.
  if (X509_sign(cert.get(), key, EVP_sha256()) <= 0) return Fail(Error(sslError("sign")));
  return cert;
}

}  // namespace

// If one file is missing, both are replaced, since a new certificate matches only the key made
// with it. Nothing on disk is touched until the certificate has been built and encoded.
void ensureCert(const std::string& certPath, const std::string& keyPath, common::Logger& logger) {
  if (exists(certPath) && exists(keyPath)) return;
  logger.Info("generating self-signed TLS certificate", {{"cert", certPath}, {"key", keyPath}});

  PKeyPtr key(EVP_EC_gen("P-256"));
  if (!key) {
    logger.Fatal("failed to generate private key", {{"error", sslError("generate key")}});
    return;
  }

  unsigned char raw[16];  // 128 bits
  BNPtr serial;
  // `serial` stays null whether the random source or the conversion fails, so one check below
  // covers both.
  if (RAND_bytes(raw, sizeof raw) == 1) serial.reset(BN_bin2bn(raw, sizeof raw, nullptr));
  if (!serial) {
    logger.Fatal("failed to generate serial number", {{"error", sslError("random bytes")}});
    return;
  }

  auto cert = buildCertificate(key.get(), serial.get());
  if (!cert) {
    logger.Fatal("failed to create certificate", {{"error", cert.error()}});
    return;
  }

  BIOPtr certPem(BIO_new(BIO_s_mem()));
  if (!certPem || PEM_write_bio_X509(certPem.get(), cert->get()) != 1) {
    logger.Fatal("failed to create certificate", {{"error", sslError("encode certificate")}});
    return;
  }
  // The certificate file is public; its mode follows the umask.
  auto certFd = createFile(certPath, 0666);
  if (!certFd) {
    logger.Fatal("failed to write certificate", {{"error", certFd.error()}});
    return;
  }
  if (auto r = writeAll(*certFd, certPath, certPem); !r) {
    logger.Fatal("failed to write certificate", {{"error", r.error()}});
    return;
  }

  auto keyFd = createFile(keyPath, 0600);
  if (!keyFd) {
    logger.Fatal("failed to write private key", {{"error", keyFd.error()}});
    return;
  }
  // An older key file keeps its mode through O_TRUNC; tighten it before the new key goes in.
  if (::fchmod(keyFd->get(), 0600) != 0) {
    const Error err("chmod " + keyPath + ": " + common::ErrnoText(errno));
    logger.Fatal("failed to write private key", {{"error", err}});
    return;
  }
  // The null cipher and callback arguments leave the key unencrypted, so the file's 0600 mode is
  // what guards it.
  BIOPtr keyPem(BIO_new(BIO_s_mem()));
  if (!keyPem || PEM_write_bio_PrivateKey_traditional(keyPem.get(), key.get(), nullptr, nullptr, 0,
                                                      nullptr, nullptr) != 1) {
    logger.Fatal("failed to marshal private key", {{"error", sslError("encode private key")}});
    return;
  }
  if (auto r = writeAll(*keyFd, keyPath, keyPem); !r) {
    logger.Fatal("failed to write private key", {{"error", r.error()}});
    return;
  }
}

}  // namespace corvane::main
