// The relay server's TLS identity when no --cert is given: a self-signed
// P-256 certificate made once in DIR/tls (cert.pem, key.pem 0600) that
// names localhost, 127.0.0.1 and every --name, and that clients load as
// their trust root for this server.
//
//   auto id = relayd::LoadOrCreateIdentity(dataDir / "tls", {"relay.example"}, clock);
//   server.certPEM = id->certPEM; server.keyPEM = id->keyPEM;
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "core/clock.h"
#include "core/result.h"
#include "net/self_signed.h"

namespace murvane::relayd {

// Loads the pair in dir, or makes and saves one with these extra names. A
// pair on disk that does not parse fails rather than being replaced:
// clients have been given that certificate as their root.
[[nodiscard]] Result<net::PemPair> LoadOrCreateIdentity(const std::filesystem::path& dir,
                                                        const std::vector<std::string>& names,
                                                        const Clock& clock);
// Reads a --cert/--key pair and checks that they belong together.
[[nodiscard]] Result<net::PemPair> LoadIdentityFiles(const std::filesystem::path& cert,
                                                     const std::filesystem::path& key);

}  // namespace murvane::relayd
