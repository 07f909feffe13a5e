/*
 * Writes the path and byte length of an attachment's local copy to its row and reads the length
 * back.
 */
#include "internal/repo/attachment_copies.h"

namespace varlo::repo {

base::Status AttachmentCopies::Record(const base::Context& ctx, std::string_view attachment_id,
                                      std::string_view local_path, int64_t bytes) {
  TRY(q_->Exec(ctx, "UPDATE attachments SET local_path = ?, local_size = ? WHERE id = ?",
               local_path, bytes, attachment_id));
  return base::Ok();
}

base::Result<int64_t> AttachmentCopies::RecordedSize(const base::Context& ctx,
                                                     std::string_view attachment_id) {
  int64_t n = -1;
  // A missing row ends in an error here, which keeps an unknown id distinct from a known
  // attachment without a copy.
  TRY(q_->QueryRow(ctx, "SELECT local_size FROM attachments WHERE id = ?", attachment_id).Scan(n));
  return n;
}

}  // namespace varlo::repo
