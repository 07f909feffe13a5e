// FetchMessages: full messages, bodies held as attachments, and the raw
// fallback when the structured answer yields no body.
#include <nlohmann/json.hpp>

#include "internal/base/format.h"
#include "internal/logging/logging.h"
#include "internal/provider/gmail/adapter.h"
#include "internal/provider/gmail/errors.h"
#include "internal/provider/gmail/mapping.h"
#include "internal/provider/gmail/parallel.h"
#include "internal/provider/helpers.h"

namespace varlo::gmail {

// Returns the part's bytes with the base64url undone but still in the part's own charset; fetchOne
// converts text and HTML and keeps calendar content as it is. A failed request keeps its provider
// sentinel through wrapError.
base::Result<std::string> Adapter::fetchBodyAttachment(const base::Context& ctx,
                                                       std::string_view message_id,
                                                       std::string_view attachment_id) {
  auto answer = service_.Call(ctx, "GET",
                              "messages/" + httpx::PathEscape(message_id) + "/attachments/" +
                                  httpx::PathEscape(attachment_id));
  if (!answer) return wrapError("attachments get " + std::string(attachment_id), answer.error());
  auto data = gmailBase64Decode(StringField(*answer, "data"));
  if (!data) return base::Errorf("gmail: decode body attachment: %w", data.error());
  return std::move(*data);
}

namespace {

// Asks for the message a second time, as its original MIME source, and takes the bodies from that
// instead of Gmail's part tree.
base::Result<RawBodies> fetchRawFallbackBodies(const Service& service, const base::Context& ctx,
                                               const std::string& id) {
  auto answer = service.Call(ctx, "GET", "messages/" + httpx::PathEscape(id), {{"format", "raw"}});
  if (!answer) return wrapError("messages get raw " + id, answer.error());
  return parseRawMessageBodies(StringField(*answer, "raw"));
}

}  // namespace

// Only a failure of the first call fails the message. Later ones, for the calendar, HTML and text
// parts and the raw form, are logged and cost just that part. `gone` is written only when the
// first call fails, so the caller must initialise it.
base::Result<provider::Message> Adapter::fetchOne(const base::Context& ctx, const std::string& id,
                                                  bool* gone) {
  auto answer =
      service_.Call(ctx, "GET", "messages/" + httpx::PathEscape(id), {{"format", "full"}});
  if (!answer) {
    *gone = isNotFound(answer.error());
    return wrapError("messages get " + id, answer.error());
  }
  MappedMessage mm = mapMessage(ParseMessage(*answer));
  provider::Message& msg = mm.message;
  if (msg.Calendar && !mm.calendarAttachmentID.empty()) {
    auto content = fetchBodyAttachment(ctx, id, mm.calendarAttachmentID);
    if (!content) {
      logging::Error("fetch Gmail calendar part; dropping invite", content.error());
      msg.Calendar.reset();
    } else {
      msg.Calendar->Content = std::move(*content);
      // A method named in the calendar data wins over the one mapped from the part: PUBLISH in the
      // header and "METHOD:request" in the data give REQUEST.
      if (std::string method = provider::MethodFromICS(msg.Calendar->Content); !method.empty()) {
        msg.Calendar->Method = method;
      }
    }
  }
  if (!mm.htmlAttachmentID.empty()) {
    auto content = fetchBodyAttachment(ctx, id, mm.htmlAttachmentID);
    if (!content) {
      logging::Error("fetch Gmail HTML body; trying raw fallback", content.error());
    } else {
      msg.HTML = bodyToUTF8(*content, mm.htmlCharset);
    }
  }
  if (!mm.textAttachmentID.empty()) {
    auto content = fetchBodyAttachment(ctx, id, mm.textAttachmentID);
    if (!content) {
      logging::Error("fetch Gmail text body; trying raw fallback", content.error());
    } else {
      msg.Text = bodyToUTF8(*content, mm.textCharset);
    }
  }
  // Checked after the held bodies were tried, and only when both are empty: a message that has its
  // text but lost its HTML costs no further request.
  if (msg.HTML.empty() && msg.Text.empty()) {
    auto raw = fetchRawFallbackBodies(service_, ctx, id);
    if (!raw || (raw->html.empty() && raw->text.empty())) {
      logging::Print("gmail message fetch: no body recovered");
    } else {
      msg.HTML = std::move(raw->html);
      msg.Text = std::move(raw->text);
    }
  }
  // `msg` is a reference into `mm`, so without the move the whole message would be copied.
  return std::move(msg);
}

base::Result<std::vector<provider::Message>> Adapter::FetchMessages(
    const base::Context& ctx, const std::vector<std::string>& message_ids) {
  // Each id ends in one of three ways: a message, an empty outcome that is skipped, or an error
  // that fails the whole call. Only a 404 for the message itself counts as gone; one for an
  // attachment does not.
  return fetchParallel<provider::Message>(
      ctx, message_ids,
      [this](const base::Context& c, const std::string& id) -> FetchOutcome<provider::Message> {
        bool gone = false;
        auto msg = fetchOne(c, id, &gone);
        if (msg) return {std::move(*msg), std::nullopt};
        if (gone) {
          logging::Print("gmail message fetch: gone (404), skipping");
          return {};
        }
        return {std::nullopt, msg.error()};
      });
}

}  // namespace varlo::gmail
