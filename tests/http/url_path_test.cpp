/*
 * Checks the steps between a request target and a clean path: parseTarget splits off the query and
 * decodes percent escapes, cleanPath resolves dots and repeated slashes, and escapePath encodes a
 * path for a Location. Each is tested alone, on literal inputs.
 */
#include "http/url_path.h"

#include <gtest/gtest.h>

namespace varnel {
namespace {

TEST(CleanPath, ResolvesSegmentsAndKeepsTheTrailingSlash) {
  // Below the root, a trailing slash survives just where the input ends in one: "/a/b/.." gives
  // "/a", but "/a/b/../" gives "/a/".
  const std::pair<const char*, const char*> cases[] = {
      {"/traefik", "/traefik"},   {"", "/"},
      {"/", "/"},                 {"//traefik", "/traefik"},
      {"/api//refresh", "/api/refresh"},
      {"/./traefik", "/traefik"}, {"/api/../traefik", "/traefik"},
      {"/../traefik", "/traefik"}, {"/traefik/", "/traefik/"},
      {"/traefik/.", "/traefik"},
      {"/a/b/..", "/a"},          {"/a/b/../", "/a/"},
      {"/..", "/"},               {"traefik", "/traefik"},
      {"/a/./b/./", "/a/b/"},     {"/...", "/..."},
  };
  for (const auto& [path, clean] : cases) EXPECT_EQ(cleanPath(path), clean) << path;
}

TEST(ParseTarget, SplitsQueryAndDecodesPath) {
  auto t = parseTarget("/api/enable?key=a%20b&x");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/api/enable");
  EXPECT_EQ(t->rawQuery, "key=a%20b&x");

  // %74 is the letter t; the query above keeps its %20, since rawQuery is not decoded.
  t = parseTarget("/%74raefik");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/traefik");

  t = parseTarget("http://example.com/traefik?x=1");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->path, "/traefik");
  EXPECT_EQ(t->rawQuery, "x=1");

  EXPECT_FALSE(parseTarget("*"));
  EXPECT_FALSE(parseTarget("traefik"));
  EXPECT_FALSE(parseTarget("/bad%zz"));
  EXPECT_FALSE(parseTarget("/bad%2"));
}

TEST(EscapePath, EscapesWhatALocationCannotHoldRaw) {
  // The é is two UTF-8 bytes, C3 A9, and each is escaped alone.
  EXPECT_EQ(escapePath("/a b/c?d/é"), "/a%20b/c%3Fd/%C3%A9");
  EXPECT_EQ(escapePath("/a-_.~$&+,/:;=@"), "/a-_.~$&+,/:;=@");
}

}  // namespace
}  // namespace varnel
