/*
 * Checks how the chain of key providers is built and how a stored tag is turned back into a
 * provider. ordered lists the candidates by preference, while from_tag gives the one that a tag
 * names, or null when this system has none. Both consult a process-wide native override, which the
 * tests set to act as another platform and clear again before they end.
 */
#include "veltrinvoice/core/secret_backends/choice.h"

#include <gtest/gtest.h>

#include "support/fake_keystores.h"
#include "veltrinvoice/core/secret_backends/linux.h"
#include "veltrinvoice/core/secret_backends/windows.h"

namespace sb = vv::secret_backends;

namespace {
std::vector<std::string> tags(const std::vector<sb::ProviderPtr>& chain) {
  std::vector<std::string> out;
  for (auto& p : chain) out.push_back(p->tag);
  return out;
}
}  // namespace

TEST(ProviderChoice, OrderedIsPasswordThenNativeThenMachine) {
  EXPECT_EQ(tags(sb::ordered("VeltrinVoice", std::nullopt)), (std::vector<std::string>{"secretservice", "machine"}));
  EXPECT_EQ(tags(sb::ordered("VeltrinVoice", std::string(""))),
            (std::vector<std::string>{"secretservice", "machine"}));
  EXPECT_EQ(tags(sb::ordered("VeltrinVoice", std::string("pw"))),
            (std::vector<std::string>{"password", "secretservice", "machine"}));
  auto chain = sb::ordered("VeltrinVoice.dev", std::nullopt);
  // With no password the native provider sits at index 0; the reference cast throws if it has
  // another type.
  EXPECT_EQ(dynamic_cast<sb::SecretServiceProvider&>(*chain[0]).service(), "VeltrinVoice.dev");

  // A null native provider is dropped from the chain, not kept as an empty entry.
  sb::detail::set_native_override([](const std::string&) { return sb::ProviderPtr(); });
  EXPECT_EQ(tags(sb::ordered("VeltrinVoice", std::nullopt)), (std::vector<std::string>{"machine"}));
  sb::detail::clear_native_override();
}

TEST(ProviderChoice, FromTagKnowsOnlyThisSystemsProviders) {
  struct Case {
    const char* tag;
    const char* expect;  // nullptr: none
  } cases[] = {{"password", "password"}, {"machine", "machine"}, {"secretservice", "secretservice"},
               {"keychain", nullptr},    {"dpapi", nullptr},     {"", nullptr},
               {"?", nullptr},           {"MACHINE", nullptr}};
  for (const auto& c : cases) {
    auto p = sb::from_tag(c.tag, "VeltrinVoice", std::nullopt);
    if (c.expect) {
      ASSERT_TRUE(p) << c.tag;
      EXPECT_EQ(p->tag, c.expect);
    } else {
      EXPECT_FALSE(p) << c.tag;
    }
  }
  // from_tag returns a password provider even without a password, so a caller has to ask
  // available() before using it.
  EXPECT_FALSE(sb::from_tag("password", "VeltrinVoice", std::nullopt)->available());
  EXPECT_TRUE(sb::from_tag("password", "VeltrinVoice", std::string("pw"))->available());

  // On Windows the native tag is dpapi, and a Linux vault's tag is foreign there.
  vv::test::FakeDpapi fake;
  // The lambda holds fake by reference, so the override has to be cleared while fake is still
  // alive.
  sb::detail::set_native_override([&](const std::string&) { return std::make_unique<sb::DpapiProvider>(fake); });
  EXPECT_TRUE(sb::from_tag("dpapi", "VeltrinVoice", std::nullopt));
  EXPECT_FALSE(sb::from_tag("keychain", "VeltrinVoice", std::nullopt));
  EXPECT_FALSE(sb::from_tag("secretservice", "VeltrinVoice", std::nullopt));
  sb::detail::clear_native_override();
}
