/*
 * Pins the exact lines the codec writes, what it accepts and refuses when reading, and how the
 * stream reader behaves over real pipes. Stream cases send bytes with writeAll, close the write
 * end so that the reader can see the end, and then pull records. Because a failure is final for a
 * reader, several cases call nextResponse again to show that a later, well-formed record is not
 * reached. The last case covers the bridge key.
 */
#include "desktop/channel.h"

#include <unistd.h>

#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace murvane::desktop {
namespace {

TEST(ChannelCodec, FirstRecordIsTheNativeWindowLineExactly) {
  command c;
  c.Action = "nativeWindow";
  // Compares the whole line, so a moved, missing or renamed key, a changed default or a lost line
  // feed fails here.
  EXPECT_EQ(
      encodeCommand(c),
      R"({"Seq":0,"Action":"nativeWindow","ID":"","Address":"","State":"","Value":"","Alias":"","Token":"","Mask":0,"Version":0,"PeerVersion":0,"ListVersion":0,"Flag":false,"Whole":false,"IDs":null,"Files":null,"Rect":[0,0,0,0]})"
      "\n");
}

TEST(ChannelCodec, WritesEveryFieldInOrderAndEscapesMarkup) {
  command c;
  c.Seq = 7;
  c.Action = "device";
  c.Alias = "<a&b>";
  c.Version = -3;
  // The largest 64-bit unsigned value: passing through a signed type would turn it into -1, and
  // through a double would round it up by one.
  c.PeerVersion = 18446744073709551615u;
  c.IDs = {"x"};
  c.Rect = {1, -2, 3, 4};
  EXPECT_EQ(
      encodeCommand(c),
      R"({"Seq":7,"Action":"device","ID":"","Address":"","State":"","Value":"","Alias":"\u003ca\u0026b\u003e","Token":"","Mask":0,"Version":-3,"PeerVersion":18446744073709551615,"ListVersion":0,"Flag":false,"Whole":false,"IDs":["x"],"Files":null,"Rect":[1,-2,3,4]})"
      "\n");
  response r{.Seq = 2, .Data = OrderedJson(nullptr), .Error = ""};
  EXPECT_EQ(encodeResponse(r), "{\"Seq\":2,\"Data\":null,\"Error\":\"\"}\n");
}

TEST(ChannelCodec, ReadsKeysInAnyCase) {
  auto v = ParseJson(
      R"({"action":"rect","id":"dev","peerVersion":5,"listVersion":6,"ids":["a","b"],"RECT":[1,2,3,4],"unknown":1,"value":null})");
  ASSERT_TRUE(v);
  auto c = decodeCommand(*v);
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->Action, "rect");
  EXPECT_EQ(c->ID, "dev");
  EXPECT_EQ(c->PeerVersion, 5u);
  EXPECT_EQ(c->ListVersion, 6u);
  EXPECT_EQ(c->IDs, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(c->Rect, (std::array<int64_t, 4>{1, 2, 3, 4}));
  // The record held null for this key, which leaves the field empty instead of failing.
  EXPECT_EQ(c->Value, "");
}

TEST(ChannelCodec, StrictTypesRefuseTheRecord) {
  // Each text breaks one rule, such as a string or a fraction for an integer, a negative number
  // for an unsigned field, or a number for a flag. The last is no object at all.
  const char* bad[] = {
      R"({"mask":"3"})",  R"({"Mask":1.5})",         R"({"peerVersion":-1})",   R"({"flag":1})",
      R"({"action":7})",  R"({"rect":[1,2,"3",4]})", R"({"rect":[1.5,0,0,0]})", R"({"ids":"a"})",
      R"({"files":[1]})", R"({"seq":true})",         R"({"version":1e400})",    R"([])",
  };
  for (const char* text : bad) {
    auto v = ParseJson(text);
    // 1e400 is beyond the range of a double, so the parser may refuse it before the codec sees it;
    // that counts as refused too.
    if (!v) continue;  // not even JSON: refused earlier still
    EXPECT_FALSE(decodeCommand(*v)) << text;
  }
}

TEST(ChannelCodec, ShortRectFillsWithZeros) {
  auto c = decodeCommand(*ParseJson(R"({"rect":[9]})"));
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Rect, (std::array<int64_t, 4>{9, 0, 0, 0}));
}

TEST(ChannelCodec, ResponseDataIsAnyValue) {
  auto r = decodeResponse(*ParseJson(R"({"seq":4,"data":{"b":1,"a":[true,null,1.5]},"error":""})"));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Seq, 4);
  // "b" stays ahead of "a", so Data keeps the order of its keys on the way through.
  EXPECT_EQ(WriteJson(r->Data), R"({"b":1,"a":[true,null,1.5]})");
  EXPECT_FALSE(decodeResponse(*ParseJson(R"({"Seq":"1"})")));
  EXPECT_FALSE(decodeResponse(*ParseJson(R"({"Error":3})")));
}

// Owns both ends of a pipe and closes them when the test ends, also when an ASSERT leaves early.
struct pipeEnds {
  int r = -1, w = -1;
  pipeEnds() {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
  }
  ~pipeEnds() {
    if (r >= 0) ::close(r);
    closeWrite();
  }
  void closeWrite() {
    if (w >= 0) ::close(w);
    // Marks the end as closed, so the destructor does not close the same number again after it may
    // have been given to another descriptor.
    w = -1;
  }
};

TEST(ChannelStream, ReadsTextsWithAnyWhiteSpaceAndStopsAtTheEnd) {
  pipeEnds p;
  ASSERT_TRUE(writeAll(p.w, " {\"Seq\":1}\n\n\t{\"Seq\":2,\"Data\":\"x\"}{\"Seq\":3}\r\n"));
  // Without this the last nextResponse would block in read, waiting for more bytes, instead of
  // finding the end.
  p.closeWrite();
  jsonStreamReader in(p.r);
  for (int64_t want : {1, 2, 3}) {
    auto r = in.nextResponse();
    ASSERT_TRUE(r) << want;
    EXPECT_EQ(r->Seq, want);
  }
  EXPECT_FALSE(in.nextResponse());
  EXPECT_TRUE(in.ended());
}

TEST(ChannelStream, AnUnreadableTextEndsTheStreamForGood) {
  struct streamCase {
    const char* name;
    std::string bytes;
  };
  // The cases fail at different stages: broken JSON in ParseJson, the wrong type and the bare
  // string in decodeResponse, and the stray brace in completeText.
  const streamCase cases[] = {
      {"broken JSON", "{\"Seq\":1}\n{\"Seq\":}\n{\"Seq\":3}\n"},
      {"wrong type", "{\"Seq\":1}\n{\"Seq\":\"2\"}\n{\"Seq\":3}\n"},
      {"not an object", "{\"Seq\":1}\n\"text\"\n{\"Seq\":3}\n"},
      {"stray byte", "{\"Seq\":1}\n}\n{\"Seq\":3}\n"},
  };
  for (const auto& c : cases) {
    pipeEnds p;
    ASSERT_TRUE(writeAll(p.w, c.bytes));
    p.closeWrite();
    jsonStreamReader in(p.r);
    ASSERT_TRUE(in.nextResponse()) << c.name;
    EXPECT_FALSE(in.nextResponse()) << c.name;
    EXPECT_FALSE(in.nextResponse()) << c.name << ": the third record is never read";
  }
}

TEST(ChannelStream, ARecordOverTheCapIsUnreadable) {
  pipeEnds p;
  // Writes from a second thread, so a full pipe cannot stall the test before the reader starts.
  // The thread uses p by reference and is joined before p goes away.
  std::thread writer([&] {
    std::string big = "{\"Seq\":1,\"Data\":\"" + std::string(5000, 'x') + "\"}\n{\"Seq\":2}\n";
    (void)writeAll(p.w, big);
    p.closeWrite();
  });
  jsonStreamReader in(p.r, 4096);
  // The first record is 5,019 bytes: 5,000 of x and 19 around them, over the limit of 4,096. The
  // second call shows that the small record behind it is not read either.
  EXPECT_FALSE(in.nextResponse());
  EXPECT_FALSE(in.nextResponse());
  writer.join();

  pipeEnds q;
  // 4,019 bytes fit under the same limit. No line feed follows, as the closing brace alone
  // completes the text.
  ASSERT_TRUE(writeAll(q.w, "{\"Seq\":1,\"Data\":\"" + std::string(4000, 'x') + "\"}"));
  q.closeWrite();
  jsonStreamReader fits(q.r, 4096);
  EXPECT_TRUE(fits.nextResponse());
}

TEST(BridgeKey, FortyEightHexDigitsNewEachTime) {
  std::set<std::string> seen;
  for (int i = 0; i < 4; ++i) {
    auto k = newBridgeKey();
    ASSERT_TRUE(k);
    EXPECT_EQ(k->size(), 48u);
    EXPECT_EQ(k->find_first_not_of("0123456789abcdef"), std::string::npos);
    seen.insert(*k);
  }
  // The set drops duplicates, so a size of 4 means that no key came twice.
  EXPECT_EQ(seen.size(), 4u);
  std::string key = *newBridgeKey();
  EXPECT_TRUE(bridgeKeyMatches(key, key));
  // The first 47 digits are right, so only the length can make this fail; the next line does the
  // same with one digit too many.
  EXPECT_FALSE(bridgeKeyMatches(key.substr(0, 47), key));
  EXPECT_FALSE(bridgeKeyMatches(key + "0", key));
  EXPECT_FALSE(bridgeKeyMatches("", key));
  std::string other = key;
  // Picks a digit that is sure to differ from the one in place, so the two keys have equal length
  // and differ in one position.
  other[10] = other[10] == 'a' ? 'b' : 'a';
  EXPECT_FALSE(bridgeKeyMatches(other, key));
}

}  // namespace
}  // namespace murvane::desktop
