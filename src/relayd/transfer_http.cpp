/*
 * Turns request paths and query strings into typed values and writes the JSON answers.
 * ParseTransferPath strips the version prefix, Segments cuts the rest at each slash, and V1Path or
 * V2Path picks the kind by the number and place of the segments. The id and index come out as raw
 * text, so a caller has to check them before use. FillFromBody sends the error answer itself, so
 * its caller must not answer again after nullopt.
 */
#include "relayd/transfer_http.h"

#include <vector>

#include "core/id_patterns.h"
#include "protocol/header_codec.h"
#include "protocol/records.h"

namespace murvane::relayd {

namespace {

constexpr std::string_view kV1Prefix = "/api/v1/relay/";
constexpr std::string_view kV2Prefix = "/api/v2/relay/";

// Splits on "/"; nullopt when a segment is empty (a doubled or trailing "/").
std::optional<std::vector<std::string_view>> Segments(std::string_view rest) {
  // The segments are views into the caller's path; V1Path and V2Path copy what they keep.
  std::vector<std::string_view> out;
  while (true) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    // A bare prefix also ends here, as one empty segment, so a returned list has at least one
    // entry and s[0] can be read unchecked.
    if (seg.empty()) {
      return std::nullopt;
    }
    out.push_back(seg);
    // No kind has more than three segments. Stopping at the fifth bounds the list for a path full
    // of slashes; four get through but match no kind.
    if (out.size() > 4) {
      return std::nullopt;
    }
    if (slash == std::string_view::npos) {
      return out;
    }
    rest.remove_prefix(slash + 1);
  }
}

std::optional<TransferPath> V1Path(const std::vector<std::string_view>& s) {
  auto one = [&](PathKind k) -> std::optional<TransferPath> {
    if (s.size() != 1) return std::nullopt;
    return TransferPath{k, {}, {}};
  };
  auto withId = [&](PathKind k) -> std::optional<TransferPath> {
    if (s.size() != 2) return std::nullopt;
    return TransferPath{k, std::string(s[1]), {}};
  };
  const std::string_view head = s[0];
  if (head == "push") return one(PathKind::kPush);
  if (head == "authorize") return one(PathKind::kAuthorize);
  if (head == "pull") return withId(PathKind::kPull);
  if (head == "commit") return withId(PathKind::kCommit);
  if (head == "ack") return withId(PathKind::kAck);
  if (head == "outgoing") {
    if (s.size() == 1) return TransferPath{PathKind::kOutgoing, {}, {}};
    return withId(PathKind::kOutgoingItem);
  }
  if (head == "multipart") {
    if (s.size() == 2 && s[1] == "init") return TransferPath{PathKind::kMultipartInit, {}, {}};
    if (s.size() != 3) return std::nullopt;
    // Tested before the chunk case, which takes any other text as its index: multipart/x/abc is
    // still a chunk path, and ParseIndex refuses abc later.
    if (s[2] == "complete")
      return TransferPath{PathKind::kMultipartComplete, std::string(s[1]), {}};
    return TransferPath{PathKind::kMultipartChunk, std::string(s[1]), std::string(s[2])};
  }
  return std::nullopt;
}

std::optional<TransferPath> V2Path(const std::vector<std::string_view>& s) {
  if (s.size() == 1) {
    // The word wins over an id, so a session called init could not be reached by its bare path.
    if (s[0] == "init") return TransferPath{PathKind::kV2Init, {}, {}};
    return TransferPath{PathKind::kV2Session, std::string(s[0]), {}};
  }
  if (s.size() == 2 && s[1] == "status")
    return TransferPath{PathKind::kV2Status, std::string(s[0]), {}};
  if (s.size() == 2 && s[1] == "ack") return TransferPath{PathKind::kV2Ack, std::string(s[0]), {}};
  if (s.size() == 3 && s[1] == "chunk") {
    return TransferPath{PathKind::kV2Chunk, std::string(s[0]), std::string(s[2])};
  }
  return std::nullopt;
}

}  // namespace

bool ValidTransferId(std::string_view id) { return IsIDToken(id); }

std::optional<int64_t> ParseIndex(std::string_view text) {
  // Eighteen nines are below the int64_t maximum of about 9.2e18, so the sum below cannot
  // overflow. Leading zeros pass: 007 gives 7.
  if (text.empty() || text.size() > 18) {
    return std::nullopt;
  }
  int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    v = v * 10 + (c - '0');
  }
  return v;
}

std::optional<TransferPath> ParseTransferPath(std::string_view path) {
  if (path.starts_with(kV1Prefix)) {
    auto s = Segments(path.substr(kV1Prefix.size()));
    return s ? V1Path(*s) : std::nullopt;
  }
  if (path.starts_with(kV2Prefix)) {
    auto s = Segments(path.substr(kV2Prefix.size()));
    return s ? V2Path(*s) : std::nullopt;
  }
  return std::nullopt;
}

std::optional<std::string> QueryValue(std::string_view target, std::string_view key) {
  size_t q = target.find('?');
  if (q == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view query = target.substr(q + 1);
  if (size_t hash = query.find('#'); hash != std::string_view::npos) {
    query = query.substr(0, hash);
  }
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    // Moves on before the name is tested, so the continue below cannot see the same pair twice.
    // With a=1&next=5 and key next, the first round drops a=1 and the second returns 5.
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    size_t eq = pair.find('=');
    auto name = protocol::PercentDecode(pair.substr(0, eq), true);
    // A name that cannot be decoded is skipped, but a matching name ends the search even when its
    // value is badly escaped.
    if (!name || *name != key) {
      continue;
    }
    // A key without an equals sign counts as present with an empty value, unlike an absent key.
    if (eq == std::string_view::npos) {
      return std::string();
    }
    return protocol::PercentDecode(pair.substr(eq + 1), true);
  }
  return std::nullopt;
}

void WriteJsonAnswer(net::ResponseWriter& w, int status, const OrderedJson& body) {
  w.Respond(status, {{"Content-Type", "application/json; charset=utf-8"}},
            WriteJson(body, {.indent = false, .final_newline = true}));
}

void WriteError(net::ResponseWriter& w, int status, std::string_view code, std::string_view text) {
  protocol::ErrorResponse e;
  e.code = std::string(code);
  e.error = std::string(text);
  WriteJsonAnswer(w, status, protocol::ToJson(e));
}

std::optional<size_t> FillFromBody(net::ServerRequest& req, net::ResponseWriter& w,
                                   std::span<uint8_t> out) {
  size_t got = 0;
  while (got < out.size()) {
    // One read may bring fewer bytes than asked for, so each continues where the last one stopped.
    auto n = req.ReadBody(out.subspan(got));
    if (!n) {
      WriteError(w, 400, kCodeSenderGone, "body read failed");
      return std::nullopt;
    }
    // The body ended early; this is no error here, and the caller has to compare the returned
    // count with the size it expected.
    if (*n == 0) {
      break;
    }
    got += *n;
  }
  return got;
}

void WriteOk(net::ResponseWriter& w) {
  OrderedJson o = OrderedJson::object();
  o["ok"] = true;
  WriteJsonAnswer(w, 200, o);
}

}  // namespace murvane::relayd
