/*
 * Compares whole pairing links with literal strings, so parameter order, presence, trimming and
 * escaping are checked together. Paired fills the four Config fields the link uses, and the last
 * test passes the result through NetworkConfig first.
 */
#include "config/pair_uri.h"

#include <gtest/gtest.h>

#include "config/config.h"

namespace murvane::config {
namespace {

// Stores the values untouched, without normalising, so blanks and trailing slashes reach
// BuildPairURI.
Config Paired(std::string server, std::string token, std::string id, std::string name) {
  Config cfg;
  cfg.ServerURL = std::move(server);
  cfg.Token = std::move(token);
  cfg.DeviceID = std::move(id);
  cfg.DeviceName = std::move(name);
  return cfg;
}

TEST(BuildPairURI, ChineseNameWithSpacesIsEscapedByteByByte) {
  const Config cfg =
      Paired("https://relay.example.com:8443//", "Ab-9_x.~Z", "win-1a2b3c4d", "我的 电脑 PC");
  // Each Chinese character is three UTF-8 bytes and so three escapes: 我 becomes %E6%88%91. Both
  // trailing slashes of the server address are gone, while those after the scheme stay as %2F.
  EXPECT_EQ(BuildPairURI("192.168.1.20:18443", "AB:CD:EF:01", cfg),
            "murvane://pair?url=https%3A%2F%2Frelay.example.com%3A8443"
            "&token=Ab-9_x.~Z&target_id=win-1a2b3c4d"
            "&target_name=%E6%88%91%E7%9A%84+%E7%94%B5%E8%84%91+PC"
            "&lan=192.168.1.20%3A18443&fp=AB%3ACD%3AEF%3A01");
}

TEST(BuildPairURI, ParametersAndTheirPresence) {
  struct Case {
    const char* name;
    Config cfg;
    std::string lan;
    std::string fp;
    std::string want;
  };
  const Case cases[] = {
      {"no server: url first and empty, then token", Paired("", "T", "", ""), "", "",
       "murvane://pair?url=&token=T"},
      {"only-space arguments count as empty", Paired("", "T", "win-1", ""), "   ", " \t\n ",
       "murvane://pair?url=&token=T&target_id=win-1"},
      {"name without id", Paired("", "T", "", "Desk"), "10.0.0.2:1", "",
       "murvane://pair?url=&token=T&target_name=Desk&lan=10.0.0.2%3A1"},
      {"values trimmed, Unicode white space included",
       Paired("http://h/", "  T  ", " win-2 ", "\u3000Desk Top\n"), " 10.0.0.3:5 ", "\tff ",
       "murvane://pair?url=http%3A%2F%2Fh&token=T&target_id=win-2&target_name=Desk+Top"
       "&lan=10.0.0.3%3A5&fp=ff"},
      {"separators inside values cannot start a parameter", Paired("", "a+b/c=d&e%f?g#h", "", ""),
       "", "x&fp=evil", "murvane://pair?url=&token=a%2Bb%2Fc%3Dd%26e%25f%3Fg%23h&fp=x%26fp%3Devil"},
      {"control and high bytes as upper-case hex", Paired("", "\x01\x7f\xff", "", ""), "", "",
       "murvane://pair?url=&token=%01%7F%FF"},
  };
  // Names are attached to the comparison so that one failing case does not hide the others.
  for (const auto& c : cases) {
    EXPECT_EQ(BuildPairURI(c.lan, c.fp, c.cfg), c.want) << c.name;
  }
}

TEST(BuildPairURI, NetworkViewDropsUnusableServer) {
  struct Case {
    const char* name;
    std::string server;
    bool disconnect;
    // Stops right after "token=", since the token and target id that follow are the same in each
    // case.
    std::string want_prefix;
  };
  const Case cases[] = {
      {"valid", "https://relay.example.com/", false,
       "murvane://pair?url=https%3A%2F%2Frelay.example.com&token="},
      {"switched off", "https://relay.example.com", true, "murvane://pair?url=&token="},
      {"invalid address", "ftp://relay.example.com", false, "murvane://pair?url=&token="},
  };
  for (const auto& c : cases) {
    Config cfg = Paired(c.server, "T", "win-1", "");
    cfg.Disconnect = c.disconnect;
    // BuildPairURI writes whatever ServerURL holds; it is NetworkConfig that empties it for a
    // switched-off or ftp address. The token and the device id stay in the link either way.
    EXPECT_EQ(BuildPairURI("", "", NetworkConfig(cfg)), c.want_prefix + "T&target_id=win-1")
        << c.name;
  }
}

}  // namespace
}  // namespace murvane::config
