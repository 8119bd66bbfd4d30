/*
 * Reads extra PEM certificates and sets up a client SSL_CTX that trusts them beside the system's
 * store. The one-argument prepare_service_tls loads the configured file, if there is one, and
 * hands the result to the two-argument form. OpenSSL's per-thread error queue is cleared after
 * failures dealt with here, so later calls do not find stale entries.
 */
#include "tls_trust.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdlib>

namespace quill {

Result<std::shared_ptr<const ExtraCerts>> ExtraCerts::load(const std::filesystem::path& pem_file) {
  auto what = fmt::format("read trusted certificates {}", pem_file.string());
  BIO* bio = BIO_new_file(pem_file.c_str(), "rb");
  if (!bio) {
    ERR_clear_error();
    return fail(Error("cannot open the file").context(what));
  }
  std::shared_ptr<ExtraCerts> out(new ExtraCerts());
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) out->certs_.push_back(x);
  BIO_free(bio);
  ERR_clear_error();  // the end of the file reads as an error
  if (out->certs_.empty()) return fail(Error("no PEM certificate in the file").context(what));
  return std::shared_ptr<const ExtraCerts>(std::move(out));
}

ExtraCerts::~ExtraCerts() {
  for (X509* x : certs_) X509_free(x);
}

// The store takes a reference of its own to a certificate, so certs_ keeps its references and one
// set can serve several contexts.
void ExtraCerts::add_to(X509_STORE* store) const {
  for (X509* x : certs_) X509_STORE_add_cert(store, x);
  ERR_clear_error();
}

Status prepare_service_tls(SSL_CTX* ctx, const std::shared_ptr<const ExtraCerts>& extra) {
  if (SSL_CTX_set_default_verify_paths(ctx) != 1) {
    ERR_clear_error();
    return fail("cannot load the system's trusted certificates");
  }
  if (extra) extra->add_to(SSL_CTX_get_cert_store(ctx));
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  return {};
}

Status prepare_service_tls(SSL_CTX* ctx) {
  std::shared_ptr<const ExtraCerts> extra;
  if (auto file = service_ca_file()) {
    auto loaded = ExtraCerts::load(*file);
    // A configured file that cannot be loaded fails the preparation; there is no fallback to the
    // system's store alone.
    if (!loaded) return fail(loaded.error());
    extra = *loaded;
  }
  return prepare_service_tls(ctx, extra);
}

}  // namespace quill
