// Whether a build may trust no release key, and how such a build owns up to it.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "invoke.hpp"
#include "support/minisign.hpp"

namespace velmar {
namespace {

struct Configured {
  int status = -1;
  std::string out;
};

// The configure step's check, run alone as CMake runs it for the project.
Configured check(const std::string& build_type, const std::string& keys, const std::string& allow) {
  const std::string line =
      "cmake -DBUILD_TYPE=" + testing::shell_quote(build_type) +
      " -DTRUSTED_KEYS=" + testing::shell_quote(keys) +
      " -DALLOW_UNSIGNED=" + testing::shell_quote(allow) + " -P " +
      testing::shell_quote(std::string(VELMAR_SOURCE_DIR) + "/cmake/release_signing.cmake") +
      " 2>&1";
  Configured c;
  FILE* p = ::popen(line.c_str(), "r");
  if (p == nullptr) return c;
  char buf[4096];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) c.out.append(buf, n);
  const int st = ::pclose(p);
  c.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  return c;
}

// Only a Debug build may trust no key: every other build type, in any letter case, may end up
// with users. The demo preset (RelWithDebInfo trusting the demo key) has a key and passes.
TEST(release_signing, every_build_but_debug_without_keys_needs_allow_unsigned) {
  const std::string key = "RWQf6LRCGA9i53mlYecO4IzT51TGPpvWucNSCh1CBM0QTaLn73Y7GFO3";
  struct Case {
    const char* build_type;
    std::string keys;
    const char* allow;
    bool configures;
  };
  const Case cases[] = {
      {"Release", "", "OFF", false},        {"Release", "", "", false},
      {"release", "", "OFF", false},        {"RELEASE", "", "OFF", false},
      {"RelWithDebInfo", "", "OFF", false}, {"MinSizeRel", "", "OFF", false},
      {"None", "", "OFF", false},           {"", "", "OFF", false},
      {"Release", "", "ON", true},          {"minsizerel", "", "ON", true},
      {"Release", key, "OFF", true},        {"RelWithDebInfo", key, "OFF", true},
      {"Debug", "", "OFF", true},           {"debug", "", "OFF", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.build_type) + " keys=" + c.keys + " allow=" + c.allow);
    const auto r = check(c.build_type, c.keys, c.allow);
    EXPECT_EQ(r.status == 0, c.configures) << r.out;
    if (!c.configures) {
      EXPECT_NE(r.out.find("-DVELMAR_ALLOW_UNSIGNED=ON"), std::string::npos) << r.out;
    }
  }
}

TEST(release_signing, the_version_says_when_a_build_is_unsigned) {
  const bool signed_build = !minisign::release_keys().empty();
  for (const char* option : {"--version", "-V"}) {
    FILE* p = ::popen((std::string(VELMAR_INSTALLER_BIN) + " " + option).c_str(), "r");
    ASSERT_NE(p, nullptr);
    std::string out;
    char buf[256];
    while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
    ::pclose(p);
    EXPECT_EQ(out.find("\nRelease manifests: unsigned") != std::string::npos, !signed_build)
        << option << ": " << out;
  }
}

}  // namespace
}  // namespace velmar
