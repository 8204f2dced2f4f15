#include "lan/cert.h"

#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "core/crypto.h"
#include "core/files.h"
#include "lan/test_util.h"

namespace murvane::lan {
namespace {

namespace fs = std::filesystem;
const std::vector<std::string> kIPs = {"192.168.1.20", "not-an-ip"};

mode_t Mode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st.st_mode & 0777;
}

TEST(CertTest, CreatesThenReloadsTheSameIdentity) {
  testing::TempDir dir;
  FakeClock clock;
  auto made = LoadOrCreateCert(dir.path() / "app", clock, &kIPs);
  ASSERT_TRUE(made) << made.error().message();
  EXPECT_EQ(Mode(made->CertPath), 0644u);
  EXPECT_EQ(Mode(made->KeyPath), 0600u);
  EXPECT_EQ(Mode(dir.path() / "app"), 0700u);
  EXPECT_EQ(made->Fingerprint, Sha256Hex(made->TLSCert.Chain.front()));
  EXPECT_TRUE(IsLowerHex(made->Fingerprint, 64));
  auto key = ReadFile(made->KeyPath);
  ASSERT_TRUE(key);
  EXPECT_NE(key->find("-----BEGIN EC PRIVATE KEY-----"), std::string::npos);

  const auto& der = made->TLSCert.Chain.front();
  const unsigned char* p = reinterpret_cast<const unsigned char*>(der.data());
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  ASSERT_NE(cert, nullptr);
  char cn[128] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_STREQ(cn, "Murvane Local Receiver");
  int day = 0, sec = 0;
  ASN1_TIME* now = ASN1_TIME_set(nullptr, static_cast<time_t>(UnixSeconds(clock.Now())));
  ASSERT_EQ(ASN1_TIME_diff(&day, &sec, X509_get0_notBefore(cert), now), 1);
  EXPECT_EQ(day * 86400 + sec, 300);  // starts five minutes back
  ASN1_TIME_free(now);
  X509_free(cert);

  auto again = LoadOrCreateCert(dir.path() / "app", clock, &kIPs);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Fingerprint, made->Fingerprint);
}

TEST(CertTest, ReplacesOnlyWhatCannotServe) {
  testing::TempDir dir;
  FakeClock clock;
  auto first = LoadOrCreateCert(dir.path(), clock, &kIPs);
  ASSERT_TRUE(first);

  // 23 hours before the end of its ten years: replaced.
  FakeClock late(clock.Now() + std::chrono::hours(24 * 3653) - std::chrono::hours(23));
  auto renewed = LoadOrCreateCert(dir.path(), late, &kIPs);
  ASSERT_TRUE(renewed);
  EXPECT_NE(renewed->Fingerprint, first->Fingerprint);

  // A key of another identity beside the certificate: a new identity.
  testing::TempDir other;
  auto foreign = LoadOrCreateCert(other.path(), clock, &kIPs);
  ASSERT_TRUE(foreign);
  fs::copy_file(other.path() / "key.pem", dir.path() / "key.pem",
                fs::copy_options::overwrite_existing);
  auto mended = LoadOrCreateCert(dir.path(), clock, &kIPs);
  ASSERT_TRUE(mended);
  EXPECT_NE(mended->Fingerprint, renewed->Fingerprint);
  EXPECT_NE(mended->Fingerprint, foreign->Fingerprint);

  // A missing key file: regenerated.
  fs::remove(dir.path() / "key.pem");
  auto rebuilt = LoadOrCreateCert(dir.path(), clock, &kIPs);
  ASSERT_TRUE(rebuilt);
  EXPECT_TRUE(fs::exists(dir.path() / "key.pem"));
}

TEST(CertTest, ReadFailureOtherThanMissingKeepsTheIdentity) {
  testing::TempDir dir;
  FakeClock clock;
  auto first = LoadOrCreateCert(dir.path(), clock, &kIPs);
  ASSERT_TRUE(first);
  // Reading a folder fails with EISDIR: not a missing or broken identity.
  auto keyText = ReadFile(dir.path() / "key.pem");
  fs::remove(dir.path() / "key.pem");
  fs::create_directory(dir.path() / "key.pem");
  auto failed = LoadOrCreateCert(dir.path(), clock, &kIPs);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().message().find("key.pem"), std::string::npos);
  auto cert = ReadFile(dir.path() / "cert.pem");
  ASSERT_TRUE(cert);
  EXPECT_EQ(*cert, first->TLSCert.CertPEM);  // untouched
}

}  // namespace
}  // namespace murvane::lan
