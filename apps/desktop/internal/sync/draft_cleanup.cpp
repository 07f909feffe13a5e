// Local drafts whose server copy was destroyed.

#include <filesystem>
#include <system_error>

#include "internal/db/db.h"
#include "internal/sync/engine.h"

namespace varlo::sync {

namespace {

// `path` made absolute and normal without touching the disk.
std::filesystem::path Normal(const std::filesystem::path& path) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(path, ec);
  if (ec) return {};
  return abs.lexically_normal();
}

// Whether `path` lies strictly inside `dir`.
bool Inside(const std::filesystem::path& path, const std::filesystem::path& dir) {
  auto rel = path.lexically_relative(dir);
  if (rel.empty() || rel == ".") return false;
  return *rel.begin() != "..";
}

}  // namespace

void Engine::removeDraftAttachmentFiles(const std::string& draft_id,
                                        const std::vector<model::DraftAttachment>& attachments) {
  if (draftAttachmentsDir_.empty() || draft_id.empty()) return;
  std::error_code ec;
  // Resolve links of the base folder itself, so a path is compared with the
  // folder it really names.
  auto base_dir = std::filesystem::weakly_canonical(draftAttachmentsDir_, ec);
  if (ec) return;
  std::filesystem::path own = Normal(base_dir / draft_id);
  if (!Inside(own, base_dir)) return;  // a draft id like ".." names no folder of its own
  for (const auto& a : attachments) {
    if (a.LocalPath.empty()) continue;
    // Only files inside the draft's own folder: a stored path is data, and
    // must never make the engine delete anything else.
    auto file = std::filesystem::weakly_canonical(a.LocalPath, ec);
    if (ec || !Inside(file, own)) continue;
    std::filesystem::remove(file, ec);
    auto parent = file.parent_path();
    if (parent == own || Inside(parent, own)) std::filesystem::remove(parent, ec);  // only if empty
  }
}

base::Status Engine::cleanupDraftsForDestroyed(const base::Context& ctx,
                                               const std::string& account_id,
                                               const std::vector<std::string>& destroyed) {
  for (const auto& pid : destroyed) {
    auto draft = drafts_.ByProviderMessageID(ctx, account_id, pid);
    if (!draft) {
      if (base::Is(draft.error(), db::ErrNoRows)) continue;
      return draft.error();
    }
    // Changes the server has not seen are uploaded by a later save.
    if (draft->Dirty()) continue;
    auto attachments = TRY(drafts_.ListAttachments(ctx, draft->ID));
    removeDraftAttachmentFiles(draft->ID, attachments);
    TRY(drafts_.Delete(ctx, draft->ID));
  }
  return base::Ok();
}

}  // namespace varlo::sync
