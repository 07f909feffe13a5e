// The failure of a provider's folder listing, told apart from every other
// failure of a folder refresh: a pass whose own refresh cannot list folders
// goes on with the stored ones.
//
// Thread-safety: plain values.
#pragma once

#include "internal/base/error.h"

namespace varlo::sync {

struct folderListError {
  base::Error err;  // what ListFolders returned

  // An error with the listing error's text, recognisable by Is below;
  // base::Is still finds the listing error's sentinels (authentication
  // failure, cancellation) through it.
  static base::Error Wrap(base::Error err);
  // Whether `err` is, or wraps, a folder-list error.
  static bool Is(const base::Error& err);
};

}  // namespace varlo::sync
