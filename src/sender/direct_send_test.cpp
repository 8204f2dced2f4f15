#include "sender/direct_send.h"

#include <gtest/gtest.h>

#include "p2p/diagnostics.h"
#include "p2p/errors.h"
#include "p2p/offer.h"
#include "sender/api.h"
#include "sender/errors.h"
#include "sender/files.h"
#include "sender/internal.h"
#include "sender/relay_messages.h"
#include "sender/relay_test_util.h"
#include "sender/storage_grant.h"
#include "sender/test_util.h"

namespace murvane::sender {
namespace {

using testing::PatternItem;
using testing::Requests;

standin::Answer Json(int status, std::string body) {
  return {
      .status = status, .headers = {{"Content-Type", "application/json"}}, .body = std::move(body)};
}

class DirectSendTest : public testing::RelayFixture {
 public:
  DirectSendTest() {
    store = std::make_unique<config::Store>(dir.path() / "config.json", Cfg());
    server->Route("/api/v1/relay/authorize", [this](const standin::Recorded&) {
      std::string n = std::to_string(++permits);
      return Json(200, R"({"ok":true,"permit":")" + std::string(64 - n.size(), 'c') + n +
                           R"(","online_only":true})");
    });
    server->Route("/api/v1/relay/push", [](const standin::Recorded& r) {
      return Json(200, R"({"ok":true,"delivered":true,"bytes":)" + std::to_string(r.bodyBytes) +
                           R"(,"mode":"stream","transfer_id":"p1"})");
    });
  }

  // A direct sender whose tunnel is script, with the online fallback.
  std::shared_ptr<senderEngine> Direct(p2p::SendBatchFunc script, bool fallback = true) {
    Options o = Opts();
    o.SendBatch = std::move(script);
    auto s = engineOf(NewDirectSender(store.get(), "peer-1", {}, false, store->Network(), o));
    s->P2PLogf = [this](const std::string& line) {
      std::lock_guard lock(logMu);
      logs.push_back(line);
    };
    if (fallback) {
      s->UseOnlineFallback([this](const Context&) {
        return engineOf(NewOnlineSender([this] { return store->Network(); }, "peer-1",
                                        store->Network(), Opts()));
      });
    }
    return s;
  }
  // A tunnel that posts its offer (answered offerStatus; 0: no offer at all)
  // and then fails with err.
  p2p::SendBatchFunc Failing(int offerStatus, Error err) {
    return [this, offerStatus, err](const Context& ctx,
                                    const p2p::SendOptions& o) -> p2p::BatchOutcome {
      ++tunnelCalls;
      if (offerStatus != 0) {
        server->Script("/api/v1/p2p/offer", Json(offerStatus, R"({"ok":false})"));
        net::Request req{.method = "POST", .url = p2p::offerURL(o.ServerURL), .body = "{}"};
        req.tls = o.Client.tls;
        if (o.Client.before) {
          if (auto st = o.Client.before(req); !st) {
            return {{}, st.error()};
          }
        }
        const std::string url = req.url;
        auto r = o.Client.client->Do(ctx, std::move(req));
        if (r) {
          r->body.Close();
          if (o.Client.after) {
            o.Client.after(ctx, url, r->status);
          }
        }
      }
      return {{}, err};
    };
  }

  testing::TempDir dir;
  std::unique_ptr<config::Store> store;
  std::atomic<int> permits{0};
  std::atomic<int> tunnelCalls{0};
  std::mutex logMu;
  std::vector<std::string> logs;
};

TEST_F(DirectSendTest, TheOfferClientPassesOnlyTheOfferAndTheBodylessControl) {
  std::vector<std::optional<Error>> refused;
  auto s = Direct([&](const Context&, const p2p::SendOptions& o) -> p2p::BatchOutcome {
    const std::string base = store->Network().ServerURL + "/api/v1/";
    net::Request get{.method = "GET", .url = base + "p2p/offer"};
    net::Request control{.method = "POST", .url = base + "relay/control", .body = "{}"};
    net::Request bodyless{.method = "POST", .url = base + "relay/control"};
    for (net::Request* r : {&get, &control, &bodyless}) {
      auto st = o.Client.before(*r);
      refused.push_back(st ? std::nullopt : std::optional<Error>(st.error()));
    }
    return {{}, p2p::ErrRouteDisabled};
  });
  auto sent = s->SendText(Context::Background(), target, "hi", "share");
  ASSERT_FALSE(sent.ok());
  ASSERT_EQ(refused.size(), 3u);
  ASSERT_TRUE(refused[0] && refused[1]);
  EXPECT_TRUE(refused[0]->Is(ErrDirectChanged));
  EXPECT_TRUE(refused[1]->Is(ErrDirectChanged));
  EXPECT_FALSE(refused[2]) << "the control sync passes";
  EXPECT_EQ(server->Log().size(), 0u) << "nothing was sent";
}

TEST_F(DirectSendTest, SafeFailuresFallBackToTheOnlineRelay) {
  struct Case {
    const char* name;
    int offer;
    Error err;
    bool fallback;
  };
  const Case cases[] = {
      {"no answer, signalling timeout", 0, Error::Wrap("offer", p2p::ErrSignalTimeout), true},
      {"409, target offline", 409, p2p::ErrTargetOffline, true},
      {"200, signalling timeout", 200, p2p::ErrSignalTimeout, false},
      {"409, punch timeout", 409, p2p::ErrPunchTimeout, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const size_t pushes = server->Count("/api/v1/relay/push");
    auto s = Direct(Failing(c.offer, c.err));
    auto sent = s->SendText(Context::Background(), target, "hello", "share");
    if (!c.fallback) {
      ASSERT_FALSE(sent.ok());
      EXPECT_EQ(server->Count("/api/v1/relay/push"), pushes);
      continue;
    }
    ASSERT_TRUE(sent.ok()) << sent.err->message();
    auto push = Requests(*server, "/api/v1/relay/push");
    ASSERT_EQ(push.size(), pushes + 1);
    EXPECT_EQ(push.back().headers.Value("X-Murvane-Batch-Id"), sent.result.BatchID);
    std::lock_guard lock(logMu);
    ASSERT_FALSE(logs.empty());
    EXPECT_EQ(logs.back(),
              "p2p role=send batch=" + p2p::DiagnosticID(sent.result.BatchID) +
                  " stage=fallback online_only=true reason=" + p2p::FailureReason(c.err));
  }
}

TEST_F(DirectSendTest, ATaskWithBytesNeverFallsBack) {
  auto s = Direct([&](const Context&, const p2p::SendOptions& o) -> p2p::BatchOutcome {
    o.Items[0].Task.Add(1);
    return {{}, p2p::ErrSignalTimeout};
  });
  auto sent = s->SendText(Context::Background(), target, "hello", "share");
  ASSERT_FALSE(sent.ok());
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 0u);
}

TEST_F(DirectSendTest, AnUnconfirmedItemStopsTheItemsAfterIt) {
  auto s = Direct([&](const Context&, const p2p::SendOptions& o) -> p2p::BatchOutcome {
    for (int i = 0; i < 2; ++i) {
      transfer::Receipt receipt;
      receipt.Mode = "p2p";
      o.Items[static_cast<size_t>(i)].Task.FinishUpload(receipt);
    }
    p2p::BatchResult r;
    r.Count = 2;
    r.FailedIndex = 2;
    return {r, Error::Wrap("file 2", p2p::ErrDeliveryUnconfirmed)};
  });
  testing::TempDir files;
  std::vector<std::string> paths;
  std::vector<std::optional<clipboard::FileStatus>> ids;
  for (int i = 0; i < 5; ++i) {
    auto p = files.path() / ("f" + std::to_string(i) + ".txt");
    testing::WriteText(p, "content " + std::to_string(i));
    paths.push_back(p.string());
    ids.push_back(*relaySourceInfo(p.string()));
  }
  auto sent = s->SendSelectedFiles(Context::Background(), target, paths, "share", ids);
  ASSERT_FALSE(sent.ok());
  EXPECT_TRUE(sent.err->Is(ErrLANNoReceipt));
  auto views = registry.Snapshot();
  ASSERT_EQ(views.size(), 5u);
  for (const auto& v : views) {
    if (v.Index < 2) {
      EXPECT_EQ(v.State, "done");
    } else if (v.Index == 2) {
      EXPECT_EQ(v.State, "failed");
      EXPECT_EQ(v.Note, FriendlyError(ErrLANNoReceipt));
    } else {
      EXPECT_EQ(v.State, "failed");
      EXPECT_EQ(v.Note, messages::kPreviousDirectBroke);
    }
  }
  EXPECT_EQ(server->Count("/api/v1/relay/push"), 0u);
}

TEST_F(DirectSendTest, WithoutAStoreNothingIsAllowedAndAChangeIsUndone) {
  auto lone = engineOf(NewDirectSender(nullptr, "peer-1", {}, false, Cfg(), Opts()));
  EXPECT_FALSE(lone->DirectPeer()->check());
  auto s = Direct(Failing(0, p2p::ErrSignalTimeout));
  EXPECT_TRUE(s->DirectPeer()->check());
  ASSERT_TRUE(store->Update([](config::Config& c) { c.HiddenDeviceIDs.push_back("peer-1"); }));
  EXPECT_FALSE(s->DirectPeer()->check());
  ASSERT_TRUE(store->Update([&](config::Config& c) { c.HiddenDeviceIDs.clear(); }));
  EXPECT_TRUE(s->DirectPeer()->check()) << "the direct permission follows the configuration";
}

}  // namespace
}  // namespace murvane::sender
