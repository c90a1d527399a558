// The manual pages the package installs against what each program's --help says: every
// option and environment variable the help names has its place in the page too.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <set>
#include <string>

#include "file_fixtures.hpp"
#include "terminal/options.hpp"

namespace velmar {
namespace {

bool word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

// The options written in `help` ("--name", "-n"), each once.
std::set<std::string> options_in(const std::string& help) {
  std::set<std::string> found;
  for (std::size_t i = 0; i < help.size(); ++i) {
    if (help[i] != '-' || (i > 0 && word_char(help[i - 1]))) continue;
    const bool long_form = help.compare(i, 2, "--") == 0;
    std::size_t end = i + (long_form ? 2 : 1);
    if (end >= help.size() || !std::isalpha(static_cast<unsigned char>(help[end]))) continue;
    while (end < help.size() && word_char(help[end])) ++end;
    if (long_form || end == i + 2) found.insert(help.substr(i, end - i));  // not "-SUFFIX"
    i = end;
  }
  return found;
}

// The variables of the help's "Environment:" block: the first column of its lines.
std::set<std::string> variables_in(const std::string& help) {
  std::set<std::string> found;
  auto at = help.find("\nEnvironment:\n");
  if (at == std::string::npos) return found;
  for (at += 14; at < help.size() && help[at] != '\n';) {
    const auto eol = help.find('\n', at);
    const std::string line = help.substr(at, eol - at);
    const auto indent = line.find_first_not_of(' ');
    // A variable's line starts near the margin; its description's further lines far in.
    const auto column = indent < 8 ? line.substr(0, line.find("  ", indent)) : std::string();
    for (std::size_t i = 0; i < column.size();) {
      const auto start = column.find_first_not_of(" ,", i);
      if (start == std::string::npos) break;
      const auto stop = column.find_first_of(" ,", start);
      found.insert(column.substr(start, stop - start));
      i = stop == std::string::npos ? column.size() : stop;
    }
    at = eol == std::string::npos ? help.size() : eol + 1;
  }
  return found;
}

// The page's text as it reads: "\-" is a hyphen and font changes are left out.
std::string page_text(const std::string& roff) {
  std::string out;
  for (std::size_t i = 0; i < roff.size(); ++i) {
    if (roff.compare(i, 2, "\\-") == 0) {
      out += '-';
      ++i;
    } else if (roff.compare(i, 2, "\\f") == 0 && i + 2 < roff.size()) {
      i += 2;
    } else {
      out += roff[i];
    }
  }
  return out;
}

// Whether `text` names `word` as a whole word ("--rollback" is not "--rollback-on-failure").
bool names(const std::string& text, const std::string& word) {
  for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) {
    const bool starts = at == 0 || !word_char(text[at - 1]);
    const auto end = at + word.size();
    if (starts && (end == text.size() || !word_char(text[end]))) return true;
  }
  return false;
}

std::string help_of(const std::string& program) {
  FILE* p = ::popen((program + " --help").c_str(), "r");
  std::string out;
  if (p == nullptr) return out;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  ::pclose(p);
  return out;
}

TEST(manual_pages, name_every_option_and_variable_the_help_names) {
  struct Case {
    const char* page;
    std::string help;
  };
  const Case cases[] = {
      {"velmar-installer.1", terminal::usage_text()},
      {"velmar-release.1", help_of(VELMAR_RELEASE_BIN)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string page =
        page_text(testing::slurp(std::string(VELMAR_SOURCE_DIR) + "/packaging/" + c.page));
    ASSERT_FALSE(page.empty());
    const auto options = options_in(c.help);
    EXPECT_GE(options.size(), 5u) << "the help names its options: " << c.help;
    for (const auto& option : options) EXPECT_TRUE(names(page, option)) << option;
    for (const auto& variable : variables_in(c.help))
      EXPECT_TRUE(names(page, variable)) << variable;
  }
}

}  // namespace
}  // namespace velmar
