// Fake providers with one optional capability more than FakeProvider offers,
// for the tests of the engine and the services above it.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "internal/provider/providertest/fake_provider.h"

namespace varlo::providertest {

// A provider that cannot deliver some messages at all (too large for any
// answer its server gives) and says which; its whole fetch leaves them out
// silently, as the JMAP provider's does. `unfetchable` names them.
class PartialFake : public FakeProvider, public provider::PartialFetcher {
 public:
  using FakeProvider::FakeProvider;

  std::map<std::string, base::Error> unfetchable;

  base::Result<std::vector<provider::Message>> FetchMessages(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    return TRY(FetchMessagesPartial(ctx, ids)).Messages;
  }
  base::Result<provider::PartialFetch> FetchMessagesPartial(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    provider::PartialFetch out;
    std::vector<std::string> rest;
    for (const std::string& id : ids) {
      if (auto it = unfetchable.find(id); it != unfetchable.end()) {
        out.Failed.push_back({id, it->second});
      } else {
        rest.push_back(id);
      }
    }
    out.Messages = TRY(FakeProvider::FetchMessages(ctx, rest));
    return out;
  }
};

// A provider that sends in steps: the submission is recorded (and reported
// to the engine as accepted); the Sent copy step only counts, or fails as
// scripted.
class StagedFake : public FakeProvider, public provider::StagedSender {
 public:
  using FakeProvider::FakeProvider;

  base::Status SubmitMessage(const base::Context&, const provider::OutgoingMessage& m,
                             const provider::SubmitObserver& observer) override {
    submitted.push_back(m);
    if (observer.DataWritten) observer.DataWritten();
    if (observer.Accepted) observer.Accepted();
    return base::Ok();
  }
  base::Status StoreSentCopy(const base::Context& ctx,
                             const provider::OutgoingMessage& m) override {
    copies.push_back(m);
    if (on_copy) on_copy();
    if (copy_error) return *copy_error;
    return ctx.Check();
  }

  std::vector<provider::OutgoingMessage> submitted, copies;
  std::optional<base::Error> copy_error;
  std::function<void()> on_copy;
};

}  // namespace varlo::providertest
