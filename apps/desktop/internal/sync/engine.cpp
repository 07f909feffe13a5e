/*
 * Builds the engine, with every store on the one database handle, and offers factories with the
 * standard HTML pipeline or the caller's own.
 */
#include "internal/sync/engine.h"

#include "internal/sanitize/pipeline.h"
#include "internal/sync/parallel.h"

namespace varlo::sync {

// Members initialise in declaration order, so outbox_, accounts_ and clock_ are ready before
// delivery_ takes them. The lambda reads report_ when called, so an activity callback set after
// construction is still used.
Engine::Engine(db::DB& db, HTMLSanitizer sanitize)
    : db_(db),
      accounts_(db),
      folders_(db),
      threads_(db),
      messages_(db),
      drafts_(db),
      search_(db),
      contacts_(db),
      meetings_(db),
      snoozes_(db),
      outbox_(db),
      backlog_(db),
      sanitize_(std::move(sanitize)),
      pool_(std::make_unique<WorkerPool>(DefaultPrepareWorkers())),
      delivery_(outbox_, accounts_, clock_,
                [this](const std::string& label) { return report_.activity(label); }) {}

std::string SanitizeFetchedHTML(std::string_view html) { return sanitize::ForStorage(html); }

std::unique_ptr<Engine> New(db::DB& db) { return New(db, SanitizeFetchedHTML); }

std::unique_ptr<Engine> New(db::DB& db, HTMLSanitizer sanitize) {
  return std::make_unique<Engine>(db, std::move(sanitize));
}

}  // namespace varlo::sync
