// The material seeded mail is made of: people, companies, sentences in
// several languages and the charsets their mail travels in, newsletter and
// hostile bodies, small real files (PDF, PNG) and calendar invitations.
//
// Three words are reserved for one kind of mail each, so a search for them
// finds exactly that kind: kInvitationWord only in invitations, kNewsletterWord
// only in newsletters and kHostileWord only in hostile mail. Nothing else in
// the corpus (names and addresses included) contains them.
//
// Thread-safety: pure functions over constant tables.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "tests/seed/rng.h"

namespace varlo::seed {

inline constexpr std::string_view kInvitationWord = "agenda";
inline constexpr std::string_view kNewsletterWord = "unsubscribe";
inline constexpr std::string_view kHostileWord = "canary";

struct Person {
  std::string Name;
  std::string Email;
};

// A correspondent at one of the corpus's organisations.
Person RandomPerson(Rng& rng);

// A work subject ("Budget review for Q3") and a few sentences of prose.
std::string WorkSubject(Rng& rng);
std::string Paragraph(Rng& rng, int sentences);
std::string Greeting(Rng& rng, std::string_view first_name);
std::string Closing(Rng& rng, std::string_view name);

// A subject and body written in one language, with the charset a mail
// program of that language commonly sends it in. Text is UTF-8 here; the
// message writer converts it.
struct LocalizedMail {
  std::string Language;
  std::string Charset;  // as named in Content-Type
  std::string Subject;
  std::string Body;
  std::string SenderName;
};
LocalizedMail RandomLocalizedMail(Rng& rng);

// A marketing newsletter: sender, subject, and HTML with a style sheet,
// nested layout tables, remote images and tracking links.
struct Newsletter {
  Person From;
  std::string Subject;
  std::string HTML;
  std::string Text;
};
Newsletter MakeNewsletter(Rng& rng, int issue);

// A notification (receipt, shipping note, alert) in plain text.
struct Notification {
  Person From;
  std::string Subject;
  std::string Text;
  bool WithInvoice = false;  // carries a PDF
};
Notification MakeNotification(Rng& rng, int number);

// Mail written to attack the reader: scripts, event handlers, javascript:
// links, style sheets that try to leave their frame. Each body names
// kHostileWord.
struct HostileMail {
  std::string Subject;
  std::string HTML;
};
const std::vector<HostileMail>& HostileMails();

// A one-page PDF whose page shows `lines`.
std::string MakePDF(const std::vector<std::string>& lines);
// A real PNG picture (8-bit RGB, a checked pattern whose colours follow
// `seed`).
std::string MakePNG(int width, int height, uint32_t seed);

// An iCalendar REQUEST for one event (CRLF lines, folded at 75 octets).
struct Invitation {
  std::string UID;
  std::string Summary;
  std::string Location;
  std::string Description;
  std::string Start;  // UTC "20261220T100000Z"
  std::string End;
  std::string Stamp;
  std::string RRule;  // "" for a single event
  Person Organizer;
  std::vector<Person> Attendees;
};
std::string InvitationICS(const Invitation& inv);

}  // namespace varlo::seed
