// Fuzzes parsing, selector matching and serialisation. The first line of
// the input is taken as a selector, the rest as the document.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/html/dom.h"
#include "internal/html/selector.h"
#include "internal/html/serialize.h"
#include "internal/html/treebuilder.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view selector;
  size_t nl = in.find('\n');
  if (nl != std::string_view::npos && nl < 200) {
    selector = in.substr(0, nl);
    in.remove_prefix(nl + 1);
  }
  auto doc = varlo::html::Parse(in);
  if (!doc) return 0;
  varlo::html::Node* root = (*doc)->root();
  auto sel = varlo::html::Selector::Compile(selector);
  if (sel) {
    // The two matchers must agree on every element, both ways.
    std::vector<varlo::html::Node*> hits = varlo::html::QueryAll(root, *sel);
    size_t next = 0;
    for (varlo::html::Node* n = varlo::html::NextInTree(root, root); n != nullptr;
         n = varlo::html::NextInTree(n, root)) {
      bool hit = next < hits.size() && hits[next] == n;
      if (hit) ++next;
      if (n->IsElement() && sel->Matches(n) != hit) std::abort();
    }
    if (next != hits.size()) std::abort();
    for (varlo::html::Node* n : hits) n->SetAttribute("style", "x");
  }
  std::string out = varlo::html::Serialize(root);
  // The serialised tree parses again.
  auto again = varlo::html::Parse(out);
  if (again) (void)varlo::html::Serialize((*again)->root());
  auto frag = varlo::html::ParseFragment(in);
  if (frag) (void)varlo::html::Serialize((*frag)->root());
  // Fragments in the contexts whose rules differ most.
  static constexpr struct {
    std::string_view name;
    varlo::html::Namespace ns;
  } kContexts[] = {
      {"td", varlo::html::Namespace::kHtml},       {"select", varlo::html::Namespace::kHtml},
      {"template", varlo::html::Namespace::kHtml}, {"textarea", varlo::html::Namespace::kHtml},
      {"html", varlo::html::Namespace::kHtml},     {"foreignObject", varlo::html::Namespace::kSvg},
      {"mi", varlo::html::Namespace::kMathMl},     {"colgroup", varlo::html::Namespace::kHtml},
  };
  const auto& c = kContexts[size % std::size(kContexts)];
  auto in_context = varlo::html::BuildFragmentTree(in, c.name, c.ns);
  if (in_context) (void)varlo::html::Serialize((*in_context)->root());
  return 0;
}
