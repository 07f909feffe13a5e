// Reads HTML files and writes our tree of each, as a document and as the
// content of a body element, in the html5lib dump format, for diff.mjs to
// compare with parse5's. Per file: "#document N\n", N bytes of dump, then
// "#fragment N\n" and N bytes (an "error: ..." line when parsing failed).
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/html/dom.h"
#include "internal/html/htmltest/dump.h"

namespace {

void Write(const char* label,
           const varlo::base::Result<std::unique_ptr<varlo::html::Document>>& doc) {
  std::string out =
      doc ? varlo::html::htmltest::DumpTree((*doc)->root()) : "error: " + doc.error().text() + "\n";
  std::printf("%s %zu\n", label, out.size());
  std::fwrite(out.data(), 1, out.size(), stdout);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    if (!f) {
      std::fprintf(stderr, "html_tree_dump: cannot read %s\n", argv[i]);
      return 2;
    }
    std::stringstream ss;
    ss << f.rdbuf();
    std::string in = ss.str();
    Write("#document", varlo::html::Parse(in));
    Write("#fragment", varlo::html::ParseFragment(in));
  }
  return 0;
}
