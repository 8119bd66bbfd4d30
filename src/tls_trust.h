// Which certificates the service's TLS connections trust: the system's store
// plus the PEM file named by QUILL_TALK_CA_FILE (a self-hosted service, the
// tests' fake service). Shared by the HTTP client and the recogniser's
// WebSocket so that both trust exactly the same peers.
#pragma once

#include <openssl/ssl.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <vector>

#include "error.h"
#include "http.h"  // service_ca_file

namespace quill {

// Certificates read from one PEM file.
class ExtraCerts {
 public:
  // Fails when the file cannot be read or holds no certificate.
  static Result<std::shared_ptr<const ExtraCerts>> load(const std::filesystem::path& pem_file);
  ~ExtraCerts();
  ExtraCerts(const ExtraCerts&) = delete;
  ExtraCerts& operator=(const ExtraCerts&) = delete;
  // Adds them to `store` (a certificate already there is no error).
  void add_to(X509_STORE* store) const;
  size_t size() const { return certs_.size(); }

 private:
  ExtraCerts() = default;
  std::vector<X509*> certs_;
};

// Prepares `ctx` for a client connection to the service: the system's
// trusted certificates plus `extra`, peer verification on, TLS 1.2 or newer.
// The caller still names the expected host on each connection
// (SSL_set1_host and SNI): that check is per connection.
Status prepare_service_tls(SSL_CTX* ctx, const std::shared_ptr<const ExtraCerts>& extra);
// The same with the certificates of QUILL_TALK_CA_FILE.
Status prepare_service_tls(SSL_CTX* ctx);

}  // namespace quill
