// Feeds arbitrary server output through the decoder the way the reader task
// reads responses: tag or "*", then elements chosen by what comes next, until
// the input fails or ends. Any crash, hang or sanitizer report is a bug.
#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/imap/internal/imapwire/decode_error.h"
#include "internal/imap/internal/imapwire/decoder.h"

namespace {

using varlo::base::Ok;
using varlo::base::Status;
using varlo::imapwire::Decoder;

// ReadValue and ReadItem call each other, one level of recursion for each nested list.
bool ReadValue(Decoder& dec, int depth);

// Adapts ReadValue to the Status callback that List takes. Passing depth + 1 is what makes the
// depth limit in ReadValue count nesting.
Status ReadItem(Decoder& dec, int depth) {
  if (!ReadValue(dec, depth + 1)) return dec.Failure();
  return Ok();
}

// One value of any shape the responses use.
bool ReadValue(Decoder& dec, int depth) {
  std::string s;
  uint32_t n = 0;
  // A digit run over 32 bits is consumed although Number returns false, so the later probes then
  // look at the byte behind it.
  if (dec.Number(&n)) return true;
  if (dec.Quoted(&s)) return true;
  std::unique_ptr<varlo::imapwire::LiteralReader> lit;
  bool non_sync = false;
  if (dec.LiteralReader(&lit, &non_sync)) {
    char buf[64];
    // The literal is drained because the decoder refuses other elements while one is open.
    while (true) {
      auto r = lit->Read(buf);
      if (!r || *r == 0) break;
    }
    return true;
  }
  // From depth 50 on DiscardValue takes over, which bounds the recursion of these two functions
  // whatever the input nests.
  if (depth < 50) {
    auto is_list = dec.List([&] { return ReadItem(dec, depth); });
    // No result means the list failed inside; a false result means there is no list here and the
    // next shape may be tried.
    if (!is_list) return false;
    if (*is_list) return true;
  } else if (dec.DiscardValue()) {
    return true;
  }
  if (dec.Special('$')) return true;
  if (dec.Special('\\')) return dec.ExpectAtom(&s);
  if (dec.Atom(&s)) {
    if (s.find(':') != std::string::npos || s.find(',') != std::string::npos) {
      // Not consumed again: ParseSet on the text it already holds.
      (void)varlo::imapnum::ParseSet(s);
    }
    return true;
  }
  return dec.Expect(false, "value");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Chunks of 7 bytes into a 64-byte buffer make refills fall inside tokens.
  varlo::imapwire::StringSource src(std::string(reinterpret_cast<const char*>(data), size), 7);
  varlo::imapwire::BufReader br(&src, 64);
  Decoder dec(&br, varlo::imapwire::ConnSide::kClient);
  dec.MaxSize = 1 << 20;
  for (int responses = 0; responses < 1000 && !dec.IsEOF(); ++responses) {
    std::string tag;
    bool ok = true;
    if (dec.Special('+')) {
      dec.SP();
      dec.Text(&tag);
    } else if (dec.Special('*') || dec.Atom(&tag)) {
      if (dec.ExpectSP()) {
        std::string type;
        uint32_t num = 0;
        // The number is optional, as in "* 3 EXISTS", but once read it must be followed by a
        // separator.
        if (dec.Number(&num) && !dec.ExpectSP()) ok = false;
        if (ok && dec.ExpectAtom(&type)) {
          if (type == "LIST" || type == "LSUB") {
            std::string name;
            ok = dec.ExpectSP() && dec.ExpectList([&] { return ReadItem(dec, 0); }).has_value() &&
                 dec.ExpectSP() && dec.ExpectNString(&name) && dec.ExpectSP() &&
                 dec.ExpectMailbox(&name);
          } else if (type == "SEARCH" || type == "ESEARCH") {
            std::variant<varlo::imap::SeqSet, varlo::imap::UIDSet> set;
            while (ok && dec.SP()) ok = dec.ExpectNumSet(varlo::imapwire::NumKind::kUID, &set);
          } else {
            while (ok && dec.SP()) ok = ReadValue(dec, 0);
          }
        } else {
          ok = false;
        }
      } else {
        ok = false;
      }
    } else {
      ok = false;
    }
    if (ok) ok = dec.ExpectCRLF();
    if (!ok) {
      // Classification runs for its own code paths and its result is dropped. The loop then stops,
      // because the decoder keeps its first error and would refuse every later element.
      auto err = varlo::imapwire::ClassifyResponseError(dec, dec.Failure());
      (void)err;
      break;
    }
  }
  return 0;
}
