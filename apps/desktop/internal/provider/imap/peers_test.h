// Helpers of the adapter's tests against real peers: an adapter for a
// Dovecot (and an SMTP port), a second client to look behind its back, and a
// copy of the wire to count commands.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dovecot/dovecot.h"
#include "internal/base/time.h"
#include "internal/imap/imapclient/client.h"
#include "internal/imap/imapclient/fetch.h"
#include "internal/imap/imapclient/mutate.h"
#include "internal/provider/imap/adapter.h"

namespace varlo::imapprovider {

#define SKIP_IF_MISSING(result, missing)                                                  \
  if (!(result) && base::Is((result).error(), missing)) GTEST_SKIP() << (missing).text(); \
  ASSERT_TRUE(result) << (result).error().text()

// Everything the adapter wrote and read, for counting commands.
struct Wire {
  std::mutex mu;
  std::string text;
  size_t Count(std::string_view what) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
  }
  // Command lines the adapter wrote ("T7 UID FETCH ..."), by their name.
  size_t Commands(std::string_view name) {
    std::lock_guard lock(mu);
    size_t n = 0;
    for (size_t at = 0; at < text.size();) {
      size_t end = text.find('\n', at);
      std::string_view line(text.data() + at, (end == std::string::npos ? text.size() : end) - at);
      at = end == std::string::npos ? text.size() : end + 1;
      if (line.size() < 2 || line[0] != 'T') continue;
      size_t sp = line.find(' ');
      if (sp == std::string_view::npos) continue;
      bool tag = std::all_of(line.begin() + 1, line.begin() + sp,
                             [](char c) { return c >= '0' && c <= '9'; });
      if (tag && line.substr(sp + 1).starts_with(name)) ++n;
    }
    return n;
  }
  void Clear() {
    std::lock_guard lock(mu);
    text.clear();
  }
  std::string Text() {
    std::lock_guard lock(mu);
    return text;
  }
};

inline std::unique_ptr<Adapter> AdapterFor(const dovecottest::Server& d, int smtp_port,
                                           std::shared_ptr<Wire> wire = nullptr,
                                           std::string user = "tester") {
  model::IMAPSettings settings;
  settings.IMAP = {.Host = d.host(), .Port = d.imaps_port(), .Security = "tls", .Username = user};
  settings.SMTP = {.Host = d.host(), .Port = smtp_port, .Security = "tls", .Username = user};
  Options opts;
  opts.TLSConfig = netconn::TLSConfig{.ca_file = d.ca_file()};
  if (wire) {
    opts.DebugWriter = [wire](std::string_view b) {
      std::lock_guard lock(wire->mu);
      wire->text.append(b);
    };
  }
  return Adapter::New(settings, {.IMAPPassword = "secret", .SMTPPassword = "secret"},
                      user + "@example.test", opts);
}

// A separate client for arranging the mailbox behind the adapter's back.
inline std::unique_ptr<imapclient::Client> Direct(const dovecottest::Server& s,
                                                  const std::string& user = "tester") {
  imapclient::Options opts;
  opts.TLSConfig = netconn::TLSConfig{.ca_file = s.ca_file()};
  auto c = imapclient::DialTLS(base::Context::Background(), s.ImapsAddress(), &opts);
  EXPECT_TRUE(c) << c.error().text();
  if (!c) return nullptr;
  EXPECT_TRUE((*c)->Login(user, "secret")->Wait());
  return std::move(*c);
}

struct Stored {
  uint32_t uid = 0;
  std::vector<imap::Flag> flags;
  std::string bytes;
};

// Every message of a mailbox with its flags and bytes, by ascending UID.
inline std::vector<Stored> Messages(imapclient::Client& c, const std::string& mailbox) {
  EXPECT_TRUE(c.Select(mailbox)->Wait());
  imap::UIDSet all;
  all.AddRange(1, 0);
  imap::FetchOptions opts;
  opts.UID = true;
  opts.Flags = true;
  imap::FetchItemBodySection whole;
  whole.Peek = true;
  opts.BodySection = {whole};
  std::vector<imapclient::FetchMessageBuffer> got;
  base::Status st = c.Fetch(all, &opts)->Collect(&got);
  EXPECT_TRUE(st) << st.error().text();
  std::vector<Stored> out;
  for (auto& m : got) {
    Stored s{m.UID, m.Flags, {}};
    if (auto b = m.FindBodySection(whole)) s.bytes = std::string(*b);
    out.push_back(std::move(s));
  }
  std::sort(out.begin(), out.end(), [](const Stored& a, const Stored& b) { return a.uid < b.uid; });
  return out;
}

// APPENDs a message with an internal date and flags; its UID.
inline uint32_t Append(imapclient::Client& c, const std::string& mailbox,
                       const std::string& message, std::string_view internal_date = "",
                       std::vector<imap::Flag> flags = {}) {
  imapclient::AppendOptions opts;
  opts.Flags = std::move(flags);
  if (!internal_date.empty()) opts.Time = *base::ParseRFC3339Zoned(internal_date);
  auto cmd = c.Append(mailbox, static_cast<int64_t>(message.size()), &opts);
  EXPECT_TRUE(cmd->Write(message));
  EXPECT_TRUE(cmd->Close());
  imapclient::AppendData data;
  base::Status st = cmd->Wait(&data);
  EXPECT_TRUE(st) << st.error().text();
  return data.UID;
}

}  // namespace varlo::imapprovider
