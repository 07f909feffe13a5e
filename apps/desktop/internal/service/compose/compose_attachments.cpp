// Draft attachments: files the user adds in the composer, and copies of a
// received message's attachments for forwards and adopted server drafts.
// Each file has a folder of its own under "draft_attachments", so two
// attachments with the same name never clash.
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <utility>

#include "internal/base/base64.h"
#include "internal/base/format.h"
#include "internal/base/text.h"
#include "internal/idgen/idgen.h"
#include "internal/localstorage/files.h"
#include "internal/logging/logging.h"
#include "internal/service/attachments/attachments.h"
#include "internal/service/compose/compose.h"
#include "internal/service/compose/inline_image.h"

namespace varlo::service {

namespace {

namespace fs = std::filesystem;

const base::Error errAttachmentTooLarge =
    base::Error::New("compose: attachment is larger than 25 MB");

// Go's url.PathUnescape: every "%" starts two hexadecimal digits.
std::optional<std::string> PathUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = base::HexDigitValue(s[i + 1]);
    int lo = base::HexDigitValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

// What may follow "cid:" in a reference: anything up to a quote, white
// space, ">" or ")".
bool EndsContentID(char c) {
  return c == '"' || c == '\'' || c == '>' || c == ')' || c == ' ' || c == '\t' || c == '\n' ||
         c == '\r' || c == '\f';
}

// The subtype of an image type the message builder sends as a related
// part ("png", "jpeg", "gif", "webp"); nullopt for every other type, so a
// picture taken into a draft goes out the way it came.
std::optional<std::string> relatedImageSubtype(std::string_view mime_type) {
  std::string type =
      base::ToLowerAscii(base::TrimAsciiSpace(mime_type.substr(0, mime_type.find(';'))));
  for (std::string_view subtype : {"png", "jpeg", "gif", "webp"}) {
    if (type == "image/" + std::string(subtype)) return std::string(subtype);
  }
  return std::nullopt;
}

}  // namespace

std::pair<std::string, std::string> draftAttachmentPath(std::string_view data_dir,
                                                        std::string_view draft_id,
                                                        std::string_view attachment_id,
                                                        std::string_view filename) {
  fs::path folder = fs::path(data_dir) / "draft_attachments" / draft_id / attachment_id;
  fs::path file = folder / sanitizeAttachmentFilename(filename);
  return {folder.string(), file.string()};
}

std::string normalizeContentID(std::string_view id) {
  std::string trimmed(base::TrimUnicodeSpace(id));
  std::string out = PathUnescape(trimmed).value_or(trimmed);
  if (out.starts_with('<')) out.erase(0, 1);
  if (out.ends_with('>')) out.pop_back();
  return out;
}

std::set<std::string> extractContentIDs(std::string_view html) {
  std::set<std::string> out;
  std::string lower = base::ToLowerAscii(html);
  size_t at = lower.find("cid:");
  while (at != std::string::npos) {
    size_t start = at + 4;
    size_t end = start;
    while (end < html.size() && !EndsContentID(html[end])) ++end;
    if (end == start) {
      at = lower.find("cid:", at + 1);
      continue;
    }
    if (std::string id = normalizeContentID(html.substr(start, end - start)); !id.empty()) {
      out.insert(std::move(id));
    }
    at = lower.find("cid:", end);
  }
  return out;
}

base::Result<model::DraftAttachment> Compose::AddAttachment(const AddAttachmentInput& in) {
  base::Context ctx = shellContext(ctx_);
  model::Draft draft = TRY(drafts_.Get(ctx, in.DraftID));
  AccountOperation op = TRY(runner_->beginAccountOperationContext(ctx, draft.AccountID));
  // Refused before decoding, so an oversized file never reaches memory
  // twice; the decoded length is checked again for padding's sake.
  constexpr size_t kMaxEncoded = (kMaxDraftAttachmentBytes + 2) / 3 * 4;
  if (in.ContentBase64.size() > kMaxEncoded) return errAttachmentTooLarge;
  std::string bytes = TRY(base::DecodeBase64(in.ContentBase64));
  if (bytes.size() > kMaxDraftAttachmentBytes) return errAttachmentTooLarge;

  model::DraftAttachment a;
  a.ID = idgen::New(idgen::kDraftAttachment);
  auto [folder, file] = draftAttachmentPath(data_dir_, draft.ID, a.ID, in.Filename);
  TRY(localstorage::MakePrivateDirectory(folder));
  if (auto st = localstorage::WritePrivateFile(file, bytes); !st) {
    removeAttachmentFile(file);
    return st.error();
  }
  a.DraftID = draft.ID;
  a.Filename = in.Filename;
  a.MimeType = in.MimeType;
  a.Size = static_cast<int64_t>(bytes.size());
  a.LocalPath = file;
  if (auto st = drafts_.AddAttachment(op.ctx(), a); !st) {
    removeAttachmentFile(file);
    return st.error();
  }
  // An attachment is writing as much as a subject or a body: a draft the
  // server does not hold yet is listed from it on, as SaveDraft lists one.
  listUnuploaded(op.ctx(), draft);
  return drafts_.GetAttachment(op.ctx(), a.ID);
}

base::Status Compose::RemoveAttachment(std::string_view attachment_id) {
  base::Context ctx = shellContext(ctx_);
  model::DraftAttachment a = TRY(drafts_.GetAttachment(ctx, attachment_id));
  model::Draft draft = TRY(drafts_.Get(ctx, a.DraftID));
  AccountOperation op = TRY(runner_->beginAccountOperationContext(ctx, draft.AccountID));
  removeAttachmentFile(a.LocalPath);
  TRY(drafts_.DeleteAttachment(op.ctx(), a.ID));
  if (!draft.ProviderMessageID.empty()) listUnuploaded(op.ctx(), draft);
  return base::Ok();
}

base::Status Compose::OpenAttachment(std::string_view attachment_id) {
  model::DraftAttachment a = TRY(drafts_.GetAttachment(shellContext(ctx_), attachment_id));
  if (!env_.desktop.open) return base::Error::New("compose: opening files is not available");
  return env_.desktop.open(a.LocalPath);
}

base::Status Compose::CopyAttachmentToClipboard(std::string_view attachment_id) {
  model::DraftAttachment a = TRY(drafts_.GetAttachment(shellContext(ctx_), attachment_id));
  if (env_.desktop.copyFileToClipboard) env_.desktop.copyFileToClipboard(a.LocalPath);
  return base::Ok();
}

base::Result<std::string> Compose::SaveAttachmentAs(std::string_view attachment_id) {
  if (!env_.desktop.saveBytesAs) return std::string();
  base::Context ctx = shellContext(ctx_);
  model::DraftAttachment a = TRY(drafts_.GetAttachment(ctx, attachment_id));
  std::string bytes = TRY(readFileBytes(a.LocalPath, kMaxCachedAttachmentBytes));
  return env_.desktop.saveBytesAs(ctx, sanitizeAttachmentFilename(a.Filename), bytes);
}

base::Result<std::vector<model::DraftAttachment>> Compose::downloadMessageAttachments(
    const base::Context& op_ctx, const model::MessageBody& body, const model::Message& message,
    const std::string& draft_id) {
  std::vector<model::Attachment> listed = TRY(messages_.ListAttachments(op_ctx, message.ID));
  std::set<std::string> inline_ids = extractContentIDs(body.HTML);
  std::vector<model::Attachment> kept;
  for (auto& a : listed) {
    if (a.ContentID.empty() || !inline_ids.contains(normalizeContentID(a.ContentID))) {
      kept.push_back(std::move(a));
    }
  }
  std::vector<model::DraftAttachment> out;
  if (kept.empty()) return out;

  TRY(drafts_.RememberAttachmentOwner(op_ctx, draft_id, message.AccountID));
  ProviderPtr p = TRY(runner_->providerFor(message.AccountID));

  fs::path root = fs::path(data_dir_) / "draft_attachments";
  // A failed copy leaves nothing behind: the files written so far, then the
  // draft's folder and the tree's when they are left empty.
  auto clean_up = [&] {
    for (const auto& written : out) removeAttachmentFile(written.LocalPath);
    std::error_code ec;
    fs::remove(root / draft_id, ec);
    fs::remove(root, ec);
  };
  auto tracker = runner_->activity();
  for (const model::Attachment& a : kept) {
    activity::DoneFunc done;
    if (tracker) done = tracker->Begin("Downloading " + sanitizeAttachmentFilename(a.Filename));
    auto got = p->DownloadAttachment(op_ctx, message.ProviderID, a.ProviderPartID);
    if (done) done(got ? base::Ok() : base::Status(got.error()));
    if (!got) {
      clean_up();
      return got.error();
    }
    model::DraftAttachment d;
    d.ID = idgen::New(idgen::kDraftAttachment);
    auto [folder, file] = draftAttachmentPath(data_dir_, draft_id, d.ID, a.Filename);
    base::Status wrote = localstorage::MakePrivateDirectory(folder);
    if (wrote) wrote = localstorage::WritePrivateFile(file, got->Content);
    if (!wrote) {
      removeAttachmentFile(file);
      clean_up();
      return wrote.error();
    }
    d.DraftID = draft_id;
    d.Filename = a.Filename;
    d.MimeType = a.MimeType;
    d.Size = static_cast<int64_t>(got->Content.size());
    d.LocalPath = file;
    out.push_back(std::move(d));
  }
  return out;
}

base::Result<std::string> Compose::inlineMessageImages(const base::Context& op_ctx,
                                                       const model::MessageBody& body,
                                                       const model::Message& message) {
  // How often the HTML shows each part: every showing carries its bytes.
  std::map<std::string, int64_t> shown;
  for (const std::string& reference : imageContentIDReferences(body.HTML)) {
    if (std::string id = normalizeContentID(reference); !id.empty()) ++shown[id];
  }
  if (shown.empty()) return body.HTML;
  std::vector<model::Attachment> listed = TRY(messages_.ListAttachments(op_ctx, message.ID));

  // The page sends the whole HTML back on each save, so the pictures
  // together stay within what one draft carries, not each on its own.
  int64_t budget = kMaxDraftAttachmentBytes;
  auto fits = [&](int64_t size, int64_t times) { return size <= budget / times; };
  std::map<std::string, std::string> uris;
  ProviderPtr p;
  auto tracker = runner_->activity();
  for (const model::Attachment& a : listed) {
    std::string id = normalizeContentID(a.ContentID);
    auto showing = shown.find(id);
    if (id.empty() || showing == shown.end() || uris.contains(id)) continue;
    std::optional<std::string> subtype = relatedImageSubtype(a.MimeType);
    if (!subtype) {
      logging::Print(
          "Draft from a message: inline image of an unsupported type kept as a cid: link");
      continue;
    }
    if (!fits(a.Size, showing->second)) {
      logging::Printf(
          "Draft from a message: inline image of %d bytes shown %d times kept as a cid: link",
          a.Size, showing->second);
      continue;
    }
    if (!p) p = TRY(runner_->providerFor(message.AccountID));
    activity::DoneFunc done;
    if (tracker) done = tracker->Begin("Downloading " + sanitizeAttachmentFilename(a.Filename));
    auto got = p->DownloadAttachment(op_ctx, message.ProviderID, a.ProviderPartID);
    if (done) done(got ? base::Ok() : base::Status(got.error()));
    if (!got) return got.error();
    // The listed size is the server's word; the bytes are what counts.
    int64_t size = static_cast<int64_t>(got->Content.size());
    if (!fits(size, showing->second)) {
      logging::Printf(
          "Draft from a message: inline image of %d bytes shown %d times kept as a cid: link", size,
          showing->second);
      continue;
    }
    budget -= size * showing->second;
    uris.emplace(id, "data:image/" + *subtype + ";base64," + base::EncodeBase64(got->Content));
  }
  if (uris.empty()) return body.HTML;
  return replaceImageContentIDs(body.HTML,
                                [&](std::string_view reference) -> std::optional<std::string> {
                                  auto it = uris.find(normalizeContentID(reference));
                                  if (it == uris.end()) return std::nullopt;
                                  return it->second;
                                });
}

}  // namespace varlo::service
