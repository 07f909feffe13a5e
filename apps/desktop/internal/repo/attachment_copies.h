// AttachmentCopies: where the cached copy of a received attachment lives and
// how many bytes were written to it. The attachment row's `size` is what the
// provider reported (often the encoded or an approximate size), so the cache
// is checked against the length recorded here instead.
//
// Thread-safety: holds only its querier; safe for concurrent use when the
// querier is a handle.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/db/db.h"

namespace varlo::repo {

class AttachmentCopies {
 public:
  explicit AttachmentCopies(db::Querier& q) : q_(&q) {}

  // Sets the row's local path and the byte count written there. No row
  // changed is no error.
  base::Status Record(const base::Context& ctx, std::string_view attachment_id,
                      std::string_view local_path, int64_t bytes);
  // The byte count recorded with the copy; -1 when none was. An unknown id
  // is db::ErrNoRows.
  base::Result<int64_t> RecordedSize(const base::Context& ctx, std::string_view attachment_id);

 private:
  db::Querier* q_;
};

}  // namespace varlo::repo
