/*
 * Checks the shape of text IDs and builds the pairing page as one HTML string. renderPairPage
 * refuses a bad image or nonce before it writes anything, then appends the markup from top to
 * bottom, passing the caller's values through htmlEscape, and puts the constant script last. The
 * script finds its elements by the ids pair-uri, details and copy, so an id renamed in the markup
 * must be renamed in the script too. The functions share only constants.
 */
#include "app/startup/startup_values.h"

#include "core/encoding.h"

namespace murvane::app {

// Bytes are compared with two fixed ranges, independent of locale. Dots, slashes and the digits 0,
// 1, 8 and 9 fall outside both, so an accepted ID can't contain a path separator. An empty ID
// already fails on length.
bool isTextID(std::string_view id) {
  if (id.size() != kTextIDLength) {
    return false;
  }
  for (char c : id) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '2' && c <= '7'))) {
      return false;
    }
  }
  return true;
}

std::string htmlEscape(std::string_view text) {
  std::string out;
  // A lower bound only: each replaced character grows, for example "<" from one byte to four.
  out.reserve(text.size());
  // One pass over the input, so inserted ampersands are not escaped again, while an input of
  // "&lt;" becomes "&amp;lt;". The bytes of multi-byte UTF-8 characters match no case and pass
  // through unchanged.
  for (char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

namespace {

constexpr std::string_view kPNGPrefix = "data:image/png;base64,";
constexpr std::string_view kPNGSignature = "\x89PNG\r\n\x1a\n";

// Accepts the characters of both the standard and the URL-safe base64 alphabets, in any order and
// length but not empty. Quotes, spaces and angle brackets are refused, so a token can't end the
// attribute it is written into.
bool PlainToken(std::string_view s) {
  if (s.empty()) {
    return false;
  }
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '+' || c == '/' || c == '=' || c == '-' || c == '_';
    if (!ok) {
      return false;
    }
  }
  return true;
}

// The script reads the address from the field, so it never holds the
// address itself, and writes every detail as text.
constexpr std::string_view kScript = R"JS(
(function () {
  var field = document.getElementById("pair-uri");
  var uri = field.value;
  var q = uri.indexOf("?");
  var p = new URLSearchParams(q >= 0 ? uri.slice(q + 1) : "");
  var lines = [
    (p.get("target_name") || "") + " · " + (p.get("target_id") || ""),
    p.get("url") || "纯局域网",
    p.get("lan") || "未检测到局域网地址",
    "TLS 指纹 " + (p.get("fp") || "")
  ];
  var details = document.getElementById("details");
  lines.forEach(function (line, i) {
    if (i > 0) details.appendChild(document.createElement("br"));
    details.appendChild(document.createTextNode(line));
  });
  var button = document.getElementById("copy");
  button.addEventListener("click", function () {
    field.select();
    var done = function () { button.textContent = "已复制"; };
    var refused = function () { button.textContent = "请按 Ctrl+C"; };
    if (navigator.clipboard && navigator.clipboard.writeText) {
      navigator.clipboard.writeText(uri).then(done, refused);
    } else {
      try { document.execCommand("copy") ? done() : refused(); } catch (e) { refused(); }
    }
  });
})();
)JS";

}  // namespace

Result<std::string> renderPairPage(const pairPage& page) {
  if (!page.Image.starts_with(kPNGPrefix)) {
    return Fail("pair page: image is not a PNG data address");
  }
  // The prefix check above keeps this offset within the string. The decoded bytes serve only the
  // signature test; the page embeds the original text.
  auto png = Base64Decode(std::string_view(page.Image).substr(kPNGPrefix.size()));
  // The size test must come before the view is built, or a short image would be read past its end.
  // Only the first eight bytes are compared, not the rest of the image.
  if (!png || png->size() < kPNGSignature.size() ||
      std::string_view(reinterpret_cast<const char*>(png->data()), kPNGSignature.size()) !=
          kPNGSignature) {
    return Fail("pair page: image is not a PNG data address");
  }
  if (!PlainToken(page.Nonce)) {
    return Fail("pair page: bad script nonce");
  }
  std::string nonce = htmlEscape(page.Nonce);
  std::string html;
  html += "<!doctype html>\n<html lang=\"zh-CN\">\n<head>\n<meta charset=\"utf-8\">\n";
  html += "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
  html += "<title>Murvane 手机扫码配对</title>\n<style nonce=\"" + nonce + "\">\n";
  html +=
      "body{margin:0;background:#111318;color:#e6e6ea;font-family:\"Microsoft YaHei UI\","
      "\"Microsoft YaHei\",\"PingFang SC\",\"Noto Sans CJK SC\",sans-serif}\n"
      "main{max-width:480px;margin:0 auto;padding:24px 16px}\n"
      ".panel{background:#1c1f26;border-radius:12px;padding:16px;margin:12px 0}\n"
      "img{display:block;width:100%;max-width:320px;margin:0 auto;border-radius:8px;"
      "background:#fff}\n"
      "input{width:100%;box-sizing:border-box;padding:8px;border-radius:8px;border:1px solid "
      "#333;background:#111318;color:#e6e6ea}\n"
      "button{margin-top:8px;padding:8px 16px;border:0;border-radius:8px;background:#4f46e5;"
      "color:#fff;font:inherit}\n"
      "#details{line-height:1.6;word-break:break-all}\n";
  html += "</style>\n</head>\n<body>\n<main>\n<h1>Murvane 手机扫码配对</h1>\n";
  html +=
      "<p class=\"panel\">请用手机 Murvane 扫码。二维码和链接包含共享密钥，请勿分享。"
      "更改连接设置后请刷新本页。</p>\n";
  html += "<div class=\"panel\"><img src=\"" + htmlEscape(page.Image) +
          "\" alt=\"配对二维码\"></div>\n";
  html += "<p class=\"panel\" id=\"details\"></p>\n";
  html += "<div class=\"panel\"><label for=\"pair-uri\">配对链接</label>\n";
  // The browser turns the character references back when it parses the attribute, so the script
  // reads the original address: "&amp;url=" arrives as "&url=".
  html += "<input id=\"pair-uri\" readonly value=\"" + htmlEscape(page.URI) + "\">\n";
  html += "<button id=\"copy\" type=\"button\">复制链接</button></div>\n";
  // The script runs as soon as it is parsed, so it has to follow the elements it looks up.
  html += "</main>\n<script nonce=\"" + nonce + "\">";
  // Appended unescaped, because character references are not decoded inside a script element. The
  // constant must therefore never contain a closing script tag.
  html += kScript;
  html += "</script>\n</body>\n</html>\n";
  return html;
}

}  // namespace murvane::app
