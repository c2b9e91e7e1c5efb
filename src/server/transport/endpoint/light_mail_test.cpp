/*
 * Tests LightMail with two players and one-byte payloads, so that taken mail can be compared as
 * (chunk x, byte) pairs. The first test covers duplicate holds, posts that nobody receives, single
 * lazy encoding, excluding a player and the replacement of unread light. The second covers
 * releasing one chunk, switching domain and releasing everything.
 */
#include "server/transport/endpoint/light_mail.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vossik_server::transport::endpoint {
namespace {

using vossik_core::coords::ChunkPos;
using vossik_core::identity::PlayerUuid;

// The two players differ in the first uuid byte.
const PlayerUuid ANN{{1}};
const PlayerUuid BOB{{2}};

// An encoder that always produces the single byte v.
auto bytes(std::uint8_t v) {
  return [v] { return std::vector<std::uint8_t>{v}; };
}

// (chunk x, first payload byte) of what the player's mail held.
std::vector<std::pair<int, int>> taken(LightMail& mail, const PlayerUuid& who, std::string* domain = nullptr) {
  std::vector<std::pair<int, int>> out;
  auto letters = mail.take_light(who);
  if (domain) *domain = letters.domain;
  // The pairs come in take_light's ascending chunk order.
  for (const auto& [pos, payload] : letters.chunks) out.emplace_back(pos.x, payload->at(0));
  return out;
}

TEST(LightMail, EachHolderGetsTheLatestLightOfItsOwnChunksOnce) {
  LightMail mail;
  mail.hold_light(ANN, "overworld", {1, 0, 0});
  mail.hold_light(ANN, "overworld", {2, 0, 0});
  mail.hold_light(BOB, "overworld", {2, 0, 0});
  mail.hold_light(BOB, "overworld", {2, 0, 0});  // twice is once
  // Both ANN and BOB hold chunk 2, despite BOB's duplicate hold.
  EXPECT_EQ(mail.light_holders("overworld", {2, 0, 0}), 2u);

  int encoded = 0;
  const auto counted = [&encoded] {
    ++encoded;
    return std::vector<std::uint8_t>{3};
  };
  // No one holds chunk 3, and no one holds anything in the nether, so counted never runs.
  EXPECT_EQ(mail.post_light("overworld", {3, 0, 0}, counted), 0u);
  EXPECT_EQ(mail.post_light("nether", {2, 0, 0}, counted), 0u);
  EXPECT_EQ(encoded, 0) << "nobody holds them: nothing is encoded";
  EXPECT_EQ(mail.post_light("overworld", {2, 0, 0}, counted), 2u);
  EXPECT_EQ(encoded, 1) << "encoded once for every holder";
  // With BOB excluded, only ANN receives 4, which replaces her unread 3; BOB keeps his 3.
  EXPECT_EQ(mail.post_light("overworld", {2, 0, 0}, bytes(4), BOB), 1u);
  EXPECT_EQ(mail.post_light("overworld", {1, 0, 0}, bytes(5)), 1u);

  std::string domain;
  EXPECT_EQ(taken(mail, ANN, &domain), (std::vector<std::pair<int, int>>{{1, 5}, {2, 4}}));
  EXPECT_EQ(domain, "overworld");
  EXPECT_EQ(taken(mail, BOB), (std::vector<std::pair<int, int>>{{2, 3}}));
  EXPECT_TRUE(taken(mail, ANN).empty()) << "taking empties the mail";
}

TEST(LightMail, ReleasingDropsTheUnreadLightAndAnotherDomainReleasesTheOld) {
  LightMail mail;
  mail.hold_light(ANN, "overworld", {1, 0, 0});
  mail.hold_light(ANN, "overworld", {2, 0, 0});
  (void)mail.post_light("overworld", {1, 0, 0}, bytes(1));
  (void)mail.post_light("overworld", {2, 0, 0}, bytes(2));
  // Releasing chunk 1 also drops its unread payload 1.
  mail.release_light(ANN, {1, 0, 0});
  mail.release_light(BOB, {1, 0, 0});  // holds nothing: no effect
  EXPECT_EQ(mail.light_holders("overworld", {1, 0, 0}), 0u);
  EXPECT_EQ(taken(mail, ANN), (std::vector<std::pair<int, int>>{{2, 2}}));

  (void)mail.post_light("overworld", {2, 0, 0}, bytes(3));
  // Holding a chunk in caves releases all of ANN's overworld chunks and the unread 3 with them.
  mail.hold_light(ANN, "caves", {2, 0, 0});
  EXPECT_EQ(mail.light_holders("overworld", {2, 0, 0}), 0u);
  EXPECT_EQ(mail.light_holders("caves", {2, 0, 0}), 1u);
  std::string domain;
  EXPECT_TRUE(taken(mail, ANN, &domain).empty()) << "the old domain's light went with it";
  (void)mail.post_light("caves", {2, 0, 0}, bytes(6));
  EXPECT_EQ(taken(mail, ANN, &domain), (std::vector<std::pair<int, int>>{{2, 6}}));
  EXPECT_EQ(domain, "caves");

  (void)mail.post_light("caves", {2, 0, 0}, bytes(7));
  // Releasing everything drops the unread 7 and the box.
  mail.release_all_light(ANN);
  EXPECT_EQ(mail.light_holders("caves", {2, 0, 0}), 0u);
  EXPECT_TRUE(taken(mail, ANN).empty());
}

}  // namespace
}  // namespace vossik_server::transport::endpoint
