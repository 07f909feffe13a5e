// The rowid of a message's row in the full-text table.
//
// Each indexed message has exactly one full-text row, stored under a rowid
// derived from its local id, so replacing or deleting a message's row is a
// rowid lookup rather than a scan of the index. Deletes still name the
// message id beside the rowid, so a row that happens to share the rowid but
// belongs to another message is never touched.
//
// Thread-safety: a pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace varlo::repo {

// A local message id ("m_3f9a0c1d2e4b5a67") gives its 16 hexadecimal digits
// read as one 64-bit integer (the bit pattern taken as signed, so ids with
// the top bit set give negative rowids, which SQLite accepts). Any other text
// (hand-made ids in fixtures, legacy ids) gives a stable 64-bit FNV-1a hash of
// the whole id instead.
int64_t SearchRowID(std::string_view message_id);

}  // namespace varlo::repo
