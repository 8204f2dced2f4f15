/*
 * Checks the pull decoders from outside, through the text the user would see. Most tests are
 * tables: helpers build headers, run decode or decodeLive over an in-memory body, and Outcome
 * folds the result into one string to compare. The live tables also count staged files, which
 * shows how far an answer got before it was refused. The multipart tests drive MultipartReader
 * directly, where the calls must alternate between NextPart and reading the part's body.
 */
#include "phoneclip/decode.h"

#include <gtest/gtest.h>

#include "phoneclip/live.h"
#include "phoneclip/media_type.h"
#include "phoneclip/messages.h"
#include "phoneclip/multipart.h"
#include "phoneclip/test_util.h"

namespace murvane::phoneclip {
namespace {

using testing::H;
using testing::Png;
using testing::PngClaiming;

Result<protocol::ClipboardSnapshot> Decode(const net::Headers& h, const std::string& body) {
  StringReader r(body);
  // The limit lies one byte above the largest accepted body. With kMaxClipboardBody itself as the
  // limit, the extra byte of an oversized body would stay hidden and the cut text would pass as
  // complete.
  LimitedReader limited(r, kMaxClipboardBody + 1);
  return decode(h, limited);
}

// The "ok:" prefix keeps a success apart from an error text, so one string column in a table can
// state either outcome.
std::string Outcome(const Result<protocol::ClipboardSnapshot>& r) {
  return r ? "ok:" + r->Kind : r.error().message();
}

TEST(DecodeTest, PlainAnswersTable) {
  const std::string big(kMaxClipboardBody, 'a');
  const std::string png = Png(2, 2);
  // 45 bytes keep the whole 33-byte header, so PngHeaderSize accepts it and the failure has to
  // come from the pixel decode. The expected text is therefore kBadFormat, not kBadImage.
  const std::string corruptPixels = png.substr(0, 45);  // the image data cut short
  struct Case {
    std::string name;
    net::Headers headers;
    std::string body;
    std::string want;
  };
  auto text = [](std::string mime) {
    return H({{"X-Murvane-Kind", "text"}, {"X-Murvane-Mime", std::move(mime)}});
  };
  auto image = H({{"X-Murvane-Kind", "image"}, {"X-Murvane-Mime", "image/png"}});
  // The expected text tells which check refused the image. PngClaiming(8192, 4096) sits exactly on
  // the pixel limit, passes it and then fails in the pixel decode with kBadFormat; one column more
  // is refused by size with kBadImage. The two 25 MiB cases pin the body limit in the same way, on
  // both sides of the edge.
  std::vector<Case> cases = {
      {"plain text", text("text/plain"), "hello", "ok:text"},
      {"charset in upper case", text("text/plain; charset=UTF-8"), "hi", "ok:text"},
      {"quoted charset", text("Text/Plain; charset=\"utf-8\""), "hi", "ok:text"},
      {"latin1", text("text/plain; charset=latin1"), "hi", std::string(msg::kBadFormat)},
      {"html", text("text/html"), "hi", std::string(msg::kBadFormat)},
      {"unparsable mime", text("text/"), "hi", std::string(msg::kBadFormat)},
      {"no mime", H({{"X-Murvane-Kind", "text"}}), "hi", std::string(msg::kBadFormat)},
      {"two kinds", H({{"X-Murvane-Kind", "text"}, {"X-Murvane-Kind", "text"}}), "hi",
       std::string(msg::kBadFormat)},
      {"no kind", H({}), "hi", std::string(msg::kBadFormat)},
      {"other kind", H({{"X-Murvane-Kind", "files"}}), "", std::string(msg::kBadFormat)},
      {"empty kind", H({{"X-Murvane-Kind", "empty"}}), "", std::string(msg::kEmpty)},
      {"empty body", text("text/plain"), "", std::string(msg::kIncomplete)},
      {"exactly 25 MiB", text("text/plain"), big, "ok:text"},
      {"one byte more", text("text/plain"), big + "a", std::string(msg::kTooLarge)},
      {"pairing link in upper case", text("text/plain"), "see MURVANE://PAIR?x=1",
       std::string(msg::kBadText)},
      {"zero byte", text("text/plain"), std::string("a\0b", 3), std::string(msg::kBadText)},
      {"invalid utf-8", text("text/plain"), "\xff\xfe", std::string(msg::kBadText)},
      {"image", image, png, "ok:image"},
      {"image as jpeg type", H({{"X-Murvane-Kind", "image"}, {"X-Murvane-Mime", "image/jpeg"}}),
       png, std::string(msg::kBadFormat)},
      {"8192 x 4096 passes the size check", image, PngClaiming(8192, 4096),
       std::string(msg::kBadFormat)},
      {"8193 x 4096", image, PngClaiming(8193, 4096), std::string(msg::kBadImage)},
      {"not a png", image, "GIF89a....................................",
       std::string(msg::kBadImage)},
      {"corrupt pixels", image, corruptPixels, std::string(msg::kBadFormat)},
  };
  // Both the wrong kinds and the wrong media types are refused from headers, so the bodies given
  // with them play no part in the result.
  for (const auto& c : cases) {
    EXPECT_EQ(Outcome(Decode(c.headers, c.body)), c.want) << c.name;
  }
  auto kept = Decode(image, png);
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Body, png) << "the received PNG, not a re-encoding";
  EXPECT_EQ(kept->MimeType, "image/png");
}

TEST(DecodeTest, ErrorAnswersTable) {
  struct Case {
    std::vector<std::pair<std::string, std::string>> messages;
    std::string want;
  };
  // The raw and the percent-encoded form of one message must give the same result, including %20
  // for the spaces. An unknown text, no message and a repeated message all end in kCannotShare;
  // the repeated one does so although each copy alone would be known.
  std::vector<Case> cases = {
      {{{"X-Murvane-Message", "本次未发送"}}, std::string(msg::kNotSent)},
      {{{"X-Murvane-Message", "%E6%9C%AC%E6%AC%A1%E6%9C%AA%E5%8F%91%E9%80%81"}},
       std::string(msg::kNotSent)},
      {{{"X-Murvane-Message",
         "%E6%8B%89%E5%8F%96%E9%80%9A%E7%9F%A5%E4%B8%8D%E5%8F%AF%E7%94%A8%EF%BC%8C%E8%AF%B7%E8%A7%"
         "A3%E9%94%81%E6%89%8B%E6%9C%BA%E5%B9%B6%E6%89%93%E5%BC%80%20Murvane%20%E5%90%8E%E9%87%8D%"
         "E8%AF%95"}},
       "拉取通知不可用，请解锁手机并打开 Murvane 后重试"},
      {{{"X-Murvane-Message", "手机已取消本次拉取"}}, "手机已取消本次拉取"},
      {{{"X-Murvane-Message", "something else"}}, std::string(msg::kCannotShare)},
      {{}, std::string(msg::kCannotShare)},
      {{{"X-Murvane-Message", "本次未发送"}, {"X-Murvane-Message", "本次未发送"}},
       std::string(msg::kCannotShare)},
  };
  for (const auto& c : cases) {
    auto fields = c.messages;
    // The kind goes in here so that the table lists only message headers. The body stays empty
    // because decode returns for an error answer before it reads any.
    fields.insert(fields.begin(), {"X-Murvane-Kind", "error"});
    EXPECT_EQ(Outcome(Decode(H(fields), "")), c.want);
  }
}

TEST(DecodeTest, MediaTypes) {
  // Covers four rules at once: a quoted value may hold a space, the quotes are removed, parameter
  // names are lowered (X is found as x), and a trailing semicolon is allowed.
  auto mt = ParseMediaType("multipart/mixed; boundary=\"a b\"; X=1;");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "multipart/mixed");
  EXPECT_EQ(mt->params.at("boundary"), "a b");
  EXPECT_EQ(mt->params.at("x"), "1");
  // "a=1; A=2" is refused because names are compared without case, which makes it a duplicate. The
  // others lack a type, subtype or value, leave a quote open, or hold a stray space.
  for (const char* bad : {"", "text", "/plain", "text/plain; a", "text/plain; a=1; A=2",
                          "text/plain; a=\"open", "text/plain x", "text/pl ain"}) {
    EXPECT_FALSE(ParseMediaType(bad)) << bad;
  }
}

// The length is passed apart from the headers, so a case can make the announced length, the
// Content-Length header and the real body disagree. With withStage false, decodeLive gets an empty
// function.
Result<protocol::ClipboardSnapshot> Live(const net::Headers& h, std::optional<uint64_t> length,
                                         const std::string& body, testing::Recorder& rec,
                                         bool desktop = true, bool withStage = true) {
  StringReader r(body);
  return decodeLive(LiveAnswer{h, length, false}, r, withStage ? rec.fn() : StageFunc{}, desktop);
}

// Both type headers get the identical string, since an answer whose two raw values differ is
// refused. The count is text so that cases can pass forms such as "+2".
net::Headers FilesHeaders(const std::string& count, const std::string& boundary) {
  std::string mime = "multipart/mixed; boundary=" + boundary;
  return H({{"X-Murvane-Kind", "files"},
            {"X-Murvane-To-Id", "win-self"},
            {"X-Murvane-Mime", mime},
            {"Content-Type", mime},
            {"X-Murvane-File-Count", count}});
}

net::Headers FileHeaders(const std::string& name, size_t length) {
  return H({{"X-Murvane-Kind", "file"},
            {"X-Murvane-To-Id", "win-self"},
            {"X-Murvane-Mime", "application/octet-stream"},
            {"X-Murvane-Filename", name},
            {"Content-Length", std::to_string(length)}});
}

TEST(DecodeLiveTest, AnswersTable) {
  const std::string bad(msg::kBadFiles);
  const std::string two = testing::Multipart("b1", {{"a.txt", "AAA"}, {"b.txt", ""}});
  struct Case {
    std::string name;
    net::Headers headers;
    std::optional<uint64_t> length;
    std::string body;
    bool desktop;
    std::string want;
    // Number of files the recorder must hold afterwards, also for refused answers: 0 means the
    // refusal came before any file was staged.
    size_t staged;
  };
  auto queued = H({{"X-Murvane-Kind", "queued"}});
  std::string mime70 = std::string(70, 'x');
  std::string mime71 = std::string(71, 'x');
  net::Headers mismatched = FilesHeaders("2", "b1");
  // Differs from the other header only by the missing space after the semicolon. It names the same
  // type and boundary, so its refusal shows that the raw texts are compared, not the parsed
  // values.
  mismatched.Set("Content-Type", "multipart/mixed;boundary=b1");
  net::Headers gzip = FileHeaders("a.txt", 3);
  gzip.Add("Content-Encoding", "gzip");
  net::Headers identity = FileHeaders("a.txt", 3);
  // Even "identity", which changes no bytes, is refused when a file answer carries it as a content
  // coding.
  identity.Add("Content-Encoding", "identity");
  net::Headers noTo = FileHeaders("a.txt", 3);
  noTo.Set("X-Murvane-To-Id", "");
  net::Headers twoTo = FileHeaders("a.txt", 3);
  twoTo.Add("X-Murvane-To-Id", "x");
  // The staged column shows what can be known early. Counts of 0, 1001 and "+2" fail before any
  // part is staged, but "3 announced, 2 sent" is found only at the end, with two files already
  // staged. A file of 26,214,401 bytes, one over the limit, is refused by its announced length
  // although the body here is empty. A refused answer can thus leave staged files behind, and the
  // caller cannot take their presence as success.
  std::vector<Case> cases = {
      {"queued from a desktop", queued, 0, "", true, "ok:queued", 0},
      {"queued from a phone", queued, 0, "", false, bad, 0},
      {"queued with a body", queued, 2, "xx", true, bad, 0},
      {"queued of unknown length", queued, std::nullopt, "", true, bad, 0},
      {"one file", FileHeaders("a.txt", 3), 3, "AAA", false, "ok:files", 1},
      {"one file, identity coding in its headers", identity, 3, "AAA", false, bad, 0},
      {"one file, gzip", gzip, 3, "AAA", false, bad, 0},
      {"one file without a length", FileHeaders("a.txt", 3), std::nullopt, "AAA", false, bad, 0},
      {"one file over 25 MiB", FileHeaders("a.txt", 26214401), 26214401, "", false, bad, 0},
      {"one file with more bytes", FileHeaders("a.txt", 3), 4, "AAAA", false, bad, 1},
      {"one file short", FileHeaders("a.txt", 3), 3, "AA", false, bad, 1},
      {"two destination ids", twoTo, 3, "AAA", false, bad, 0},
      {"files", FilesHeaders("2", "b1"), std::nullopt, two, true, "ok:files", 2},
      {"files from a phone", FilesHeaders("2", "b1"), std::nullopt, two, false, bad, 0},
      {"3 announced, 2 sent", FilesHeaders("3", "b1"), std::nullopt, two, true, bad, 2},
      {"1 announced, 2 sent", FilesHeaders("1", "b1"), std::nullopt, two, true, bad, 1},
      {"0 announced", FilesHeaders("0", "b1"), std::nullopt, two, true, bad, 0},
      {"1001 announced", FilesHeaders("1001", "b1"), std::nullopt, two, true, bad, 0},
      {"count +2", FilesHeaders("+2", "b1"), std::nullopt, two, true, bad, 0},
      {"boundary of 70", FilesHeaders("1", mime70), std::nullopt,
       testing::Multipart(mime70, {{"a", "x"}}), true, "ok:files", 1},
      {"boundary of 71", FilesHeaders("1", mime71), std::nullopt,
       testing::Multipart(mime71, {{"a", "x"}}), true, bad, 0},
      {"raw content type differs", mismatched, std::nullopt, two, true, bad, 0},
      {"no closing delimiter", FilesHeaders("2", "b1"), std::nullopt,
       testing::Multipart("b1", {{"a.txt", "AAA"}, {"b.txt", ""}}, false), true, bad, 2},
      {"a part longer than announced", FilesHeaders("1", "b1"), std::nullopt,
       "--b1\r\nX-Murvane-Filename: a\r\nContent-Length: 1\r\n\r\nxy\r\n--b1--\r\n", true, bad, 1},
      {"a part with a transfer encoding", FilesHeaders("1", "b1"), std::nullopt,
       "--b1\r\nX-Murvane-Filename: a\r\nContent-Length: 1\r\nContent-Transfer-Encoding: "
       "base64\r\n\r\nx\r\n--b1--\r\n",
       true, bad, 0},
      {"plain text goes to decode",
       H({{"X-Murvane-Kind", "text"}, {"X-Murvane-Mime", "text/plain"}}), 2, "hi", false, "ok:text",
       0},
      {"two content codings",
       H({{"X-Murvane-Kind", "text"}, {"Content-Encoding", ""}, {"Content-Encoding", ""}}), 2, "hi",
       false, bad, 0},
  };
  for (const auto& c : cases) {
    // A fresh recorder for each case, as files left from an earlier one would spoil the staged
    // count.
    testing::Recorder rec;
    EXPECT_EQ(Outcome(Live(c.headers, c.length, c.body, rec, c.desktop)), c.want) << c.name;
    EXPECT_EQ(rec.files.size(), c.staged) << c.name;
  }
  testing::Recorder rec;
  EXPECT_EQ(Outcome(Live(FileHeaders("a.txt", 3), 3, "AAA", rec, false, false)), bad)
      << "files need a Stage function";
  // Reusing rec is fine here: the call above had no stage function through which it could record a
  // file, so the two files counted next come from this call.
  ASSERT_TRUE(Live(FilesHeaders("2", "b1"), std::nullopt, two, rec));
  ASSERT_EQ(rec.files.size(), 2u);
  EXPECT_EQ(rec.files[0].data, "AAA");
  EXPECT_EQ(rec.files[1].name, "b.txt");
}

TEST(DecodeLiveTest, FileNamesTable) {
  struct Case {
    std::string raw;
    // nullopt means that the name is refused, not that it is replaced by a cleaned one.
    std::optional<std::string> want;
  };
  // Names are percent-decoded before they are judged, so "a%2Fb" is refused for its slash, while
  // "+" stays a plus. Trailing dots and spaces count for nothing when the extension is judged:
  // "site.url " and "page.url.." are refused, yet "notes.txt. " is returned unchanged. Only the
  // last extension matters, so "x.lnk.txt" passes. Device names are refused with an extension too
  // (lpt1.txt), but only as the whole stem, so console.txt passes.
  std::vector<Case> cases = {
      {"a.txt", "a.txt"},
      {"%E8%AF%B4%E6%98%8E%20b.txt", "说明 b.txt"},
      {"a+b.txt", "a+b.txt"},
      {"notes.txt. ", "notes.txt. "},
      {"a%2Fb", std::nullopt},
      {"a%5Cb", std::nullopt},
      {"c:x", std::nullopt},
      {"a%00b", std::nullopt},
      {"a%0Ab", std::nullopt},
      {"%zz", std::nullopt},
      {"%4", std::nullopt},
      {"%FF", std::nullopt},
      {".", std::nullopt},
      {"..", std::nullopt},
      {"   ", std::nullopt},
      {"", std::nullopt},
      {"CON", std::nullopt},
      {"lpt1.txt", std::nullopt},
      {"console.txt", "console.txt"},
      {"link.LNK", std::nullopt},
      {"site.url ", std::nullopt},
      {"page.url..", std::nullopt},
      {"x.desktop", std::nullopt},
      {"x.library-ms", std::nullopt},
      {"x.lnk.txt", "x.lnk.txt"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pulledFileName(c.raw), c.want) << c.raw;
  }
}

TEST(DecodeLiveTest, StageErrorsPassThroughAndLeaveTheRestUnread) {
  const std::string body = testing::Multipart("b1", {{"a", "1"}, {"b", "2"}, {"c", "3"}});
  StringReader r(body);
  int calls = 0;
  StageFunc stage = [&](const std::string&, int64_t, Reader&) -> Status {
    ++calls;
    // The stage fails without touching its reader, so the outcome depends on its error alone.
    return Fail("disk full here");
  };
  auto out = decodeLive(LiveAnswer{FilesHeaders("3", "b1"), std::nullopt, false}, r, stage, true);
  ASSERT_FALSE(out);
  // The stage's own text must come through unchanged instead of becoming kBadFiles, so that a
  // local fault is not reported as a bad answer. The single call shows that parts b and c were
  // never offered.
  EXPECT_EQ(out.error().message(), "disk full here");
  EXPECT_EQ(calls, 1);
}

TEST(MultipartTest, LargePartsStreamThroughABoundedWindow) {
  // A part of 1 MiB whose bytes hold partial delimiters.
  std::string data;
  // Each round adds 15 bytes, so the loop stops after 69,906 rounds at 1,048,590 bytes. "\r\n--b"
  // breaks off inside the delimiter and "\r\n--b1x" goes on past it; both are data and must come
  // back untouched.
  while (data.size() < (1u << 20)) {
    data += "\r\n--b\r\n--b1x\r\n-";
  }
  // The line in front of the first delimiter belongs to no part, and NextPart has to skip it.
  std::string body = "preamble\r\n" + testing::Multipart("b1", {{"big", data}, {"two", "2"}});
  StringReader r(body);
  MultipartReader mp(r, "b1");
  auto first = mp.NextPart();
  // NextPart has three outcomes: an error, a value holding a part's headers, or a value holding
  // nothing at the regular end. Both tests are needed before the headers are used.
  ASSERT_TRUE(first && *first);
  EXPECT_EQ((*first)->Get("X-Murvane-Filename"), "big");
  std::string got;
  // 777 is no multiple of the 15-byte pattern. Full reads therefore end at shifting places in it,
  // since 777 mod 15 is 12, and some of them split a partial delimiter.
  std::array<char, 777> buf{};
  while (true) {
    auto n = mp.Body().Read(buf);
    ASSERT_TRUE(n);
    if (*n == 0) {
      break;
    }
    got.append(buf.data(), *n);
  }
  EXPECT_EQ(got.size(), data.size());
  // Compared as a bool, so a mismatch does not print two strings of over 1 MiB; the size check
  // above gives the useful number.
  EXPECT_TRUE(got == data);
  auto second = mp.NextPart();
  ASSERT_TRUE(second && *second);
  // The body of the second part was never read, so this call has to get past it by itself to reach
  // the closing delimiter.
  auto end = mp.NextPart();
  ASSERT_TRUE(end);
  EXPECT_FALSE(*end) << "the closing delimiter is the regular end";
}

TEST(MultipartTest, HostileBodiesFailBounded) {
  // In order: no delimiter within 200 KiB, a header line of 40 KiB without an end, a delimiter
  // followed by 40 KiB of spaces, a header without a colon, a folded header line, and input that
  // stops right after the delimiter.
  for (const std::string& body :
       {std::string(200 * 1024, 'x'), "--b1\r\n" + std::string(40 * 1024, 'h'),
        "--b1" + std::string(40 * 1024, ' '), std::string("--b1\r\nbad header\r\n\r\n"),
        std::string("--b1\r\n x: folded\r\n\r\n"), std::string("--b1")}) {
    StringReader r(body);
    MultipartReader mp(r, "b1");
    auto part = mp.NextPart();
    // False means an error here. The regular end would be a true result holding nothing, so a body
    // cut off after "--b1" must not pass as a finished one.
    EXPECT_FALSE(part) << body.substr(0, 20);
  }
}

}  // namespace
}  // namespace murvane::phoneclip
