#include "internal/imap/imapclient/idle.h"

#include <future>

#include "internal/base/format.h"

namespace varlo::imapclient {

using namespace std::chrono_literals;

void IdleLine::OnComplete(Client&, const base::Status&) {
  completed_ = true;
  if (wake_) wake_->Notify();
}

IdleCommand::~IdleCommand() {
  if (!stopped_.exchange(true)) {
    {
      std::lock_guard l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
}

base::Result<std::shared_ptr<IdleLine>> IdleCommand::StartLine() {
  Client& c = *client_;
  auto line = std::make_shared<IdleLine>();
  line->wake_ = wake_;
  Client::CommandEncoder ce = c.BeginCommand("IDLE", line);
  std::shared_ptr<imapwire::ContinuationRequest> req = c.RegisterContReq(line.get());
  ce.Flush();
  base::Result<std::string> text = req->Wait();
  if (!text) {
    ce.End();
    base::Status st = line->Wait();
    if (!st) return st.error();
    return text.error();
  }
  line->enc_.emplace(std::move(ce));
  return line;
}

base::Status IdleCommand::EndLine(IdleLine& line) {
  if (!line.enc_) return base::Error::New("imapclient: IDLE command closed twice");
  Client& c = *client_;
  base::Status st = base::Ok();
  // A line the server has already completed (the connection ended, or the
  // server stopped the IDLE itself) must not get a DONE: it would be read
  // as a new command.
  if (line.completed_) {
    if (base::Status outcome = line.Wait(); !outcome) st = outcome.error();
  } else {
    c.SetWriteTimeout(30s);
    st = c.bw_.Write("DONE\r\n");
    if (st) st = c.bw_.Flush();
  }
  line.enc_->End();
  line.enc_.reset();
  return st;
}

void IdleCommand::Run(std::shared_ptr<std::promise<base::Status>> started) {
  auto first = StartLine();
  if (!first) {
    started->set_value(first.error());
    return;
  }
  current_ = std::move(*first);
  started->set_value(base::Ok());
  auto deadline = std::chrono::steady_clock::now() + period_;
  for (;;) {
    std::unique_lock l(mu_);
    // The current line completes early only when the connection ends (or
    // the server ends the IDLE itself).
    bool woke = cv_.wait_until(l, deadline, [&] { return stop_ || current_->completed_; });
    if (woke) break;
    l.unlock();
    deadline = std::chrono::steady_clock::now() + period_;
    if (base::Status st = EndLine(*current_); !st) {
      err_ = st.error();
      break;
    }
    auto next = StartLine();
    if (!next) {
      err_ = next.error();
      current_.reset();
      break;
    }
    current_ = std::move(*next);
  }
  if (current_ && current_->enc_) {
    base::Status st = EndLine(*current_);
    if (!st && !err_) err_ = st.error();
  }
  std::lock_guard l(mu_);
  last_child_ = current_;
  done_ = true;
  cv_.notify_all();
}

base::Status IdleCommand::Close() {
  if (stopped_.exchange(true)) return base::Error::New("imapclient: IDLE already closed");
  {
    std::lock_guard l(mu_);
    stop_ = true;
  }
  cv_.notify_all();
  if (thread_.joinable()) thread_.join();
  if (err_) return *err_;
  return base::Ok();
}

base::Status IdleCommand::Wait() {
  std::shared_ptr<IdleLine> last;
  {
    std::unique_lock l(mu_);
    cv_.wait(l, [&] { return done_; });
    if (err_) return *err_;
    last = last_child_;
  }
  if (!last) return base::Ok();
  return last->Wait();
}

base::Result<std::shared_ptr<IdleCommand>> Client::Idle() {
  auto idle = std::make_shared<IdleCommand>();
  idle->client_ = this;
  idle->period_ = options_.IdleRestartInterval;
  auto started = std::make_shared<std::promise<base::Status>>();
  std::future<base::Status> result = started->get_future();
  // The IDLE lines hold the write lock across calls; they are begun and
  // ended on one thread of their own, as a mutex demands.
  idle->thread_ = std::thread([raw = idle.get(), started] { raw->Run(started); });
  base::Status st = result.get();
  if (!st) {
    idle->stopped_ = true;
    idle->thread_.join();
    return st.error();
  }
  return idle;
}

}  // namespace varlo::imapclient
