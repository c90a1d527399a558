#include "support/yaml_doc.hpp"

#include <gtest/gtest.h>

#include "yaml_compare.hpp"

namespace velmar::yaml_doc {
namespace {

// Each row: one value as the user wrote it, and how it is written back. Plain text stays
// plain where that reads back the same; everything else is double-quoted, with every
// character outside YAML's printable set, and NEL, NBSP, LS and PS, escaped.
TEST(yaml_doc, scalars_are_written_so_they_read_back_the_same) {
  struct Case {
    const char* in;
    const char* out;
  };
  const Case cases[] = {
      {"plain words", "plain words"},
      {"1.0", "1.0"},
      {"'1.0'", "\"1.0\""},
      {"yes", "yes"},
      {"-1", "-1"},
      {"a:b", "a:b"},
      {"\"a\\Nb\"", "\"a\\x85b\""},
      {"\"\\_x\\_\"", "\"\\xa0x\\xa0\""},
      {"a\xC2\xA0"
       "b",
       "\"a\\xa0b\""},
      {"\"a\\x7Fb\"", "\"a\\x7fb\""},
      {"a\x7F"
       "b",
       "\"a\\x7fb\""},
      {"\"\\L\\P\\uFEFF\\uFFFE\"", "\"\\u2028\\u2029\\ufeff\\ufffe\""},
      {"\"\\0\\t\\e\\x01\\x9f\"", "\"\\0\\t\\e\\x01\\x9f\""},
      {"'- x'", "\"- x\""},
      {"'---'", "\"---\""},
      {"'a #b'", "\"a #b\""},
      {"\"Zo\xC3\xAB \\\"q\\\" \\\\\"", "\"Zo\xC3\xAB \\\"q\\\" \\\\\""},
      {"!!str 10", "!!str 10"},
      {"!foo \"a: b\"", "!foo \"a: b\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto doc = parse_mapping(std::string("k: ") + c.in + "\n");
    ASSERT_TRUE(doc);
    auto text = serialise(*doc);
    ASSERT_TRUE(text) << text.error();
    EXPECT_EQ(*text, std::string("k: ") + c.out + "\n");
    auto again = parse_mapping(*text);
    ASSERT_TRUE(again);
    EXPECT_EQ(testing::tree_difference(*doc, *again), "");
  }
}

TEST(yaml_doc, what_cannot_be_written_is_an_error_not_a_changed_value) {
  Doc d;
  d.root = d.mapping({d.scalar("k"), d.scalar("caf\xE9")});  // not UTF-8
  EXPECT_FALSE(serialise(d));
  Doc t;
  t.root = t.mapping({t.scalar("k"), t.scalar("v", "tag with spaces")});
  EXPECT_FALSE(serialise(t));
}

TEST(yaml_doc, a_key_is_known_by_its_text_whatever_its_tag) {
  auto doc = parse_mapping("!foo models: x\n\"version\": 1\n!!str workspace: w\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(find_key(*doc, "models"), 0u);
  EXPECT_EQ(find_key(*doc, "version"), 1u);
  EXPECT_EQ(find_key(*doc, "workspace"), 2u);
  for (const char* twice : {"!foo models: x\nmodels: y\n", "a: 1\n'a': 2\n", "~: 1\nnull: 2\n"}) {
    SCOPED_TRACE(twice);
    EXPECT_FALSE(parse_mapping(twice));
  }
}

}  // namespace
}  // namespace velmar::yaml_doc
