// The shared mail records, for code that uses many of them.
#pragma once

#include "internal/model/account.h"
#include "internal/model/address.h"
#include "internal/model/draft.h"
#include "internal/model/folder.h"
#include "internal/model/meeting.h"
#include "internal/model/message.h"
#include "internal/model/provider_id.h"
#include "internal/model/search.h"
#include "internal/model/thread.h"
