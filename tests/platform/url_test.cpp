#include "platform/foundation/url.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

namespace platform {
namespace {

using Cases = std::vector<std::pair<const char*, const char*>>;

void expectResolved(const Cases& cases) {
  const URL base("http://a/b/c/d;p?q");
  ASSERT_TRUE(base.isValid());
  for (const auto& [relative, expected] : cases) {
    const URL resolved(relative, base);
    EXPECT_TRUE(resolved.isValid()) << relative;
    EXPECT_EQ(resolved.absoluteString(), expected) << relative;
  }
}

TEST(URLTest, ResolvesTheNormalExamplesOfTheStandard) {
  expectResolved({{"g:h", "g:h"},
                  {"g", "http://a/b/c/g"},
                  {"./g", "http://a/b/c/g"},
                  {"g/", "http://a/b/c/g/"},
                  {"/g", "http://a/g"},
                  {"//g", "http://g"},
                  {"?y", "http://a/b/c/d;p?y"},
                  {"g?y", "http://a/b/c/g?y"},
                  {"#s", "http://a/b/c/d;p?q#s"},
                  {"g#s", "http://a/b/c/g#s"},
                  {"g?y#s", "http://a/b/c/g?y#s"},
                  {";x", "http://a/b/c/;x"},
                  {"g;x", "http://a/b/c/g;x"},
                  {"g;x?y#s", "http://a/b/c/g;x?y#s"},
                  {"", "http://a/b/c/d;p?q"},
                  {".", "http://a/b/c/"},
                  {"./", "http://a/b/c/"},
                  {"..", "http://a/b/"},
                  {"../", "http://a/b/"},
                  {"../g", "http://a/b/g"},
                  {"../..", "http://a/"},
                  {"../../", "http://a/"},
                  {"../../g", "http://a/g"}});
}

TEST(URLTest, ResolvesTheAbnormalExamplesOfTheStandard) {
  expectResolved({{"../../../g", "http://a/g"},
                  {"../../../../g", "http://a/g"},
                  {"/./g", "http://a/g"},
                  {"/../g", "http://a/g"},
                  {"g.", "http://a/b/c/g."},
                  {".g", "http://a/b/c/.g"},
                  {"g..", "http://a/b/c/g.."},
                  {"..g", "http://a/b/c/..g"},
                  {"./../g", "http://a/b/g"},
                  {"./g/.", "http://a/b/c/g/"},
                  {"g/./h", "http://a/b/c/g/h"},
                  {"g/../h", "http://a/b/c/h"},
                  {"g;x=1/./y", "http://a/b/c/g;x=1/y"},
                  {"g;x=1/../y", "http://a/b/c/y"},
                  {"g?y/./x", "http://a/b/c/g?y/./x"},
                  {"g?y/../x", "http://a/b/c/g?y/../x"},
                  {"g#s/./x", "http://a/b/c/g#s/./x"},
                  {"g#s/../x", "http://a/b/c/g#s/../x"},
                  {"http:g", "http:g"}});
}

TEST(URLTest, ResolutionEdgeCases) {
  EXPECT_EQ(URL("x", URL("http://h")).absoluteString(), "http://h/x");  // empty base path
  EXPECT_EQ(URL("x/y", URL()).absoluteString(), "x/y");                 // invalid base
  EXPECT_EQ(URL("/ping/", URL("https://api.example.test:8443/v1/")).absoluteString(),
            "https://api.example.test:8443/ping/");
  EXPECT_EQ(URL("ping", URL("https://h/v1/")).absoluteString(), "https://h/v1/ping");
  EXPECT_FALSE(URL("a b", URL("http://h/")).isValid());
  EXPECT_EQ(URL("#f", URL("http://h/p#old")).absoluteString(), "http://h/p#f");
}

TEST(URLTest, RemoveDotSegments) {
  EXPECT_EQ(removeDotSegments("/a/b/c/./../../g"), "/a/g");
  EXPECT_EQ(removeDotSegments("mid/content=5/../6"), "mid/6");
  EXPECT_EQ(removeDotSegments("/.."), "/");
  EXPECT_EQ(removeDotSegments(".."), "");
  EXPECT_EQ(removeDotSegments("/a/b/.."), "/a/");
  EXPECT_EQ(removeDotSegments(""), "");
}

TEST(URLTest, ParsesComponents) {
  URL u("HTTPS://user:p%40ss@Example.test:8443/a%20b/c.tar.gz?x=1&y=2#frag");
  ASSERT_TRUE(u.isValid());
  EXPECT_TRUE(u.isAbsolute());
  EXPECT_FALSE(u.isFileURL());
  EXPECT_EQ(u.scheme(), "https");
  EXPECT_EQ(u.user(), "user");
  EXPECT_EQ(u.password(), "p@ss");
  EXPECT_EQ(u.host(), "Example.test");
  EXPECT_EQ(u.port(), 8443);
  EXPECT_EQ(u.path(), "/a%20b/c.tar.gz");
  EXPECT_EQ(u.decodedPath(), "/a b/c.tar.gz");
  EXPECT_EQ(u.query(), "x=1&y=2");
  EXPECT_EQ(u.fragment(), "frag");
  EXPECT_EQ(u.pathAndQuery(), "/a%20b/c.tar.gz?x=1&y=2");
  EXPECT_EQ(u.lastPathComponent(), "c.tar.gz");
  EXPECT_EQ(u.pathExtension(), "gz");
  EXPECT_EQ(u.description(), u.absoluteString());

  URL v6("http://[::1]:8080");
  ASSERT_TRUE(v6.isValid());
  EXPECT_EQ(v6.host(), "::1");
  EXPECT_EQ(v6.port(), 8080);
  EXPECT_EQ(v6.path(), "");
  EXPECT_EQ(v6.pathAndQuery(), "/");

  URL bare("http://127.0.0.1");
  EXPECT_FALSE(bare.port().has_value());
  EXPECT_FALSE(bare.query().has_value());
  EXPECT_EQ(URL("http://h/?").query(), "");
  EXPECT_EQ(URL("http://h:/").port(), std::nullopt);

  URL relative("a/b?c");
  EXPECT_TRUE(relative.isValid());
  EXPECT_FALSE(relative.isAbsolute());
  EXPECT_EQ(relative.path(), "a/b");
  EXPECT_TRUE(URL("").isValid());
  EXPECT_EQ(URL("mailto:someone@example.test").path(), "someone@example.test");
}

TEST(URLTest, RejectsMalformedText) {
  for (const char* text :
       {"http://h/a b", "http://h/%zz", "http://h/%4", "1http://h/", "http://[::1/",
        "http://h:80a/", "http://h:65536/", "http://h/\x7f", "http://h/<x>", "a:b c", ":nothing",
        "http://h/caf\xc3\xa9", "http://h/{}", "http://h\\x/"}) {
    EXPECT_FALSE(URL(text).isValid()) << text;
  }
  EXPECT_FALSE(URL().isValid());
}

TEST(URLTest, FileURLs) {
  URL f = URL::fileURLWithPath("/tmp/My Logs/a#1.log");
  ASSERT_TRUE(f.isValid());
  EXPECT_TRUE(f.isFileURL());
  EXPECT_EQ(f.absoluteString(), "file:///tmp/My%20Logs/a%231.log");
  EXPECT_EQ(f.decodedPath(), "/tmp/My Logs/a#1.log");
  EXPECT_EQ(f.lastPathComponent(), "a#1.log");
  EXPECT_EQ(f.pathExtension(), "log");
  EXPECT_EQ(URL::fileURLWithPath("/var/lib", true).absoluteString(), "file:///var/lib/");
  EXPECT_EQ(URL::fileURLWithPath("/", true).absoluteString(), "file:///");

  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  EXPECT_EQ(URL::fileURLWithPath("rel.txt").decodedPath(), std::string(cwd) + "/rel.txt");
}

TEST(URLTest, PathHelpersOnURLs) {
  URL u("https://h/v1/items?q=1");
  EXPECT_EQ(u.appendingPathComponent("a b").absoluteString(), "https://h/v1/items/a%20b?q=1");
  EXPECT_EQ(URL("https://h/v1/").appendingPathComponent("x").absoluteString(), "https://h/v1/x");
  EXPECT_EQ(URL("https://h").appendingPathComponent("x").absoluteString(), "https://h/x");
  EXPECT_EQ(URL("https://h/a/b").deletingLastPathComponent().absoluteString(), "https://h/a/");
  EXPECT_EQ(URL("https://h/a/b/").deletingLastPathComponent().absoluteString(), "https://h/a/");
  EXPECT_EQ(URL("https://h/").deletingLastPathComponent().absoluteString(), "https://h/");
  EXPECT_EQ(URL("https://h/").lastPathComponent(), "/");
  EXPECT_FALSE(URL().appendingPathComponent("x").isValid());
}

TEST(URLTest, PercentEscaping) {
  EXPECT_EQ(percentEscape("a b/c?d=e&f~_-."), "a%20b%2Fc%3Fd%3De%26f~_-.");
  EXPECT_EQ(percentEscape("a b/c", "/"), "a%20b/c");
  EXPECT_EQ(percentEscape("100%", "%"), "100%25");  // '%' itself is always escaped
  EXPECT_EQ(percentEscape("\xc3\xa9"), "%C3%A9");
  EXPECT_EQ(percentUnescape("a%20b%2fc%C3%A9+"), "a b/c\xc3\xa9+");
  EXPECT_EQ(percentUnescape(""), "");
  EXPECT_EQ(percentUnescape("%"), std::nullopt);
  EXPECT_EQ(percentUnescape("%4"), std::nullopt);
  EXPECT_EQ(percentUnescape("%g0"), std::nullopt);
  EXPECT_EQ(percentUnescape("%00"), std::string(1, '\0'));
}

TEST(URLTest, StringPathHelpers) {
  EXPECT_EQ(lastPathComponent("/tmp/scratch.tiff"), "scratch.tiff");
  EXPECT_EQ(lastPathComponent("/tmp/"), "tmp");
  EXPECT_EQ(lastPathComponent("scratch///"), "scratch");
  EXPECT_EQ(lastPathComponent("/"), "/");
  EXPECT_EQ(lastPathComponent(""), "");

  EXPECT_EQ(pathExtension("/tmp/scratch.tiff"), "tiff");
  EXPECT_EQ(pathExtension(".scratch.tiff"), "tiff");
  EXPECT_EQ(pathExtension("/scratch..tiff"), "tiff");
  EXPECT_EQ(pathExtension("/scratch.."), "");
  EXPECT_EQ(pathExtension("/tmp/"), "");
  EXPECT_EQ(pathExtension(".profile"), "");
  EXPECT_EQ(pathExtension("/a.b/c"), "");

  EXPECT_EQ(deletingPathExtension("/tmp/scratch.tiff"), "/tmp/scratch");
  EXPECT_EQ(deletingPathExtension("scratch.bundle/"), "scratch");
  EXPECT_EQ(deletingPathExtension("scratch..tiff"), "scratch.");
  EXPECT_EQ(deletingPathExtension(".tiff"), ".tiff");
  EXPECT_EQ(deletingPathExtension("/a.b/c"), "/a.b/c");
  EXPECT_EQ(deletingPathExtension("/"), "/");

  EXPECT_EQ(appendingPathComponent("/tmp", "scratch.tiff"), "/tmp/scratch.tiff");
  EXPECT_EQ(appendingPathComponent("/tmp/", "scratch.tiff"), "/tmp/scratch.tiff");
  EXPECT_EQ(appendingPathComponent("/", "scratch.tiff"), "/scratch.tiff");
  EXPECT_EQ(appendingPathComponent("", "scratch.tiff"), "scratch.tiff");
  EXPECT_EQ(appendingPathComponent("/tmp", "/a//b/"), "/tmp/a/b");
  EXPECT_EQ(appendingPathComponent("/tmp", ""), "/tmp");
}

TEST(URLTest, StandardizePath) {
  const char* home = std::getenv("HOME");
  const std::string saved = home ? home : "";
  setenv("HOME", "/home/tester", 1);
  EXPECT_EQ(standardizePath("~"), "/home/tester");
  EXPECT_EQ(standardizePath("~/Library/../Logs/./x/"), "/home/tester/Logs/x");
  EXPECT_EQ(standardizePath("/a/../../b//c/."), "/b/c");
  EXPECT_EQ(standardizePath("a/./b/../../../c"), "../c");
  EXPECT_EQ(standardizePath("/"), "/");
  EXPECT_EQ(standardizePath("./"), ".");
  EXPECT_EQ(standardizePath("~root/x"), "/root/x");
  if (home) {
    setenv("HOME", saved.c_str(), 1);
  } else {
    unsetenv("HOME");
  }
}

}  // namespace
}  // namespace platform
