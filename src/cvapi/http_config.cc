#include "cvapi/http_config.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/unique_fd.h"

namespace cvapi {
namespace {

// The most a certificate, key or CA file may hold: a chain of a few dozen certificates.
constexpr size_t kMaxPEMFile = size_t{1} << 20;

// The whole of a regular file of at most kMaxPEMFile bytes. Anything else is refused with the
// path named: a device or a named pipe (opened without waiting for a writer) would make the
// read endless or hang the caller.
base::Result<std::string> ReadFile(const std::string& path) {
  base::UniqueFd fd;
  do {
    fd.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
  } while (!fd && errno == EINTR);
  if (!fd) {
    return base::Err("open " + path + ": " + std::strerror(errno), base::ErrorKind::kNotFound);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return base::Err("stat " + path + ": " + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return base::Err("open " + path + ": not a regular file");
  auto too_large = [&] {
    return base::Err("read " + path + ": larger than " + std::to_string(kMaxPEMFile >> 20) +
                     " MiB (" + std::to_string(kMaxPEMFile) + " bytes)");
  };
  if (static_cast<uint64_t>(st.st_size) > kMaxPEMFile) return too_large();
  std::string out;
  out.reserve(static_cast<size_t>(st.st_size));
  char buf[16 << 10];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return base::Err("read " + path + ": " + std::strerror(errno));
    if (n == 0) return out;
    // The file may have grown since its status was read.
    if (out.size() + static_cast<size_t>(n) > kMaxPEMFile) return too_large();
    out.append(buf, static_cast<size_t>(n));
  }
}

// The number of PEM certificates in text.
int CountCerts(const std::string& pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    X509_free(x);
    ++n;
  }
  BIO_free(bio);
  ERR_clear_error();
  return n;
}

// Checks that the certificate and key texts make a key pair.
base::Status CheckKeyPair(const std::string& crt, const std::string& key) {
  BIO* cb = BIO_new_mem_buf(crt.data(), static_cast<int>(crt.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  if (!x) {
    ERR_clear_error();
    return base::Err("tls: failed to find any PEM data in certificate input");
  }
  BIO* kb = BIO_new_mem_buf(key.data(), static_cast<int>(key.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(kb);
  if (!k) {
    X509_free(x);
    ERR_clear_error();
    return base::Err("tls: failed to find any PEM data in key input");
  }
  bool match = X509_check_private_key(x, k) == 1;
  EVP_PKEY_free(k);
  X509_free(x);
  ERR_clear_error();
  if (!match) return base::Err("tls: private key does not match public key");
  return base::Ok();
}

}  // namespace

httputil::TransportSettings NewDefaultTransport() { return httputil::TransportSettings(); }

base::Result<httputil::TransportSettings> HTTPConfig::NewTransport() const {
  httputil::TransportSettings t = NewDefaultTransport();
  t.tls.insecure = Insecure;
  if (!URL.empty()) {
    auto u = httputil::URL::Parse(URL);
    if (!u) return base::Err(u.error());
    t.tls.server_name = u->Hostname();
  }
  if (!TLS.Crt.empty() && TLS.Key.empty()) return base::Err("cvapi.HTTPConfig missing client key");
  if (TLS.Crt.empty() && !TLS.Key.empty()) {
    return base::Err("cvapi.HTTPConfig missing client certificate");
  }
  if (!TLS.Crt.empty()) {
    auto crt = ReadFile(TLS.Crt);
    if (!crt) return base::Err(crt.error());
    auto key = ReadFile(TLS.Key);
    if (!key) return base::Err(key.error());
    if (auto st = CheckKeyPair(*crt, *key); !st) return base::Err(st.error());
    t.tls.client_cert_pem = std::move(*crt);
    t.tls.client_key_pem = std::move(*key);
  }
  if (!TLS.CA.empty()) {
    auto ca = ReadFile(TLS.CA);
    if (!ca) return base::Err(ca.error());
    if (CountCerts(*ca) == 0) return base::Err("cvapi.HTTPConfig failed to append ca certs");
    t.tls.ca_pem = std::move(*ca);
  }
  return t;
}

base::Result<std::shared_ptr<HTTPClient>> HTTPConfig::ClientProvider(const base::Context&) const {
  auto transport = NewTransport();
  if (!transport) return base::Err(transport.error());
  auto plain = std::make_shared<httputil::Client>(
      std::move(*transport), std::chrono::duration_cast<std::chrono::milliseconds>(Timeout));
  if (!Retry) return std::shared_ptr<HTTPClient>(plain);
  return std::shared_ptr<HTTPClient>(
      std::make_shared<RetryableHTTPClient>(plain, Retry, Logger, Time));
}

}  // namespace cvapi
