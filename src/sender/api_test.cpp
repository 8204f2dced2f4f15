// Error replies, the texts the user sees, the device order and the
// multipart worker count.
#include "sender/api.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2p/errors.h"
#include "sender/errors.h"
#include "transfer/task.h"

namespace murvane::sender {
namespace {

// Checks that the fields survive a trip through ToError, wrapping and joining, and that the
// visible text has the expected form.
TEST(APIErrorTest, TextAndIdentityThroughWrapping) {
  struct Case {
    APIError e;
    std::string text;
  };
  // Covers the four combinations of empty and filled code and message, as each part brings its own
  // punctuation.
  const std::vector<Case> cases = {
      {{401, "UNAUTHORIZED", "bad token"}, "HTTP 401 (UNAUTHORIZED): bad token"},
      {{502, "", "bad gateway"}, "HTTP 502: bad gateway"},
      {{409, "CONFLICT", ""}, "HTTP 409 (CONFLICT)"},
      {{500, "", ""}, "HTTP 500"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = c.e.ToError();
    EXPECT_EQ(e.message(), c.text);
    // Puts the API error on the joined side and below a wrap, so AsAPIError has to pass over the
    // unrelated first branch and go down more than one level.
    Error deep = Error::Join(Error("other"), Error::Wrap("push", e));
    auto found = AsAPIError(deep);
    ASSERT_TRUE(found);
    EXPECT_EQ(found->StatusCode, c.e.StatusCode);
    EXPECT_EQ(found->Code, c.e.Code);
    EXPECT_EQ(found->Message, c.e.Message);
  }
  // The same visible text without ErrAPI beneath it must not be recognised: the lookup goes by
  // structure, not by wording.
  EXPECT_FALSE(AsAPIError(Error("HTTP 401 (UNAUTHORIZED): bad token")));
}

TEST(ParseAPIErrorTest, Bodies) {
  // Three whitespace bytes lead and the body exceeds the 4096-byte limit, so both the cut and the
  // trim take effect.
  const std::string html = "\n  <html>" + std::string(5000, 'x') + "</html>";
  struct Case {
    std::string name;
    int status;
    std::string body;
    std::string code, message;
  };
  // The long page expects 4093 bytes, "<html>" and 4087 times x: the cut to 4096 comes first and
  // the trim then removes 3. Trimming first would leave 4096. In the wrong-type case the bad "ok"
  // spoils the whole record, so its code is not picked up and the raw text becomes the message.
  const std::vector<Case> cases = {
      {"error reply", 401, R"({"ok":false,"code":"UNAUTHORIZED","error":"bad token"})",
       "UNAUTHORIZED", "bad token"},
      {"error text only", 400, R"({"ok":false,"error":"nope"})", "", "nope"},
      {"html, cut to 4096 bytes and trimmed", 502, html, "",
       std::string(html.substr(0, 4096)).substr(3)},
      {"empty code and error", 503, R"(  {"ok":false}  )", "", R"({"ok":false})"},
      {"wrong type", 500, R"({"ok":"no","code":"X"})", "", R"({"ok":"no","code":"X"})"},
      {"empty", 404, "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = AsAPIError(parseAPIError(c.status, c.body));
    // Holds for the empty body too: parseAPIError gives an APIError for each of these inputs. The
    // assertion also guards the dereferences below.
    ASSERT_TRUE(e);
    EXPECT_EQ(e->StatusCode, c.status);
    EXPECT_EQ(e->Code, c.code);
    EXPECT_EQ(e->Message, c.message);
  }
}

TEST(FriendlyErrorTest, Table) {
  // Uses one fixed status, so the case without a usable message can expect "HTTP 400" in its text.
  auto api = [](std::string code, std::string message) {
    return APIError{400, std::move(code), std::move(message)}.ToError();
  };
  struct Case {
    std::string name;
    // Being optional, it sends each case through the optional overload, which returns an empty
    // text for nullopt and otherwise calls the other one.
    std::optional<Error> err;
    std::string want;
  };
  // The joined cases name the expected winner second, so a lookup that simply took the first
  // branch would fail. Known codes replace the server's message with a fixed text, except the size
  // refusal, which prefers the server's own. Plain errors keep their wrapping prefix, as in "send:
  // disk full", while sentinels lose it.
  const std::vector<Case> cases = {
      {"none", std::nullopt, ""},
      {"no receipt", Error::Wrap("push", ErrLANNoReceipt), std::string(ErrLANNoReceipt.message())},
      // The sentinels are tested in order: the first that matches wins.
      {"no receipt before channel", Error::Join(ErrChannelUnavailable, ErrLANNoReceipt),
       ErrLANNoReceipt.message()},
      {"channel before grant", Error::Join(ErrStorageGrantInvalid, ErrChannelUnavailable),
       ErrChannelUnavailable.message()},
      {"grant before authorisation", Error::Join(ErrStorageNotAuthorized, ErrStorageGrantInvalid),
       ErrStorageGrantInvalid.message()},
      {"not authorised", ErrStorageNotAuthorized, ErrStorageNotAuthorized.message()},
      {"sentinel before an API error", Error::Join(api("UNAUTHORIZED", "x"), ErrLANNoReceipt),
       ErrLANNoReceipt.message()},
      {"unauthorized", api("UNAUTHORIZED", "bad token"), "共享密钥无效，请检查服务器与密钥配置"},
      {"receiver timeout", api("RECEIVER_TIMEOUT", "late"),
       "目标设备在线但 20 秒内未接收，传输已超时"},
      {"target not found", api("TARGET_NOT_FOUND", ""), "目标设备不存在或尚未注册"},
      {"quota", api("OFFLINE_QUOTA_FULL", "full"),
       "服务器离线暂存空间已满，请先让目标设备上线收取"},
      {"too large with message", api("TARGET_OFFLINE_TOO_LARGE", "超过 20MB"), "超过 20MB"},
      {"too large without", api("TARGET_OFFLINE_TOO_LARGE", ""),
       "目标设备离线，超过 50MB 的文件不暂存服务器"},
      {"other code with message", api("ROUTE_DISABLED", "route off"), "route off"},
      {"other code without message", api("ROUTE_DISABLED", ""), "HTTP 400 (ROUTE_DISABLED)"},
      {"wrapped api error", Error::Wrap("fetch devices", api("", "busy")), "busy"},
      {"plain", Error::Wrap("send", Error("disk full")), "send: disk full"},
      {"cancelled", transfer::ErrCancelled, "传输已取消"},
      {"tunnel", Error::Wrap("p2p", p2p::ErrPunchTimeout), "p2p: UDP 打洞超时"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FriendlyError(c.err), c.want);
  }
}

TEST(RemoteDevicesTest, Order) {
  auto dev = [](std::string id, std::string name, bool lan, bool online, int64_t seen) {
    protocol::DeviceInfo d;
    d.device_id = std::move(id);
    d.name = std::move(name);
    d.LANFound = lan;
    d.online = online;
    d.last_seen = seen;
    return d;
  };
  // The local device and the one without an id have the strongest sort keys, so either would come
  // first if the filter let it through. "b2" stands before "b1" on purpose: their names differ
  // only in case, and a stable sort without the id comparison would keep them in that order.
  std::vector<protocol::DeviceInfo> in = {
      dev("me", "This PC", true, true, 999),      dev("", "nameless", true, true, 999),
      dev("online-new", "Zed", false, true, 900), dev("lan-old", "Old", true, false, 10),
      dev("b2", "phone", false, false, 50),       dev("b1", "Phone", false, false, 50),
      dev("a9", "alpha", false, false, 50),       dev("lan-online", "Mid", true, true, 5),
  };
  auto out = RemoteDevices(in, "me");
  std::vector<std::string> ids;
  for (const auto& d : out) {
    ids.push_back(d.device_id);
  }
  // "lan-old" beats "online-new" although it is offline and was seen at 10 against 900, since the
  // LAN flag is compared first. The last three share last_seen 50, so "alpha" leads by name and
  // the ids settle the two phones.
  EXPECT_EQ(ids,
            (std::vector<std::string>{"lan-online", "lan-old", "online-new", "a9", "b1", "b2"}));
}

TEST(EffectiveMultipartWorkersTest, Table) {
  constexpr int64_t MiB = 1024 * 1024;
  struct Case {
    int64_t size;
    int requested;
    std::string kind;
    int want;
  };
  // Tests both sides of the limits: exactly 2 MiB gives one worker and one byte more gives 4. A
  // request of 30 is held to 12, 0 becomes 6, and 3 stays 3 because it lies below the cap of 6 for
  // its size.
  const std::vector<Case> cases = {
      {3 * MiB, 8, "file", 4},     {10 * MiB, 8, "file", 6},    {100 * MiB, 8, "file", 8},
      {100 * MiB, 0, "file", 6},   {1 * MiB, 8, "file", 1},     {2 * MiB, 8, "file", 1},
      {100 * MiB, 30, "file", 12}, {100 * MiB, 1, "file", 1},   {100 * MiB, 8, "text", 1},
      {2 * MiB + 1, 8, "file", 4}, {5 * MiB + 1, 3, "file", 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.size) + "/" + std::to_string(c.requested));
    EXPECT_EQ(EffectiveMultipartWorkers(c.size, c.requested, c.kind), c.want);
  }
}

}  // namespace
}  // namespace murvane::sender
