/*
 * Sends SORT and THREAD commands and gathers their answers. The public calls differ only in the
 * `uid` they pass to SortImpl or ThreadImpl, which write the line and end it with the same search
 * keys as SEARCH. HandleSort and HandleThread read a whole answer into locals, then append it
 * under mu_ to the first pending command of the kind, so several answers add up. Each Wait copies
 * the gathered result after the command has finished.
 */
#include "internal/imap/imapclient/sort.h"

#include <cctype>

#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/imap/imapclient/search.h"

namespace varlo::imapclient {

using base::Errorf;

// Overwrites `nums` whatever the status, so after a refusal it holds what arrived before it, often
// nothing.
base::Status SortCommand::Wait(std::vector<uint32_t>* nums) {
  base::Status st = Command::Wait();
  if (nums) *nums = nums_;
  return st;
}

base::Status ThreadCommand::Wait(std::vector<ThreadData>* threads) {
  base::Status st = Command::Wait();
  if (threads) *threads = threads_;
  return st;
}

namespace {

// A null pointer stands for empty criteria, which WriteSearchKey writes as ALL. The fallback is
// static because a reference to it leaves the function.
const imap::SearchCriteria& CriteriaOf(const imap::SearchCriteria* c) {
  static const imap::SearchCriteria kAll;
  return c ? *c : kAll;
}

}  // namespace

std::shared_ptr<SortCommand> Client::Sort(const SortOptions& options) {
  return SortImpl(false, options);
}

std::shared_ptr<SortCommand> Client::UIDSort(const SortOptions& options) {
  return SortImpl(true, options);
}

std::shared_ptr<SortCommand> Client::SortImpl(bool uid, const SortOptions& options) {
  auto cmd = std::make_shared<SortCommand>();
  CommandEncoder ce = BeginCommand(uid ? "UID SORT" : "SORT", cmd);
  imapwire::Encoder& enc = ce.enc();
  enc.SP();
  enc.List(options.SortCriteria.size(), [&](size_t i) {
    const SortCriterion& c = options.SortCriteria[i];
    // REVERSE applies only to the key right behind it: {DATE reversed, SUBJECT} gives (REVERSE
    // DATE SUBJECT), with SUBJECT still ascending.
    if (c.Reverse) enc.Atom("REVERSE").SP();
    enc.Atom(c.Key);
  });
  // SORT and THREAD require a charset argument, so it is sent even for plain ASCII keys, where
  // SEARCH would leave it out.
  enc.SP().Atom("UTF-8").SP();
  WriteSearchKey(enc, CriteriaOf(options.SearchCriteria));
  ce.End();
  return cmd;
}

std::shared_ptr<ThreadCommand> Client::Thread(const ThreadOptions& options) {
  return ThreadImpl(false, options);
}

std::shared_ptr<ThreadCommand> Client::UIDThread(const ThreadOptions& options) {
  return ThreadImpl(true, options);
}

std::shared_ptr<ThreadCommand> Client::ThreadImpl(bool uid, const ThreadOptions& options) {
  auto cmd = std::make_shared<ThreadCommand>();
  CommandEncoder ce = BeginCommand(uid ? "UID THREAD" : "THREAD", cmd);
  imapwire::Encoder& enc = ce.enc();
  enc.SP().Atom(options.Algorithm).SP().Atom("UTF-8").SP();
  WriteSearchKey(enc, CriteriaOf(options.SearchCriteria));
  ce.End();
  return cmd;
}

// Collects into a vector, not a number set, since the order of the numbers is the result. A
// closing MODSEQ group is checked and then dropped.
base::Status Client::HandleSort() {
  std::vector<uint32_t> nums;
  while (dec_.SP()) {
    if (dec_.Special('(')) {
      std::string name;
      uint64_t modseq = 0;
      if (!dec_.ExpectAtom(&name)) return dec_.Failure();
      if (base::ToUpperAscii(name) != "MODSEQ")
        return Errorf("in search-sort-mod-seq: expected %q, got %q", "MODSEQ", name);
      if (!dec_.ExpectSP() || !dec_.ExpectModSeq(&modseq) || !dec_.ExpectSpecial(')'))
        return dec_.Failure();
      break;
    }
    uint32_t n = 0;
    if (!dec_.ExpectNumber(&n)) return dec_.Failure();
    nums.push_back(n);
  }
  std::lock_guard l(mu_);
  if (auto cmd = FindPendingCmd<SortCommand>())
    cmd->nums_.insert(cmd->nums_.end(), nums.begin(), nums.end());
  return base::Ok();
}

namespace {

// Reads one parenthesised list: numbers extend the chain, and an inner list becomes a branch
// through recursion. "(3 6 (4 23)(44 7 96))" gives the chain 3, 6 and the branches 4, 23 and 44,
// 7, 96.
base::Status ReadThreadList(imapwire::Decoder& dec, ThreadData* out, int depth) {
  // Each nested '(' takes a stack frame, so depths 0 to 999 are read and a deeper list is an
  // error.
  if (depth > 999) return base::Error::New("imapwire: exceeded max depth");
  if (!dec.ExpectSpecial('(')) return dec.Failure();
  bool nested = false;
  for (;;) {
    if (dec.Special(')')) return base::Ok();
    if (dec.Special(' ')) continue;
    uint32_t n = 0;
    if (dec.Number(&n)) {
      // Branches hang under the last message of the chain, so a number after one, as in "(1 (2)
      // 3)", would have no place in the tree.
      if (nested) return base::Error::New("imapwire: expected ')' or '(', got a number");
      out->Chain.push_back(n);
      continue;
    }
    // Number gives false both for a failed read and for something that is no number; only the
    // second may go on as a nested list.
    if (dec.Err()) return dec.Failure();
    ThreadData child;
    TRY(ReadThreadList(dec, &child, depth + 1));
    out->SubThreads.push_back(std::move(child));
    nested = true;
  }
}

}  // namespace

base::Status Client::HandleThread() {
  std::vector<ThreadData> threads;
  // A bare THREAD answer means no threads and adds nothing to the command.
  if (dec_.SP()) {
    do {
      ThreadData t;
      if (base::Status st = ReadThreadList(dec_, &t, 0); !st)
        return Errorf("in thread-list: %w", st.error());
      threads.push_back(std::move(t));
    } while (dec_.SP());
  }
  std::lock_guard l(mu_);
  if (auto cmd = FindPendingCmd<ThreadCommand>())
    for (auto& t : threads) cmd->threads_.push_back(std::move(t));
  return base::Ok();
}

}  // namespace varlo::imapclient
