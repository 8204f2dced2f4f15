// Sealing of bytes at rest for the current user.
//
// A Sealer turns plaintext into a blob that only this account on this
// machine can open again, and back. The key-file form keeps a random 32-byte
// AES-256-GCM key in "seal.key" of the application data folder (0600, in a
// 0700 folder): like the per-user data protection of other desktops it keeps
// other non-root accounts from reading the records, and it works headless.
//
//   platform::KeyFileSealer sealer(app_data_dir);
//   auto blob = sealer.draftCrypt(AsBytes(json), true);
//   auto back = sealer.draftCrypt(*blob, false);   // the caller zeroes *back
#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <span>

#include "core/encoding.h"
#include "core/result.h"

namespace murvane::platform {

// Blob layout: the magic, a random nonce, the ciphertext, the GCM tag. The
// magic is also the additional authenticated data.
inline constexpr std::string_view kSealMagic = "MVS1";
inline constexpr std::string_view kSealKeyFileName = "seal.key";
// Inputs of this size or larger are refused, as are empty ones.
inline constexpr uint64_t kSealMaxInput = uint64_t{1} << 32;

class Sealer {
 public:
  virtual ~Sealer() = default;
  // Seals (seal true) or unseals data. Empty input and input of 2^32 bytes
  // or more are refused. An unsealed result is plaintext: the caller
  // overwrites it with zeros once used.
  [[nodiscard]] virtual Result<Bytes> draftCrypt(std::span<const uint8_t> data, bool seal) = 0;
};

class KeyFileSealer final : public Sealer {
 public:
  // dir is the application data folder; nothing is touched until the first
  // seal, which creates the folder and the key when they are missing.
  explicit KeyFileSealer(std::filesystem::path dir);
  ~KeyFileSealer() override;
  KeyFileSealer(const KeyFileSealer&) = delete;
  KeyFileSealer& operator=(const KeyFileSealer&) = delete;

  [[nodiscard]] Result<Bytes> draftCrypt(std::span<const uint8_t> data, bool seal) override;

  [[nodiscard]] const std::filesystem::path& keyPath() const { return key_path_; }

 private:
  // The key, loaded once; created only when create is set and none exists.
  [[nodiscard]] Result<std::span<const uint8_t>> key(bool create);
  [[nodiscard]] Result<bool> loadLocked();
  [[nodiscard]] Status createLocked();

  std::filesystem::path dir_;
  std::filesystem::path key_path_;
  std::mutex mu_;
  bool loaded_ = false;
  bool unusable_logged_ = false;
  uint8_t key_[32] = {};
};

}  // namespace murvane::platform
