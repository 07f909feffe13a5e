/*
 * Checks the embedded front-end files through FindAsset and EmbeddedAssets. The first test starts
 * at the index page and follows the local paths it names back into the table. The second walks the
 * table for order, lookup and MIME type, then probes paths that have to miss.
 */
#include <gtest/gtest.h>

#include <string_view>

#include "internal/shell/assets.h"

namespace varlo::shell {
namespace {

TEST(Assets, IndexIsServedForRootAndNamesItsScriptAndStyleSheet) {
  const Asset* index = FindAsset("/");
  ASSERT_NE(index, nullptr);
  // Compares pointers, so both paths must lead to the same table entry, not to two equal ones.
  EXPECT_EQ(index, FindAsset("/index.html"));
  EXPECT_EQ(index->mime, "text/html; charset=utf-8");
  EXPECT_NE(index->data.find("<html lang=\"en\">"), std::string_view::npos);
  EXPECT_NE(index->data.find("<title>Varlo</title>"), std::string_view::npos);
  EXPECT_NE(index->data.find("<div id=\"root\"></div>"), std::string_view::npos);

  // Every file index.html loads is embedded, byte for byte what Vite wrote
  // (the script's and style sheet's names carry their content hash).
  int referenced = 0;
  for (std::string_view attr : {"src=\"", "href=\""}) {
    // The search resumes one character past the last hit; resuming at the hit itself would loop
    // forever.
    for (size_t at = index->data.find(attr); at != std::string_view::npos;
         at = index->data.find(attr, at + 1)) {
      size_t start = at + attr.size();
      std::string_view path = index->data.substr(start, index->data.find('"', start) - start);
      if (!path.starts_with('/')) continue;  // data: and the like
      const Asset* asset = FindAsset(path);
      ASSERT_NE(asset, nullptr) << path;
      EXPECT_FALSE(asset->data.empty()) << path;
      ++referenced;
    }
  }
  // One script and one style sheet. Another local src or href in the page, such as an icon, would
  // raise this count too.
  EXPECT_EQ(referenced, 2);
}

TEST(Assets, TypesFollowTheExtensionAndUnknownPathsAreAbsent) {
  std::string_view previous;
  for (const Asset& asset : EmbeddedAssets()) {
    // The strict comparison also rules out duplicate paths, and an empty first path, since
    // `previous` starts empty.
    EXPECT_LT(previous, asset.path) << "assets must stay sorted for the lookup";
    previous = asset.path;
    EXPECT_EQ(FindAsset(asset.path), &asset);
    if (asset.path.ends_with(".js")) {
      EXPECT_EQ(asset.mime, "text/javascript; charset=utf-8");
    } else if (asset.path.ends_with(".css")) {
      EXPECT_EQ(asset.mime, "text/css; charset=utf-8");
    } else if (asset.path.ends_with(".woff2")) {
      EXPECT_EQ(asset.mime, "font/woff2");
    }
  }
  // The five subsets of the variable font.
  int fonts = 0;
  for (const Asset& asset : EmbeddedAssets()) fonts += asset.path.ends_with(".woff2");
  EXPECT_EQ(fonts, 5);

  // Lookup is exact: a trailing slash, a missing leading slash, a directory or another letter case
  // finds nothing.
  for (std::string_view path :
       {"", "/missing.js", "/index.html/", "/assets", "index.html", "/INDEX.HTML"}) {
    EXPECT_EQ(FindAsset(path), nullptr) << path;
  }
}

}  // namespace
}  // namespace varlo::shell
