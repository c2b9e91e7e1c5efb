/*
 * Checks the BLAKE3 hasher four ways: the published test-vector lengths against their 32-byte hash
 * and 131-byte extended output, the same inputs fed in fixed piece sizes, reuse after finalize and
 * after reset, and random inputs in random pieces against the b3sum program when it is installed.
 * The vector lengths sit on both sides of every block and chunk edge and of several tree sizes, so
 * each path in the buffer and stack logic is reached.
 */
#include "core/blake3.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "core/test_support/b3sum_oracle.hpp"

namespace vossik_core::blake3 {
namespace {

// The input of the official BLAKE3 test vectors: byte i is i mod 251.
std::vector<std::uint8_t> vector_input(std::size_t n) {
  // n = 0 gives an empty vector; byte 251 wraps to 0 and byte 252 is 1.
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(i % 251);
  return v;
}

struct Vector {
  // Number of bytes of vector_input to hash.
  std::size_t input_len;
  const char* hex131;  // 131 bytes of extended output, as printed by `b3sum --length 131`
};

// The input lengths of the official test vectors (default hashing mode); the expected
// outputs were produced by the b3sum program, not by this code.
const Vector VECTORS[] = {
    {0,
     "af1349b9f5f9a1a6a0404dea36dcc9499bcb25c9adc112b7cc9a93cae41f3262e0"
     "0f03e7b69af26b7faaf09fcd333050338ddfe085b8cc869ca98b206c08243a26f5"
     "487789e8f660afe6c99ef9e0c52b92e7393024a80459cf91f476f9ffdbda7001c2"
     "2e159b402631f277ca96f2defdf1078282314e763699a31c5363165421cce14d"},
    {1,
     "2d3adedff11b61f14c886e35afa036736dcd87a74d27b5c1510225d0f592e213c3"
     "a6cb8bf623e20cdb535f8d1a5ffb86342d9c0b64aca3bce1d31f60adfa137b358a"
     "d4d79f97b47c3d5e79f179df87a3b9776ef8325f8329886ba42f07fb138bb502f4"
     "081cbcec3195c5871e6c23e2cc97d3c69a613eba131e5f1351f3f1da786545e5"},
    {2,
     "7b7015bb92cf0b318037702a6cdd81dee41224f734684c2c122cd6359cb1ee63d8"
     "386b22e2ddc05836b7c1bb693d92af006deb5ffbc4c70fb44d0195d0c6f252faac"
     "61659ef86523aa16517f87cb5f1340e723756ab65efb2f91964e14391de2a43226"
     "3a6faf1d146937b35a33621c12d00be8223a7f1919cec0acd12097ff3ab00ab1"},
    {3,
     "e1be4d7a8ab5560aa4199eea339849ba8e293d55ca0a81006726d184519e647f5b"
     "49b82f805a538c68915c1ae8035c900fd1d4b13902920fd05e1450822f36de9454"
     "b7e9996de4900c8e723512883f93f4345f8a58bfe64ee38d3ad71ab027765d25cd"
     "d0e448328a8e7a683b9a6af8b0af94fa09010d9186890b096a08471e4230a134"},
    {4,
     "f30f5ab28fe047904037f77b6da4fea1e27241c5d132638d8bedce9d40494f328f"
     "603ba4564453e06cdcee6cbe728a4519bbe6f0d41e8a14b5b225174a566dbfa61b"
     "56afb1e452dc08c804f8c3143c9e2cc4a31bb738bf8c1917b55830c6e657972117"
     "01dc0b98daa1faeaa6ee9e56ab606ce03a1a881e8f14e87a4acf4646272cfd12"},
    {5,
     "b40b44dfd97e7a84a996a91af8b85188c66c126940ba7aad2e7ae6b385402aa2eb"
     "cfdac6c5d32c31209e1f81a454751280db64942ce395104e1e4eaca62607de1c2c"
     "a748251754ea5bbe8c20150e7f47efd57012c63b3c6a6632dc1c7cd15f3e1c9999"
     "04037d60fac2eb9397f2adbe458d7f264e64f1e73aa927b30988e2aed2f03620"},
    {6,
     "06c4e8ffb6872fad96f9aaca5eee1553eb62aed0ad7198cef42e87f6a616c84461"
     "1a30c4e4f37fe2fe23c0883cde5cf7059d88b657c7ed2087e3d210925ede716435"
     "d6d5d82597a1e52b9553919e804f5656278bd739880692c94bff2824d8e0b48cac"
     "1d24682699e4883389dc4f2faa2eb3b4db6e39debd5061ff3609916f3e07529a"},
    {7,
     "3f8770f387faad08faa9d8414e9f449ac68e6ff0417f673f602a646a891419fe66"
     "036ef6e6d1a8f54baa9fed1fc11c77cfb9cff65bae915045027046ebe0c01bf5a9"
     "41f3bb0f73791d3fc0b84370f9f30af0cd5b0fc334dd61f70feb60dad785f070fe"
     "f1f343ed933b49a5ca0d16a503f599a365a4296739248b28d1a20b0e2cc8975c"},
    {8,
     "2351207d04fc16ade43ccab08600939c7c1fa70a5c0aaca76063d04c3228eaeb72"
     "5d6d46ceed8f785ab9f2f9b06acfe398c6699c6129da084cb531177445a682894f"
     "9685eaf836999221d17c9a64a3a057000524cd2823986db378b074290a1a9b93a2"
     "2e135ed2c14c7e20c6d045cd00b903400374126676ea78874d79f2dd7883cf5c"},
    {63,
     "e9bc37a594daad83be9470df7f7b3798297c3d834ce80ba85d6e207627b7db7b11"
     "97012b1e7d9af4d7cb7bdd1f3bb49a90a9b5dec3ea2bbc6eaebce77f4e470cbf46"
     "87093b5352f04e4a4570fba233164e6acc36900e35d185886a827f7ea9bdc1e5c3"
     "ce88b095a200e62c10c043b3e9bc6cb9b6ac4dfa51794b02ace9f98779040755"},
    {64,
     "4eed7141ea4a5cd4b788606bd23f46e212af9cacebacdc7d1f4c6dc7f2511b98fc"
     "9cc56cb831ffe33ea8e7e1d1df09b26efd2767670066aa82d023b1dfe8ab1b2b7f"
     "bb5b97592d46ffe3e05a6a9b592e2949c74160e4674301bc3f97e04903f8c6cf95"
     "b863174c33228924cdef7ae47559b10b294acd660666c4538833582b43f82d74"},
    {65,
     "de1e5fa0be70df6d2be8fffd0e99ceaa8eb6e8c93a63f2d8d1c30ecb6b263dee0e"
     "16e0a4749d6811dd1d6d1265c29729b1b75a9ac346cf93f0e1d7296dfcfd4313b3"
     "a227faaaaf7757cc95b4e87a49be3b8a270a12020233509b1c3632b3485eef309d"
     "0abc4a4a696c9decc6e90454b53b000f456a3f10079072baaf7a981653221f2c"},
    {127,
     "d81293fda863f008c09e92fc382a81f5a0b4a1251cba1634016a0f86a6bd640de3"
     "137d477156d1fde56b0cf36f8ef18b44b2d79897bece12227539ac9ae0a5119da4"
     "7644d934d26e74dc316145dcb8bb69ac3f2e05c242dd6ee06484fcb0e956dc4435"
     "5b452c5e2bbb5e2b66e99f5dd443d0cbcaaafd4beebaed24ae2f8bb672bcef78"},
    {128,
     "f17e570564b26578c33bb7f44643f539624b05df1a76c81f30acd548c44b45efa6"
     "9faba091427f9c5c4caa873aa07828651f19c55bad85c47d1368b11c6fd99e47ec"
     "ba5820a0325984d74fe3e4058494ca12e3f1d3293d0010a9722f7dee64f71246f7"
     "5e9361f44cc8e214a100650db1313ff76a9f93ec6e84edb7add1cb4a95019b0c"},
    {129,
     "683aaae9f3c5ba37eaaf072aed0f9e30bac0865137bae68b1fde4ca2aebdcb12f9"
     "6ffa7b36dd78ba321be7e842d364a62a42e3746681c8bace18a4a8a79649285c71"
     "27bf8febf125be9de39586d251f0d41da20980b70d35e3dac0eee59e468a894fa7"
     "e6a07129aaad09855f6ad4801512a116ba2b7841e6cfc99ad77594a8f2d181a7"},
    {1023,
     "10108970eeda3eb932baac1428c7a2163b0e924c9a9e25b35bba72b28f70bd11a1"
     "82d27a591b05592b15607500e1e8dd56bc6c7fc063715b7a1d737df5bad3339c56"
     "778957d870eb9717b57ea3d9fb68d1b55127bba6a906a4a24bbd5acb2d123a37b2"
     "8f9e9a81bbaae360d58f85e5fc9d75f7c370a0cc09b6522d9c8d822f2f28f485"},
    {1024,
     "42214739f095a406f3fc83deb889744ac00df831c10daa55189b5d121c855af71c"
     "f8107265ecdaf8505b95d8fcec83a98a6a96ea5109d2c179c47a387ffbb404756f"
     "6eeae7883b446b70ebb144527c2075ab8ab204c0086bb22b7c93d465efc57f8d91"
     "7f0b385c6df265e77003b85102967486ed57db5c5ca170ba441427ed9afa684e"},
    {1025,
     "d00278ae47eb27b34faecf67b4fe263f82d5412916c1ffd97c8cb7fb814b8444f4"
     "c4a22b4b399155358a994e52bf255de60035742ec71bd08ac275a1b51cc6bfe332"
     "b0ef84b409108cda080e6269ed4b3e2c3f7d722aa4cdc98d16deb554e5627be8f9"
     "55c98e1d5f9565a9194cad0c4285f93700062d9595adb992ae68ff12800ab67a"},
    {2048,
     "e776b6028c7cd22a4d0ba182a8bf62205d2ef576467e838ed6f2529b85fba24a9a"
     "60bf80001410ec9eea6698cd537939fad4749edd484cb541aced55cd9bf54764d0"
     "63f23f6f1e32e12958ba5cfeb1bf618ad094266d4fc3c968c2088f677454c288c6"
     "7ba0dba337b9d91c7e1ba586dc9a5bc2d5e90c14f53a8863ac75655461cea8f9"},
    {2049,
     "5f4d72f40d7a5f82b15ca2b2e44b1de3c2ef86c426c95c1af0b687952256303096"
     "de31d71d74103403822a2e0bc1eb193e7aecc9643a76b7bbc0c9f9c52e8783aae9"
     "8764ca468962b5c2ec92f0c74eb5448d519713e09413719431c802f948dd5d9042"
     "5a4ecdadece9eb178d80f26efccae630734dff63340285adec2aed3b51073ad3"},
    {3072,
     "b98cb0ff3623be03326b373de6b9095218513e64f1ee2edd2525c7ad1e5cffd29a"
     "3f6b0b978d6608335c09dc94ccf682f9951cdfc501bfe47b9c9189a6fc7b404d12"
     "0258506341a6d802857322fbd20d3e5dae05b95c88793fa83db1cb08e7d8008d15"
     "99b6209d78336e24839724c191b2a52a80448306e0daa84a3fdb566661a37e11"},
    {3073,
     "7124b49501012f81cc7f11ca069ec9226cecb8a2c850cfe644e327d22d3e1cd39a"
     "27ae3b79d68d89da9bf25bc27139ae65a324918a5f9b7828181e52cf373c84f35b"
     "639b7fccbb985b6f2fa56aea0c18f531203497b8bbd3a07ceb5926f1cab74d14bd"
     "66486d9a91eba99059a98bd1cd25876b2af5a76c3e9eed554ed72ea952b603bf"},
    {4096,
     "015094013f57a5277b59d8475c0501042c0b642e531b0a1c8f58d2163229e96902"
     "89e9409ddb1b99768eafe1623da896faf7e1114bebeadc1be30829b6f8af707d85"
     "c298f4f0ff4d9438aef948335612ae921e76d411c3a9111df62d27eaf871959ae0"
     "062b5492a0feb98ef3ed4af277f5395172dbe5c311918ea0074ce0036454f620"},
    {4097,
     "9b4052b38f1c5fc8b1f9ff7ac7b27cd242487b3d890d15c96a1c25b8aa0fb99505"
     "f91b0b5600a11251652eacfa9497b31cd3c409ce2e45cfe6c0a016967316c426bd"
     "26f619eab5d70af9a418b845c608840390f361630bd497b1ab44019316357c61db"
     "e091ce72fc16dc340ac3d6e009e050b3adac4b5b2c92e722cffdc46501531956"},
    {5120,
     "9cadc15fed8b5d854562b26a9536d9707cadeda9b143978f319ab34230535833ac"
     "c61c8fdc114a2010ce8038c853e121e1544985133fccdd0a2d507e8e615e611e9a"
     "0ba4f47915f49e53d721816a9198e8b30f12d20ec3689989175f1bf7a300eee0d9"
     "321fad8da232ece6efb8e9fd81b42ad161f6b9550a069e66b11b40487a5f5059"},
    {5121,
     "628bd2cb2004694adaab7bbd778a25df25c47b9d4155a55f8fbd79f2fe154cff96"
     "adaab0613a6146cdaabe498c3a94e529d3fc1da2bd08edf54ed64d40dcd6777647"
     "eac51d8277d70219a9694334a68bc8f0f23e20b0ff70ada6f844542dfa32cd4204"
     "ca1846ef76d811cdb296f65e260227f477aa7aa008bac878f72257484f2b6c95"},
    {6144,
     "3e2e5b74e048f3add6d21faab3f83aa44d3b2278afb83b80b3c35164ebeca2054d"
     "742022da6fdda444ebc384b04a54c3ac5839b49da7d39f6d8a9db03deab32aade1"
     "56c1c0311e9b3435cde0ddba0dce7b26a376cad121294b689193508dd63151603c"
     "6ddb866ad16c2ee41585d1633a2cea093bea714f4c5d6b903522045b20395c83"},
    {6145,
     "f1323a8631446cc50536a9f705ee5cb619424d46887f3c376c695b70e0f0507f18"
     "a2cfdd73c6e39dd75ce7c1c6e3ef238fd54465f053b25d21044ccb2093beb01501"
     "5532b108313b5829c3621ce324b8e14229091b7c93f32db2e4e63126a377d2a63a"
     "3597997d4f1cba59309cb4af240ba70cebff9a23d5e3ff0cdae2cfd54e070022"},
    {7168,
     "61da957ec2499a95d6b8023e2b0e604ec7f6b50e80a9678b89d2628e99ada77a57"
     "07c321c83361793b9af62a40f43b523df1c8633cecb4cd14d00bdc79c78fca5165"
     "b863893f6d38b02ff7236c5a9a8ad2dba87d24c547cab046c29fc5bc1ed142e1de"
     "4763613bb162a5a538e6ef05ed05199d751f9eb58d332791b8d73fb74e4fce95"},
    {7169,
     "a003fc7a51754a9b3c7fae0367ab3d782dccf28855a03d435f8cfe74605e781798"
     "a8b20534be1ca9eb2ae2df3fae2ea60e48c6fb0b850b1385b5de0fe460dbe9d9f9"
     "b0d8db4435da75c601156df9d047f4ede008732eb17adc05d96180f8a735485228"
     "40779e6062d643b79478a6e8dbce68927f36ebf676ffa7d72d5f68f050b119c8"},
    {8192,
     "aae792484c8efe4f19e2ca7d371d8c467ffb10748d8a5a1ae579948f718a2a635f"
     "e51a27db045a567c1ad51be5aa34c01c6651c4d9b5b5ac5d0fd58cf18dd61a4777"
     "8566b797a8c67df7b1d60b97b19288d2d877bb2df417ace009dcb0241ca1257d62"
     "712b6a4043b4ff33f690d849da91ea3bf711ed583cb7b7a7da2839ba71309bbf"},
    {8193,
     "bab6c09cb8ce8cf459261398d2e7aef35700bf488116ceb94a36d0f5f1b7bc3bb2"
     "282aa69be089359ea1154b9a9286c4a56af4de975a9aa4a5c497654914d279bea6"
     "0bb6d2cf7225a2fa0ff5ef56bbe4b149f3ed15860f78b4e2ad04e158e375c1e0c0"
     "b551cd7dfc82f1b155c11b6b3ed51ec9edb30d133653bb5709d1dbd55f4e1ff6"},
    {16384,
     "f875d6646de28985646f34ee13be9a576fd515f76b5b0a26bb324735041ddde49d"
     "764c270176e53e97bdffa58d549073f2c660be0e81293767ed4e4929f9ad34bbb3"
     "9a529334c57c4a381ffd2a6d4bfdbf1482651b172aa883cc13408fa67758a3e475"
     "03f93f87720a3177325f7823251b85275f64636a8f1d599c2e49722f42e93893"},
    {31744,
     "62b6960e1a44bcc1eb1a611a8d6235b6b4b78f32e7abc4fb4c6cdcce94895c4786"
     "0cc51f2b0c28a7b77304bd55fe73af663c02d3f52ea053ba43431ca5bab7bfea2f"
     "5e9d7121770d88f70ae9649ea713087d1914f7f312147e247f87eb2d4ffef0ac97"
     "8bf7b6579d57d533355aa20b8b77b13fd09748728a5cc327a8ec470f4013226f"},
    {102400,
     "bc3e3d41a1146b069abffad3c0d44860cf664390afce4d9661f7902e7943e085e0"
     "1c59dab908c04c3342b816941a26d69c2605ebee5ec5291cc55e15b76146e6745f"
     "0601156c3596cb75065a9c57f35585a52e1ac70f69131c23d611ce11ee4ab1ec2c"
     "009012d236648e77be9295dd0426f29b764d65de58eb7d01dd42248204f45f8e"},
};

TEST(Blake3, OfficialVectorsOneShotAndExtendedOutput) {
  for (const Vector& v : VECTORS) {
    // Records the length so a failure names the vector.
    SCOPED_TRACE(v.input_len);
    const auto input = vector_input(v.input_len);
    const std::string expected = v.hex131;
    // 131 bytes print as 262 hex digits; a string of any other length ends the test at once.
    ASSERT_EQ(expected.size(), 262u);
    // The first 64 digits are the first 32 output bytes, which equal the plain hash.
    EXPECT_EQ(to_hex(hash(input)), expected.substr(0, 64));

    Hasher h;
    h.update(input);
    // 131 bytes need three output blocks (64 + 64 + 3), covering output counters beyond 0 and a
    // cut last block.
    std::vector<std::uint8_t> out(131);
    h.finalize_xof(out);
    EXPECT_EQ(to_hex(out), expected);
  }
}

TEST(Blake3, IncrementalInputInAnyPiecesGivesTheSameHash) {
  // Piece sizes around the block and chunk edges, so that every path through the buffer
  // logic (partial block, whole block from the input, lazy last block and chunk) is taken.
  const std::size_t pieces[] = {1, 7, 63, 64, 65, 1023, 1024, 1025, 3000};
  // Every vector length is split by every piece size; lengths below the piece size arrive in one
  // call.
  for (const Vector& v : VECTORS) {
    const auto input = vector_input(v.input_len);
    const std::string expected = std::string(v.hex131).substr(0, 64);
    for (const std::size_t piece : pieces) {
      // Records both length and piece size so a failure names the exact case.
      SCOPED_TRACE(testing::Message() << "len " << v.input_len << " piece " << piece);
      Hasher h;
      // The last piece is clipped to what remains. With length 1025 and piece 1024, the first call
      // leaves chunk 0 full but open and the one-byte second call closes it. For the empty input
      // no update is made, so a fresh hasher must give vector 0.
      for (std::size_t pos = 0; pos < input.size(); pos += piece)
        h.update(std::span(input).subspan(pos, std::min(piece, input.size() - pos)));
      EXPECT_EQ(to_hex(h.finalize()), expected);
    }
  }
}

TEST(Blake3, FinalizeLeavesTheHasherUsableAndResetForgetsInput) {
  // 5000 bytes span four full chunks and part of a fifth, so the split at 2000 falls inside chunk
  // 1.
  const auto input = vector_input(5000);
  Hasher h;
  h.update(std::span(input).first(2000));
  // finalize must match the one-shot hash of the prefix and leave the state for the remaining 3000
  // bytes to continue from.
  const Hash early = h.finalize();
  EXPECT_EQ(early, hash(std::span(input).first(2000)));
  h.update(std::span(input).subspan(2000));
  EXPECT_EQ(h.finalize(), hash(input));

  // After reset the hasher must hash as if it had seen nothing, matching the zero-length vector.
  h.reset();
  EXPECT_EQ(to_hex(h.finalize()), std::string(VECTORS[0].hex131).substr(0, 64));
  // The string_view overload must hash the characters as the same three bytes.
  EXPECT_EQ(hash(std::string_view("abc")), hash(std::vector<std::uint8_t>{'a', 'b', 'c'}));
}

TEST(Blake3, AgreesWithB3sumOnIrregularInputs) {
  // Skipped, not failed, when the oracle reports b3sum missing.
  if (!b3sum_oracle::available()) GTEST_SKIP() << "b3sum is not installed";
  // Fixed seed, so the data and piece lengths repeat from run to run.
  std::mt19937_64 rng(12345);
  // Sizes that cross many tree shapes: a lone chunk, unbalanced trees, several levels.
  const std::size_t sizes[] = {1, 1000, 1024 * 3 + 17, 1024 * 37 + 999, 1024 * 256, 1024 * 1000 + 1};
  for (const std::size_t n : sizes) {
    SCOPED_TRACE(n);
    std::vector<std::uint8_t> data(n);
    // Each byte keeps the low eight bits of one 64-bit draw.
    for (auto& b : data) b = static_cast<std::uint8_t>(rng());
    // Expected hex from the oracle for this data with length 100, compared below with 100 bytes of
    // extended output; no result ends the test.
    const auto expected = b3sum_oracle::hex_of(data, 100);
    ASSERT_TRUE(expected.has_value());
    Hasher h;
    std::size_t pos = 0;
    while (pos < n) {
      // Pieces of 1 to 5000 bytes, clipped to the remaining data, so they both cross and fall
      // inside block and chunk edges.
      const std::size_t piece = std::min<std::size_t>(rng() % 5000 + 1, n - pos);
      h.update(std::span(data).subspan(pos, piece));
      pos += piece;
    }
    std::vector<std::uint8_t> out(100);
    // 100 bytes take two output blocks.
    h.finalize_xof(out);
    EXPECT_EQ(to_hex(out), *expected);
  }
}

}  // namespace
}  // namespace vossik_core::blake3
