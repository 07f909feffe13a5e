// parseMessage over mail shaped like an inbox's: short plain replies, HTML
// newsletters in multipart/alternative with quoted-printable and legacy
// character sets, messages with inline images by Content-Id, and messages
// with a large base64 attachment. Reports bytes per second per kind and for
// the mix, and the time of fetching one attachment again by its number.
#include <benchmark/benchmark.h>

#include <random>
#include <string>
#include <vector>

#include "internal/provider/imap/parse.h"

namespace {

// Random characters stand for encoded data: the length is always a multiple of four, so no padding
// is needed and any draw decodes. For 20,000 bytes that is 20,002 / 3 = 6,667 groups, or 26,668
// characters.
std::string Base64Lines(size_t bytes, std::mt19937& rng) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t chars = (bytes + 2) / 3 * 4;
  for (size_t i = 0; i < chars; ++i) {
    out += kAlphabet[rng() % 64];
    // A break after index 75, 151 and so on keeps lines at 76 characters, the most MIME allows for
    // base64.
    if (i % 76 == 75) out += "\r\n";
  }
  return out + "\r\n";
}

// Ends after the Content-Type line without the blank line that closes a header block. Callers
// either add further header fields first, as Reply does, or start with an empty line, as the
// multipart kinds do.
std::string Header(int n, std::string_view type) {
  return "Return-Path: <list@example.com>\r\n"
         "Received: from mx.example.com (mx.example.com [192.0.2.1]) by mail.example.net\r\n"
         " with ESMTPS id abc" +
         std::to_string(n) +
         "; Tue, 5 Mar 2024 10:07:00 +0100\r\n"
         "DKIM-Signature: v=1; a=rsa-sha256; d=example.com; s=s1; h=from:to:subject:date;\r\n"
         " bh=47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU=; b=dGhpcyBpcyBub3QgYSByZWFsIHNp\r\n"
         "From: =?utf-8?q?Ren=C3=A9e_N=C3=BA=C3=B1ez?= <renee@example.com>\r\n"
         "To: Team <team@example.org>, \"Doe, Jane\" <jane@example.org>\r\n"
         "Cc: =?iso-8859-1?q?J=F6rg?= <joerg@example.de>\r\n"
         "Subject: =?utf-8?B?UmU6IFF1YXJ0ZXJseSByZXBvcnQg4oCUIGRyYWZ0?=\r\n"
         "Date: Tue, 5 Mar 2024 10:07:00 +0100\r\n"
         "Message-ID: <" +
         std::to_string(n) +
         ".abc@example.com>\r\n"
         "In-Reply-To: <root.abc@example.com>\r\n"
         "References: <root.abc@example.com> <p1.abc@example.com>\r\n"
         "MIME-Version: 1.0\r\n"
         "Content-Type: " +
         std::string(type) + "\r\n";
}

std::string Reply(int n) {
  std::string body;
  for (int i = 0; i < 40; ++i)
    body += "> Quoted line " + std::to_string(i) + " of the earlier message.\r\n";
  return Header(n, "text/plain; charset=utf-8") +
         "Content-Transfer-Encoding: 8bit\r\n\r\n"
         "Thanks, looks good to me.\r\n\r\n" +
         body;
}

std::string Newsletter(int n) {
  // Both parts are written already quoted-printable: =E9 is one byte of a single-byte character
  // set and =3D an escaped equals sign. The parser therefore has to undo the transfer encoding and
  // then convert the character set.
  std::string text,
      html = "<html><head><style>td{font-family:Arial}.x{color:#333}</style></head><body>";
  for (int i = 0; i < 300; ++i) {
    text += "Item " + std::to_string(i) +
            ": caf=E9 cr=E8me br=FBl=E9e, see https://example.com/i/" + std::to_string(i) + "\r\n";
    // The equals sign before the line end is a soft break, so the 300 rows decode into one long
    // line.
    html += "<table width=3D\"600\"><tr><td class=3D\"x\">Item " + std::to_string(i) +
            " caf=E9 <a href=3D\"https://example.com/i/" + std::to_string(i) +
            "\">more</a></td></tr></table>=\r\n";
  }
  html += "</body></html>\r\n";
  // The boundary must be quoted because it contains an equals sign. The pair =_ cannot occur in
  // valid quoted-printable text, so no body line can be taken for a delimiter.
  return Header(n, "multipart/alternative; boundary=\"=_alt\"") +
         "\r\n--=_alt\r\n"
         "Content-Type: text/plain; charset=iso-8859-1\r\nContent-Transfer-Encoding: "
         "quoted-printable\r\n\r\n" +
         text +
         "--=_alt\r\nContent-Type: text/html; charset=windows-1252\r\n"
         "Content-Transfer-Encoding: quoted-printable\r\n\r\n" +
         html + "--=_alt--\r\n";
}

std::string Related(int n, std::mt19937& rng) {
  std::string out =
      Header(n, "multipart/related; boundary=rel") +
      "\r\n--rel\r\n"
      "Content-Type: text/html; charset=utf-8\r\n\r\n<p>Logo <img src=\"cid:logo@x\"> and "
      "<img src=\"cid:sig@x\"></p>\r\n";
  // The ids match the cid: links in the HTML above. The header wraps them in angle brackets and
  // the links do not, so a parser has to strip the brackets to pair them.
  for (const char* id : {"logo@x", "sig@x"}) {
    out += "--rel\r\nContent-Type: image/png\r\nContent-Disposition: inline\r\nContent-ID: <" +
           std::string(id) + ">\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
           Base64Lines(20000, rng);
  }
  return out + "--rel--\r\n";
}

std::string WithAttachment(int n, std::mt19937& rng) {
  return Header(n, "multipart/mixed; boundary=mix") +
         "\r\n--mix\r\n"
         "Content-Type: text/plain; charset=utf-8\r\n\r\nThe report is attached.\r\n--mix\r\n"
         "Content-Type: application/pdf; name=\"report.pdf\"\r\n"
         "Content-Disposition: attachment; filename=\"report.pdf\"\r\n"
         "Content-Transfer-Encoding: base64\r\n\r\n" +
         Base64Lines(1 << 20, rng) + "--mix--\r\n";
}

// kind is an unchecked index: 0 plain replies, 1 newsletters, 2 inline images, 3 attachments. The
// reference stays good until the program exits.
const std::vector<std::string>& Corpus(int kind) {
  // The first call builds all four kinds, whichever is asked for. One generator with a fixed seed
  // feeds both random kinds in turn, so adding a draw for one changes the bytes of the other.
  static const auto corpora = [] {
    std::mt19937 rng(7);
    std::vector<std::vector<std::string>> c(4);
    for (int i = 0; i < 20; ++i) {
      c[0].push_back(Reply(i));
      c[1].push_back(Newsletter(i));
      c[2].push_back(Related(i, rng));
      c[3].push_back(WithAttachment(i, rng));
    }
    return c;
  }();
  return corpora[kind];
}

void BM_ParseMessage(benchmark::State& state) {
  // Fetched ahead of the loop so that building the corpus is not timed.
  const std::vector<std::string>& corpus = Corpus(static_cast<int>(state.range(0)));
  int64_t bytes = 0;
  for (auto _ : state) {
    for (const std::string& raw : corpus) {
      auto m = varlo::imapprovider::parseMessage(raw, "1/INBOX/1");
      if (!m) state.SkipWithError(m.error().text().c_str());
      benchmark::DoNotOptimize(m);
      // Counted per message, since sizes differ within a kind; one iteration parses all 20
      // messages.
      bytes += static_cast<int64_t>(raw.size());
    }
  }
  state.SetBytesProcessed(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(corpus.size()));
}
BENCHMARK(BM_ParseMessage)->ArgName("kind")->DenseRange(0, 3)->Unit(benchmark::kMicrosecond);

void BM_AttachmentPartByIndex(benchmark::State& state) {
  // WithAttachment puts the PDF second, after the short text. The rate below counts the whole raw
  // message, about 1.4 MB, not just the part that is returned.
  const std::string& raw = Corpus(3).front();
  for (auto _ : state) {
    auto a = varlo::imapprovider::attachmentPartByIndex(raw, "2");
    if (!a) state.SkipWithError(a.error().text().c_str());
    benchmark::DoNotOptimize(a);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(raw.size()));
}
BENCHMARK(BM_AttachmentPartByIndex)->Unit(benchmark::kMicrosecond);

}  // namespace
