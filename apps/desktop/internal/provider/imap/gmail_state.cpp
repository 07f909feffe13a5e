// The Gmail sync token and change detection. All Mail keeps no per-message
// list in the token: its changes come from a CHANGEDSINCE fetch and a new
// message there is told apart by its UID. Trash, Spam and Drafts keep their
// UID-to-id maps so that messages leaving them can be found.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <set>

#include "internal/base/format.h"
#include "internal/base/json.h"
#include "internal/base/jsonfield.h"
#include "internal/logging/logging.h"
#include "internal/provider/imap/gmail.h"

namespace varlo::imapprovider {

namespace {

// The whole text must be one number in range: "12a" fails because parsing stops at the "a", and a
// value too large for T fails through `ec`. `*out` may already be written when this returns false,
// so use it only on true.
template <typename T>
bool parseUnsigned(std::string_view s, T* out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), *out);
  return ec == std::errc() && p == s.data() + s.size();
}

// Leaves `ids` empty; callers fill it for the tracked boxes.
gmailBoxState boxStateFrom(const imap::SelectData& d) {
  return {.v = d.UIDValidity, .n = d.UIDNext, .c = d.NumMessages, .m = d.HighestModSeq};
}

// The steps of one change detection and how long each took, for the log.
class stepTimer {
 public:
  stepTimer() : start_(std::chrono::steady_clock::now()), last_(start_) {}
  // Measures from the previous mark, or from construction for the first one, so the steps add up
  // without gaps.
  void mark(std::string_view step) {
    auto now = std::chrono::steady_clock::now();
    steps_.push_back(base::Sprintf("%s=%s", step, base::FormatDurationMs(now - last_)));
    last_ = now;
  }
  // The total runs up to this call and so includes time spent after the last mark.
  void log(std::string_view label) const {
    std::string joined;
    for (const auto& s : steps_) {
      if (!joined.empty()) joined += ' ';
      joined += s;
    }
    logging::Printf("%s: %s total=%s", label, joined,
                    base::FormatDurationMs(std::chrono::steady_clock::now() - start_));
  }

 private:
  std::chrono::steady_clock::time_point start_, last_;
  std::vector<std::string> steps_;
};

}  // namespace

// std::map iterates by ascending UID, so equal maps give equal text: {39:76, 31:75} becomes
// "31:75,39:76". An empty map gives an empty string.
std::string encodeIDMap(const std::map<uint32_t, uint64_t>& ids) {
  std::string out;
  for (const auto& [uid, id] : ids) {
    if (!out.empty()) out += ',';
    out += std::to_string(uid);
    out += ':';
    out += std::to_string(id);
  }
  return out;
}

// Reads what encodeIDMap writes and skips pieces it cannot parse: "5:9,x:1,7:8" gives 5 to 9 and 7
// to 8. If a UID occurs twice, the later piece wins.
std::map<uint32_t, uint64_t> decodeIDMap(std::string_view text) {
  std::map<uint32_t, uint64_t> out;
  while (!text.empty()) {
    size_t comma = text.find(',');
    std::string_view piece = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    size_t colon = piece.find(':');
    if (colon == std::string_view::npos) continue;
    uint32_t uid = 0;
    uint64_t id = 0;
    if (parseUnsigned(piece.substr(0, colon), &uid) && parseUnsigned(piece.substr(colon + 1), &id))
      out[uid] = id;
  }
  return out;
}

// A token must hold an entry for each box in `kTokenOrder`, or it is refused as a whole. The
// encoder drops an empty "ids", so a missing one has to read as empty.
base::Result<std::map<gmailBox, gmailBoxState>> decodeGmailToken(std::string_view text) {
  auto parsed = base::ParseJSON(text);
  if (!parsed) return parsed.error();
  const auto& j = *parsed;
  int64_t version = base::IntField(j, "gmail");
  const nlohmann::ordered_json* boxes = base::FindObjectField(j, "boxes");
  if (version != 1 || boxes == nullptr)
    return base::Errorf("gmail imap: unknown sync token version %d", version);
  std::map<gmailBox, gmailBoxState> out;
  for (gmailBox box : kTokenOrder) {
    const nlohmann::ordered_json* it = base::FindObjectField(*boxes, key(box));
    if (it == nullptr) return base::Errorf("gmail imap: sync token lacks %s", key(box));
    gmailBoxState st;
    bool ok = base::ReadField(*it, "v", st.v) && base::ReadField(*it, "n", st.n) &&
              base::ReadField(*it, "c", st.c) && base::ReadField(*it, "m", st.m) &&
              base::ReadField(*it, "ids", st.ids);
    if (!ok) return base::Errorf("gmail imap: sync token lacks %s", key(box));
    out[box] = std::move(st);
  }
  return out;
}

// Boxes are written in the order of their key names (all, drafts, spam, trash) and ordered_json
// keeps that order, so the same states give the same text.
std::string encodeGmailToken(const std::map<gmailBox, gmailBoxState>& boxes) {
  std::map<std::string, const gmailBoxState*> sorted;
  for (const auto& [box, st] : boxes) sorted[std::string(key(box))] = &st;
  nlohmann::ordered_json all = nlohmann::ordered_json::object();
  for (const auto& [name, st] : sorted) {
    nlohmann::ordered_json f = nlohmann::ordered_json::object();
    f["v"] = st->v;
    f["n"] = st->n;
    f["c"] = st->c;
    f["m"] = st->m;
    if (!st->ids.empty()) f["ids"] = st->ids;
    all[name] = std::move(f);
  }
  nlohmann::ordered_json token = nlohmann::ordered_json::object();
  token["gmail"] = 1;
  token["boxes"] = std::move(all);
  return token.dump();
}

// Works on the current selection, so the caller must have selected `box` first. An empty box sends
// no command. Entries with a zero UID or id stay in the map but are kept out of the location
// cache.
base::Result<GmailAdapter::idMap> GmailAdapter::fetchAllIDs(const ClientPtr& c, gmailBox box,
                                                            uint32_t count) {
  idMap out;
  if (count == 0) return out;
  imap::FetchOptions opts{.UID = true, .GmailMsgID = true};
  std::vector<imapclient::FetchMessageBuffer> msgs;
  base::Status st = c->Fetch(allUIDs().UID.front(), &opts)->Collect(&msgs);
  if (!st) return fail(base::Errorf("gmail imap: fetch all ids in %s: %w", key(box), st.error()));
  for (const auto& m : msgs) {
    out[m.UID] = m.GmailMsgID;
    if (m.UID != 0 && m.GmailMsgID != 0) remember(m.GmailMsgID, box, m.UID);
  }
  return out;
}

// Selects the boxes anew so that the counters are current, and takes them all in one withOp call.
// The token it returns is the starting point for ChangedSince.
base::Result<std::string> GmailAdapter::CurrentState(const base::Context& ctx) {
  return base_->withOp(ctx, [&]() -> base::Result<std::string> {
    ClientPtr c = TRY(client(ctx));
    std::map<gmailBox, gmailBoxState> boxes;
    for (gmailBox box : kTokenOrder) {
      auto sel = TRY(selectBox(ctx, box, true, true));
      gmailBoxState st = boxStateFrom(sel.value_or(imap::SelectData{}));
      if (isTrackedBox(box)) st.ids = encodeIDMap(TRY(fetchAllIDs(c, box, st.c)));
      boxes[box] = std::move(st);
    }
    return encodeGmailToken(boxes);
  });
}

// Sends the STATUS commands together before waiting for the first, which saves a round trip per
// box. The loop waits for the remaining ones even after a failure; if several fail, the last error
// is returned.
base::Result<std::map<gmailBox, imap::StatusData>> GmailAdapter::statusTrackedBoxes(
    const ClientPtr& c) {
  imap::StatusOptions opts{.NumMessages = true, .UIDNext = true, .UIDValidity = true};
  std::vector<std::pair<gmailBox, std::shared_ptr<imapclient::StatusCommand>>> cmds;
  for (gmailBox box : kTokenOrder)
    if (isTrackedBox(box)) cmds.emplace_back(box, c->Status(boxes_->at(box), &opts));
  std::map<gmailBox, imap::StatusData> out;
  std::optional<base::Error> failed;
  for (auto& [box, cmd] : cmds) {
    base::Status st = cmd->Wait();
    if (!st)
      failed = base::Errorf("gmail imap: status %s: %w", key(box), st.error());
    else
      out[box] = cmd->Data();
  }
  if (failed) return fail(*failed);
  return out;
}

// Sorts ids into three lists that do not overlap. With an old UIDNEXT of 120, an unknown id at UID
// 120 in All Mail is created, one at UID 119 is updated, and a known id at UID 121 is updated too,
// since it came back from a tracked box.
base::Result<provider::Changes> GmailAdapter::classify(const base::Context& ctx, const ClientPtr& c,
                                                       const std::vector<uint64_t>& known,
                                                       const std::vector<change>& changes,
                                                       const gmailBoxState& old_all,
                                                       const std::vector<uint64_t>& removed) {
  std::set<uint64_t> known_set(known.begin(), known.end());
  std::set<uint64_t> created, updated;
  std::vector<uint64_t> created_order, updated_order;
  for (const auto& ch : changes) {
    if (ch.box == gmailBox::kAll && ch.uid >= old_all.n && !known_set.contains(ch.msg_id) &&
        created.insert(ch.msg_id).second)
      created_order.push_back(ch.msg_id);
  }
  // A second pass, because an id may appear under several boxes and `created` must be complete
  // before the rest counts as updated.
  for (const auto& ch : changes) {
    if (!created.contains(ch.msg_id) && updated.insert(ch.msg_id).second)
      updated_order.push_back(ch.msg_id);
  }
  std::vector<uint64_t> candidates;
  std::set<uint64_t> seen;
  for (uint64_t id : removed)
    if (!created.contains(id) && !updated.contains(id) && seen.insert(id).second)
      candidates.push_back(id);
  std::vector<uint64_t> destroyed;
  if (!candidates.empty()) {
    // Cached locations still name the box these ids have left, so they are dropped before `locate`
    // looks for them.
    forget(candidates);
    auto found = TRY(locate(ctx, c, candidates));
    for (uint64_t id : candidates) {
      // Found elsewhere means moved, hence updated; found nowhere means destroyed.
      if (found.contains(id)) {
        if (updated.insert(id).second) updated_order.push_back(id);
      } else {
        destroyed.push_back(id);
      }
    }
  }
  provider::Changes out;
  for (uint64_t id : created_order) out.Created.push_back(formatGmailID(id));
  for (uint64_t id : updated_order) out.Updated.push_back(formatGmailID(id));
  for (uint64_t id : destroyed) out.Destroyed.push_back(formatGmailID(id));
  return out;
}

// CHANGEDSINCE returns messages whose mod-sequence is above `modseq`, new arrivals included. The
// result counts the replies for the log, also those skipped for lack of an id. `box` must be the
// selected one.
base::Result<size_t> GmailAdapter::changedInBox(const ClientPtr& c, gmailBox box, uint64_t modseq,
                                                std::vector<change>& out) {
  imap::FetchOptions fopts{.UID = true, .GmailMsgID = true, .ChangedSince = modseq};
  std::vector<imapclient::FetchMessageBuffer> msgs;
  base::Status fst = c->Fetch(allUIDs().UID.front(), &fopts)->Collect(&msgs);
  if (!fst) return fail(base::Errorf("gmail imap: changed since in %s: %w", key(box), fst.error()));
  for (const auto& m : msgs) {
    if (m.GmailMsgID == 0) continue;
    out.push_back({box, m.UID, m.GmailMsgID});
    if (m.UID != 0) remember(m.GmailMsgID, box, m.UID);
  }
  return msgs.size();
}

base::Result<provider::Changes> GmailAdapter::ChangedSince(const base::Context& ctx,
                                                           std::string_view state) {
  auto decoded = decodeGmailToken(state);
  // An unreadable token, such as one from the generic adapter, is reported as expired like one
  // whose UIDs no longer hold.
  if (!decoded) return provider::ErrSyncTokenExpired;
  const auto& old = *decoded;
  stepTimer timer;
  auto result = base_->withOp(ctx, [&]() -> base::Result<provider::Changes> {
    timer.mark("lock");
    ClientPtr c = TRY(client(ctx));
    timer.mark("connect");
    imap::StatusOptions sopts{.UIDValidity = true, .HighestModSeq = true};
    auto status = c->Status(boxes_->at(gmailBox::kAll), &sopts);
    base::Status st = status->Wait();
    if (!st) return fail(base::Errorf("gmail imap: status: %w", st.error()));
    timer.mark("status");
    const gmailBoxState& old_all = old.at(gmailBox::kAll);
    // Under a new UIDVALIDITY the stored UIDs mean nothing, so no difference can be worked out
    // from them.
    if (status->Data().UIDValidity != old_all.v) return provider::ErrSyncTokenExpired;
    // Changes confined to Trash, Spam or Drafts are not looked at here. The token goes back
    // unchanged, so they are reported once All Mail changes as well.
    if (status->Data().HighestModSeq == old_all.m)
      return provider::Changes{.NewState = std::string(state)};
    auto tracked = TRY(statusTrackedBoxes(c));
    timer.mark("status:tracked");

    std::vector<uint64_t> known;
    std::vector<change> changes;
    std::vector<uint64_t> removed;
    std::map<gmailBox, gmailBoxState> next;
    for (gmailBox box : kTokenOrder) {
      const gmailBoxState& was = old.at(box);
      if (isTrackedBox(box)) {
        const imap::StatusData& sd = tracked[box];
        if (sd.UIDValidity != was.v) return provider::ErrSyncTokenExpired;
        // An arrival raises UIDNEXT and a departure lowers the count, so equal values mean the
        // same messages. Flag changes are not fetched for such a box, and its old mod-sequence
        // stays in the token.
        if (sd.NumMessages.value_or(0) == was.c && sd.UIDNext == was.n) {
          for (const auto& [uid, id] : decodeIDMap(was.ids)) known.push_back(id);
          next[box] = was;
          continue;
        }
      }
      auto sel = TRY(selectBox(ctx, box, true, true));
      timer.mark(base::Sprintf("select:%s", key(box)));
      imap::SelectData data = sel.value_or(imap::SelectData{});
      if (data.UIDValidity != was.v) return provider::ErrSyncTokenExpired;
      gmailBoxState now = boxStateFrom(data);
      std::vector<change> box_changes;
      if (was.m < now.m && now.c > 0) {
        size_t fetched = TRY(changedInBox(c, box, was.m, box_changes));
        timer.mark(base::Sprintf("changed:%s(%d)", key(box), fetched));
      }
      if (isTrackedBox(box)) {
        idMap merged = decodeIDMap(was.ids);
        // Taken before the changes are merged in, so `known` holds just the ids from the old
        // token; a fresh arrival must not count as known.
        for (const auto& [uid, id] : merged) known.push_back(id);
        for (const auto& ch : box_changes) merged[ch.uid] = ch.msg_id;
        // Old entries plus changes account for the box exactly when nothing left it. From UIDs 31
        // and 39, an arrival at 40 gives three entries for a count of 3. Had 31 also gone, the
        // count would be 2, and the full list is fetched to find out which one left.
        if (merged.size() == now.c) {
          now.ids = encodeIDMap(merged);
        } else {
          idMap current = TRY(fetchAllIDs(c, box, now.c));
          timer.mark(base::Sprintf("ids:%s(%d)", key(box), current.size()));
          for (const auto& [uid, id] : merged)
            if (!current.contains(uid)) removed.push_back(id);
          // Messages that the full list shows but the changes did not are added as changes, so the
          // new token holds no id that goes unreported.
          for (const auto& [uid, id] : current)
            if (!merged.contains(uid)) box_changes.push_back({box, uid, id});
          now.ids = encodeIDMap(current);
        }
      }
      changes.insert(changes.end(), box_changes.begin(), box_changes.end());
      next[box] = std::move(now);
    }
    provider::Changes out = TRY(classify(ctx, c, known, changes, old_all, removed));
    timer.mark("classify");
    out.NewState = encodeGmailToken(next);
    return out;
  });
  // Runs for failures too, so the log shows which step was the last to finish.
  timer.log("gmail changed since");
  return result;
}

}  // namespace varlo::imapprovider
