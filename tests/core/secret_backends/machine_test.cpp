/*
 * Covers the provider that needs no key store: it derives a key from the login name, the machine
 * id and a salt, and seals the data key under it. The wrapper text carries the salt, so load_dek
 * can derive the same key again from the identity alone. The remaining tests check where the
 * machine id comes from on Linux and how it is picked out of ioreg output.
 */
#include "veltrinvoice/core/secret_backends/machine.h"

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace sb = vv::secret_backends;

namespace {
// Builds a provider with a fixed identity in place of the real one, so that one test can play
// several users and machines.
sb::MachineKeyProvider as(const std::string& login, const std::string& machine) {
  return sb::MachineKeyProvider([=] { return sb::MachineIdentity{login, machine}; });
}
}  // namespace

TEST(MachineKey, TwoStoresGiveDifferentWrappersThatBothLoad) {
  sb::MachineKeyProvider p;
  EXPECT_EQ(p.tag, "machine");
  EXPECT_EQ(p.label, "a machine-locked key file");
  EXPECT_TRUE(p.available());
  const sb::Dek dek = sb::random_dek();
  const std::string w1 = p.store_dek(dek);
  const std::string w2 = p.store_dek(dek);
  EXPECT_NE(w1, w2);
  // 121 is 24 base64 characters for a 16-byte salt, one colon and 96 characters of sealed key.
  ASSERT_EQ(w1.size(), 121u);
  EXPECT_EQ(w1[24], ':');
  EXPECT_EQ(p.load_dek(w1), dek);
  EXPECT_EQ(sb::MachineKeyProvider().load_dek(w2), dek);  // a fresh provider derives the same key
}

TEST(MachineKey, WrapperFromAnotherUserOrMachineOrMalformedLoadsAsNone) {
  auto alice = as("alice", "m-1");
  const sb::Dek dek = sb::random_dek();
  const std::string w = alice.store_dek(dek);
  EXPECT_EQ(as("alice", "m-1").load_dek(w), dek);
  EXPECT_FALSE(as("bob", "m-1").load_dek(w).has_value());
  EXPECT_FALSE(as("alice", "m-2").load_dek(w).has_value());

  // Offset 25 skips the 24 salt characters and the colon.
  const std::string sealed = w.substr(25);
  // In turn: no text, no salt, a salt that is not base64, a salt of only 3 bytes, a sealed part
  // that is junk, and one stray character at the end.
  for (const std::string& bad : {std::string(""), sealed, "!!!notb64!!!!!!!!!!!!!!!:" + sealed,
                                 "AAAA:" + sealed, w.substr(0, 25) + "garbage", w + "x"})
    EXPECT_FALSE(alice.load_dek(bad).has_value()) << bad;
}

TEST(MachineKey, DerivationInputJoinsLoginMachineIdAndFixedString) {
  auto p = as("alice", "abc123");
  const std::string s = p._machine_secret();
  // The literal is split because a hex escape takes every hex digit that follows; unsplit, the
  // abc123 would be read as part of the escape.
  EXPECT_EQ(s.rfind("alice\x1f" "abc123\x1f", 0), 0u);
  EXPECT_EQ(s.size(), std::string("alice\x1f" "abc123\x1f").size() + 26);
  // The salt decides the derived key.
  sb::Bytes salt1(16, 1), salt2(16, 2);
  EXPECT_NE(p._derive(salt1), p._derive(salt2));
  EXPECT_EQ(p._derive(salt1), as("alice", "abc123")._derive(salt1));
}

TEST(MachineId, LinuxFilesThenHostName) {
  vv::test::TempDir tmp;
  const auto a = tmp / "machine-id", b = tmp / "dbus-machine-id";
  EXPECT_EQ(sb::_linux_machine_id({a, b}, "myhost"), "myhost");  // both missing
  EXPECT_EQ(sb::_linux_machine_id({a, b}, ""), "veltrinvoice-host");
  vv::test::write_text(a, "  \n");
  vv::test::write_text(b, "  feedface\n");
  EXPECT_EQ(sb::_linux_machine_id({a, b}, "myhost"), "feedface");  // empty first file passed over
  vv::test::write_text(a, "cafe0001\n");
  EXPECT_EQ(sb::_linux_machine_id({a, b}, "myhost"), "cafe0001");
  EXPECT_FALSE(sb::_machine_id().empty());
}

TEST(MachineId, IoregPlatformUuid) {
  // The second UUID line shows that the first match wins.
  const std::string out =
      "+-o J314sAP  <class IOPlatformExpertDevice, id 0x100000202>\n"
      "    {\n"
      "      \"IOPlatformSerialNumber\" = \"C02XXXX\"\n"
      "      \"IOPlatformUUID\" = \"1A2B3C4D-0000-1111-2222-333344445555\"\n"
      "      \"IOPlatformUUID\" = \"second\"\n"
      "    }\n";
  EXPECT_EQ(sb::_ioreg_platform_uuid(out), "1A2B3C4D-0000-1111-2222-333344445555");
  EXPECT_FALSE(sb::_ioreg_platform_uuid("no such line\n").has_value());
  EXPECT_FALSE(sb::_ioreg_platform_uuid("\"IOPlatformUUID\" = \"\"\n").has_value());
}
