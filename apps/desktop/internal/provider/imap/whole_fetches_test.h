// Test and benchmark support: the adapter minus its flag reads, so the
// sync engine fetches every changed message whole. Flag-only reads must end
// in the same database as this path, and benchmarks measure them against it.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/provider/imap/adapter.h"

namespace varlo::imapprovider {

// The base list decides what a caller can reach: an interface that Adapter implements but this
// class does not name cannot be found through a WholeFetches object. Adding one here would change
// which calls are open to the sync engine, and with it what the comparison measures. Each method
// forwards to the wrapped adapter with the same arguments and returns its result untouched.
class WholeFetches final : public provider::Provider,
                           public provider::ArchiveEnsurer,
                           public provider::ArrivalDater {
 public:
  // Keeps a reference and owns nothing, so the adapter must outlive this object. Its state is
  // shared with any code that uses the same adapter directly.
  explicit WholeFetches(Adapter& a) : a_(a) {}
  std::string AccountEmail() override { return a_.AccountEmail(); }
  base::Status ApplyAction(const base::Context& ctx, const provider::Action& action) override {
    return a_.ApplyAction(ctx, action);
  }
  // The state token passes through as it is, so one obtained from the bare adapter works here and
  // the other way round.
  base::Result<provider::Changes> ChangedSince(const base::Context& ctx,
                                               std::string_view state) override {
    return a_.ChangedSince(ctx, state);
  }
  base::Result<provider::Folder> CreateFolder(const base::Context& ctx,
                                              std::string_view name) override {
    return a_.CreateFolder(ctx, name);
  }
  base::Result<std::string> CurrentState(const base::Context& ctx) override {
    return a_.CurrentState(ctx);
  }
  base::Status DeleteDraft(const base::Context& ctx, std::string_view id) override {
    return a_.DeleteDraft(ctx, id);
  }
  // The adapter's refusals come through as well: this call ends in "imap: attachment download is
  // not supported", just as it does without the wrapper.
  base::Result<provider::DownloadedAttachment> DownloadAttachment(const base::Context& ctx,
                                                                  std::string_view id,
                                                                  std::string_view part) override {
    return a_.DownloadAttachment(ctx, id, part);
  }
  base::Result<std::string> DraftIDForMessage(const base::Context& ctx,
                                              std::string_view id) override {
    return a_.DraftIDForMessage(ctx, id);
  }
  // Messages are neither filtered nor altered on the way, so a difference from the flag-reading
  // path comes from the calls the engine makes and not from this class.
  base::Result<std::vector<provider::Message>> FetchMessages(
      const base::Context& ctx, const std::vector<std::string>& ids) override {
    return a_.FetchMessages(ctx, ids);
  }
  base::Result<std::vector<provider::Folder>> ListFolders(const base::Context& ctx) override {
    return a_.ListFolders(ctx);
  }
  base::Result<std::vector<std::string>> ListThread(const base::Context& ctx,
                                                    std::string_view id) override {
    return a_.ListThread(ctx, id);
  }
  base::Result<std::vector<std::string>> ListWindow(const base::Context& ctx,
                                                    const provider::Window& w) override {
    return a_.ListWindow(ctx, w);
  }
  base::Result<provider::DraftResult> SaveDraft(const base::Context& ctx,
                                                const provider::OutgoingMessage& m) override {
    return a_.SaveDraft(ctx, m);
  }
  // The cursor arrives by value and is moved on, so `c` must not be read after the call.
  base::Result<provider::EnvelopeSearch> SearchEnvelopes(const base::Context& ctx,
                                                         const provider::EnvelopeQuery& q,
                                                         provider::EnvelopeCursor c) override {
    return a_.SearchEnvelopes(ctx, q, std::move(c));
  }
  base::Result<std::vector<std::string>> SearchServer(const base::Context& ctx, std::string_view q,
                                                      const model::SearchField& f,
                                                      std::string_view folder, int limit) override {
    return a_.SearchServer(ctx, q, f, folder, limit);
  }
  base::Status SendMessage(const base::Context& ctx, const provider::OutgoingMessage& m) override {
    return a_.SendMessage(ctx, m);
  }
  base::Result<std::vector<std::string>> FindByMessageID(const base::Context& ctx,
                                                         std::string_view id,
                                                         std::string_view role) override {
    return a_.FindByMessageID(ctx, id, role);
  }
  // This method and ArrivalDate serve the two extra interfaces in the base list. They are kept so
  // that leaving out the flag reads is not mixed up with losing these abilities too.
  base::Result<bool> EnsureArchive(const base::Context& ctx) override {
    return a_.EnsureArchive(ctx);
  }
  base::Result<base::Time> ArrivalDate(const base::Context& ctx, std::string_view id) override {
    return a_.ArrivalDate(ctx, id);
  }

 private:
  Adapter& a_;
};

}  // namespace varlo::imapprovider
