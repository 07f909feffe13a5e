/*
 * Checks the order, paths and pruning of the body structure walk, then the fallbacks of file names
 * and address forms. Both tests build their structures by hand, with no parser involved.
 */
#include "internal/imap/types/fetch.h"

#include <gtest/gtest.h>

namespace varlo::imap {
namespace {

// Returns a pointer to a mutable part, so a test can fill in more fields before the part is used
// or stored as a const child.
std::shared_ptr<BodyStructureSinglePart> Part(const char* type, const char* subtype) {
  auto p = std::make_shared<BodyStructureSinglePart>();
  p->Type = type;
  p->Subtype = subtype;
  return p;
}

TEST(BodyStructure, WalkPaths) {
  auto alt = std::make_shared<BodyStructureMultiPart>();
  alt->Subtype = "ALTERNATIVE";
  alt->Children = {Part("TEXT", "PLAIN"), Part("text", "html")};
  BodyStructureMultiPart mixed;
  mixed.Subtype = "mixed";
  mixed.Children = {Part("text", "plain"), alt};
  std::vector<std::vector<int>> paths;
  std::vector<std::string> types;
  mixed.Walk([&](const std::vector<int>& path, const BodyStructure& part) {
    paths.push_back(path);
    types.push_back(part.MediaType());
    return true;
  });
  // The root has the empty path; alt is its second child, so its own children get {2, 1} and {2,
  // 2}.
  EXPECT_EQ(paths, (std::vector<std::vector<int>>{{}, {1}, {2}, {2, 1}, {2, 2}}));
  EXPECT_EQ(types, (std::vector<std::string>{"multipart/mixed", "text/plain",
                                             "multipart/alternative", "text/plain", "text/html"}));
  // False at the root skips everything below it, which leaves a single call.
  int calls = 0;
  mixed.Walk([&](const std::vector<int>&, const BodyStructure&) {
    ++calls;
    return false;
  });
  EXPECT_EQ(calls, 1);
  paths.clear();
  Part("text", "plain")->Walk([&](const std::vector<int>& path, const BodyStructure&) {
    paths.push_back(path);
    return false;
  });
  EXPECT_EQ(paths, (std::vector<std::vector<int>>{{1}}));
}

TEST(BodyStructure, FilenameAndAddress) {
  auto p = Part("application", "pdf");
  p->Params["name"] = "from-type.pdf";
  EXPECT_EQ(p->Filename(), "from-type.pdf");
  p->Extended = BodyStructureSinglePartExt{};
  // A "filename" that is present but empty must not hide the type's "name".
  p->Extended->Disposition = BodyStructureDisposition{"attachment", {{"filename", ""}}};
  EXPECT_EQ(p->Filename(), "from-type.pdf");
  p->Extended->Disposition->Params["filename"] = "from-disposition.pdf";
  EXPECT_EQ(p->Filename(), "from-disposition.pdf");
  EXPECT_EQ(p->Disposition()->Value, "attachment");

  // A mailbox without a host opens a group, so it forms no address; with both empty the entry
  // closes one.
  Address group{"", "team", ""};
  EXPECT_EQ(group.Addr(), "");
  EXPECT_TRUE(group.IsGroupStart());
  EXPECT_TRUE((Address{}).IsGroupEnd());
  EXPECT_EQ((Address{"Ann", "ann", "example.org"}).Addr(), "ann@example.org");
}

}  // namespace
}  // namespace varlo::imap
