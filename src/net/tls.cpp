/*
 * Hashes certificates into hex fingerprints and checks PEM root sets by parsing them, keeping just
 * the text, which AddRoots parses again for a TLS context.
 */
#include "net/tls.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "core/crypto.h"
#include "core/encoding.h"
#include "core/text.h"

namespace murvane::net {

std::string CertFingerprintDER(std::span<const uint8_t> der) { return HexEncode(Sha256(der)); }

bool FingerprintsEqual(std::string_view a, std::string_view b) { return EqualFoldAscii(a, b); }

Result<std::shared_ptr<const RootStore>> RootStore::FromPem(std::string pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
  if (bio == nullptr) {
    return Fail("root store: out of memory");
  }
  int count = 0;
  bool bad = false;
  for (;;) {
    X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
    if (cert == nullptr) {
      // Running out of blocks leaves a "no start line" error behind; any
      // other error means a block that did not parse.
      unsigned long err = ERR_peek_last_error();
      // The first null ends the loop, so count tells how many blocks parsed before it. Text with
      // two good blocks and a broken third gives count 2 and a parse error, and the whole set is
      // refused.
      bad = count == 0 || (err != 0 && ERR_GET_REASON(err) != PEM_R_NO_START_LINE);
      ERR_clear_error();
      break;
    }
    X509_free(cert);
    ++count;
  }
  BIO_free(bio);
  if (bad) {
    return Fail("root store: no valid PEM certificate");
  }
  std::string id = Sha256Hex(pem);
  return std::shared_ptr<const RootStore>(new RootStore(std::move(pem), std::move(id)));
}

}  // namespace murvane::net
