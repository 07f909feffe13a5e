// The draft and send commands: `draft` writes a new message, a reply, a
// reply to all or a forward into the account's Drafts folder (or discards a
// draft made with varlo), and `send` sends such a draft at once. The body
// and the attached files are read here; the desktop program does the rest.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "cmd/varlo-cli/answer_fields.h"
#include "cmd/varlo-cli/cli.h"
#include "cmd/varlo-cli/commands.h"
#include "internal/agentapi/protocol.h"
#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/syserr.h"
#include "internal/base/text.h"
#include "internal/paths/filepath.h"

namespace varlo::cli {

namespace {

// All attached files together, by their sizes on disk ("25 MB").
constexpr int64_t maxAttachmentBytes = 25 * 1024 * 1024;
// Read from standard input, the body stops here; the rest is left unread.
constexpr size_t kMaxStdinBodyBytes = 4 * 1024 * 1024;
// A body file that could never fit one request is refused before it fills
// memory.
constexpr size_t kMaxBodyFileBytes = agentapi::MaxMessageBytes;

struct draftMode {
  std::string_view action;
  std::string_view mode;
};
constexpr draftMode draftModes[] = {
    {"new", "new"}, {"reply", "reply"}, {"reply-all", "reply_all"}, {"forward", "forward"}};

// Media types by lower-cased extension. A table of our own rather than the
// machine's, so a file gets the same type wherever the tool runs.
constexpr std::pair<std::string_view, std::string_view> kMimeTypes[] = {
    {".7z", "application/x-7z-compressed"},
    {".aac", "audio/aac"},
    {".avif", "image/avif"},
    {".bmp", "image/bmp"},
    {".bz2", "application/x-bzip2"},
    {".css", "text/css; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".eml", "message/rfc822"},
    {".epub", "application/epub+zip"},
    {".flac", "audio/flac"},
    {".gif", "image/gif"},
    {".gz", "application/gzip"},
    {".heic", "image/heic"},
    {".htm", "text/html; charset=utf-8"},
    {".html", "text/html; charset=utf-8"},
    {".ics", "text/calendar; charset=utf-8"},
    {".jpeg", "image/jpeg"},
    {".jpg", "image/jpeg"},
    {".js", "text/javascript; charset=utf-8"},
    {".json", "application/json"},
    {".key", "application/vnd.apple.keynote"},
    {".m4a", "audio/mp4"},
    {".md", "text/markdown; charset=utf-8"},
    {".mjs", "text/javascript; charset=utf-8"},
    {".mov", "video/quicktime"},
    {".mp3", "audio/mpeg"},
    {".mp4", "video/mp4"},
    {".numbers", "application/vnd.apple.numbers"},
    {".odp", "application/vnd.oasis.opendocument.presentation"},
    {".ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {".odt", "application/vnd.oasis.opendocument.text"},
    {".ogg", "audio/ogg"},
    {".pages", "application/vnd.apple.pages"},
    {".pdf", "application/pdf"},
    {".png", "image/png"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".rar", "application/vnd.rar"},
    {".rtf", "application/rtf"},
    {".svg", "image/svg+xml"},
    {".tar", "application/x-tar"},
    {".tif", "image/tiff"},
    {".tiff", "image/tiff"},
    {".tsv", "text/tab-separated-values; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".vcf", "text/vcard; charset=utf-8"},
    {".wasm", "application/wasm"},
    {".wav", "audio/wav"},
    {".webm", "video/webm"},
    {".webp", "image/webp"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".xml", "text/xml; charset=utf-8"},
    {".zip", "application/zip"},
};

// Reads at most `limit` bytes into `out`; `more` tells whether anything
// was left after them (which stays unread).
base::Status readBounded(const ReadFunc& read, size_t limit, std::string& out, bool& more) {
  char buf[64 * 1024];
  more = false;
  for (;;) {
    // One byte beyond the limit tells a longer input from one of exactly
    // the limit.
    size_t want = std::min(sizeof buf, limit - out.size() + 1);
    size_t n = TRY(read(std::span<char>(buf, want)));
    if (n == 0) return base::Ok();
    size_t keep = std::min(n, limit - out.size());
    out.append(buf, keep);
    if (keep < n) {
      more = true;
      return base::Ok();
    }
  }
}

// A ReadFunc over an open file.
ReadFunc fileReader(int fd, const std::string& path) {
  return [fd, path](std::span<char> buf) -> base::Result<size_t> {
    for (;;) {
      ssize_t n = ::read(fd, buf.data(), buf.size());
      if (n >= 0) return size_t(n);
      if (errno != EINTR) return base::MakePathError("read", path, errno);
    }
  };
}

// The file's content, at most `limit` bytes; `more` as above.
base::Status readFile(const std::string& path, size_t limit, std::string& out, bool& more) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::MakePathError("open", path, errno);
  base::Status st = readBounded(fileReader(fd, path), limit, out, more);
  ::close(fd);
  return st;
}

// The file name, media type and content of an attached file.
struct draftAttachment {
  std::string filename;
  std::string mime_type;
  std::string content_base64;
};

// The media type of a file by its extension (lower-cased, from the last dot
// of its last element); "application/octet-stream" when unknown.
std::string mimeTypeFor(std::string_view path) {
  std::string_view name = path;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos)
    name.remove_prefix(slash + 1);
  size_t dot = name.rfind('.');
  if (dot != std::string_view::npos) {
    std::string ext = base::ToLowerAscii(name.substr(dot));
    for (const auto& [e, type] : kMimeTypes) {
      if (e == ext) return std::string(type);
    }
  }
  return "application/octet-stream";
}

base::Result<std::string> readBody(invocation& inv) {
  if (inv.given("body") && inv.given("body-file")) {
    return UsageError("use --body or --body-file, not both");
  }
  if (!inv.given("body-file")) return inv.text("body");
  std::string path = inv.text("body-file");
  std::string body;
  bool more = false;
  if (path == "-") {
    TRY(readBounded(inv.Stdin, kMaxStdinBodyBytes, body, more));
    return body;
  }
  base::Status st = readFile(path, kMaxBodyFileBytes, body, more);
  if (!st) return usageErrorf("--body-file: %v", st.error());
  if (more) return usageErrorf("--body-file: %s is larger than %d bytes", path, kMaxBodyFileBytes);
  return body;
}

base::Result<std::vector<draftAttachment>> readAttachments(const std::vector<std::string>& paths) {
  std::vector<draftAttachment> out;
  int64_t total = 0;
  for (const std::string& path : paths) {
    // Only regular files (through links): a FIFO or a device has no size
    // on disk to count and may never end.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
      return usageErrorf("--attach %s: not a readable file", path);
    }
    total += st.st_size;
    if (total > maxAttachmentBytes) return UsageError("attachments add up to more than 25 MB");
    // A file that grew since it was measured is read no further than the
    // allowance left.
    std::string content;
    bool more = false;
    size_t allowance = size_t(maxAttachmentBytes - (total - st.st_size));
    base::Status rd = readFile(path, allowance, content, more);
    if (!rd) return usageErrorf("--attach %s: %v", path, rd.error());
    if (more) return UsageError("attachments add up to more than 25 MB");
    total += int64_t(content.size()) - st.st_size;
    out.push_back({paths::Base(path), mimeTypeFor(path), base::EncodeBase64(content)});
  }
  return out;
}

struct draftResult {
  std::string id, account;
  std::vector<address> to, cc, bcc;
  std::string subject;
  std::vector<std::string> attachments;
};
void from_json(const Json& j, draftResult& r) {
  field(j, "id", r.id);
  field(j, "account", r.account);
  field(j, "to", r.to);
  field(j, "cc", r.cc);
  field(j, "bcc", r.bcc);
  field(j, "subject", r.subject);
  field(j, "attachments", r.attachments);
}

}  // namespace

base::Status runDraft(invocation& inv) {
  const std::string& action = inv.args[0];
  if (action == "discard") {
    if (inv.args.size() != 2) return UsageError("use `varlo-cli draft discard <draft-id>`");
    return printSendResult(inv, "draft.discard", inv.args[1]);
  }
  std::string_view mode;
  for (const draftMode& m : draftModes) {
    if (m.action == action) mode = m.mode;
  }
  if (mode.empty()) {
    return usageErrorf("unknown draft action %q; use new, reply, reply-all, forward or discard",
                       action);
  }
  Json params{{"mode", mode}};
  if (mode == "new") {
    if (inv.args.size() != 1) {
      return UsageError("`varlo-cli draft new` takes no ID; name the account with --account");
    }
    if (base::TrimUnicodeSpace(inv.text("account")).empty()) {
      return UsageError("--account is required for a new draft");
    }
    params["account"] = inv.text("account");
  } else {
    if (inv.args.size() != 2) {
      return usageErrorf("use `varlo-cli draft %s <thread-or-message-id>`", action);
    }
    if (inv.given("account")) {
      return usageErrorf("--account is only for new drafts; a %s writes from the thread's account",
                         action);
    }
    params["source"] = inv.args[1];
  }
  std::string body = TRY(readBody(inv));
  std::vector<draftAttachment> files = TRY(readAttachments(inv.list("attach")));

  params["to"] = inv.text("to");
  params["cc"] = inv.text("cc");
  params["bcc"] = inv.text("bcc");
  if (inv.given("subject")) params["subject"] = inv.text("subject");
  params["body"] = std::move(body);
  Json attachments = Json::array();
  for (draftAttachment& f : files) {
    attachments.push_back(Json{{"filename", std::move(f.filename)},
                               {"mime_type", std::move(f.mime_type)},
                               {"content_base64", std::move(f.content_base64)}});
  }
  params["attachments"] = std::move(attachments);

  draftResult d;
  Json raw = TRY(inv.call("draft.create", std::move(params), d));
  if (inv.json) return inv.printJSON(raw);
  std::ostringstream out;
  out << base::Sprintf("Draft %s created in %s. It is in Varlo's Drafts folder.\n", d.id,
                       d.account);
  out << "To: " << joinAddresses(d.to) << "\n";
  if (!d.cc.empty()) out << "Cc: " << joinAddresses(d.cc) << "\n";
  if (!d.bcc.empty()) out << "Bcc: " << joinAddresses(d.bcc) << "\n";
  out << "Subject: " << d.subject << "\n";
  for (const std::string& name : d.attachments) out << "Attachment: " << name << "\n";
  out << base::Sprintf("Send it with `varlo-cli send %s`.\n", d.id);
  return writeText(inv, out.str());
}

base::Status runSend(invocation& inv) { return printSendResult(inv, "send", inv.args[0]); }

}  // namespace varlo::cli
