// The outbox's retry of a send stopped part way, for the providers' tests.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "internal/base/context.h"
#include "internal/provider/provider.h"

namespace varlo::providertest {

// Sends `m` once, cancelled as soon as the fixture's fake has answered its
// `stop`th request; then, as the outbox does, asks Sent for the
// Message-ID and sends again only when it is not there. `f` is a provider
// test fixture: `f.fake.afterRequest`, `f.adapter` and `f.ctx`. Call it
// under ASSERT_NO_FATAL_FAILURE.
template <typename Fixture>
void SendStoppedThenRetried(Fixture& f, const provider::OutgoingMessage& m, size_t stop) {
  auto [ctx, cancel] = base::Context::WithCancel(base::Context::Background());
  auto seen = std::make_shared<size_t>(0);
  f.fake.afterRequest = [seen, cancel, stop](const std::string&) {
    if (++*seen == stop) cancel();
  };
  // Stopped after the last request, the send may still have read its
  // answer.
  (void)f.adapter->SendMessage(ctx, m);
  auto in_sent = f.adapter->FindByMessageID(f.ctx, m.MessageID, "sent");
  ASSERT_TRUE(in_sent) << in_sent.error().text();
  if (in_sent->empty()) {
    ASSERT_TRUE(f.adapter->SendMessage(f.ctx, m));
  }
}

}  // namespace varlo::providertest
