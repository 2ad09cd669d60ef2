/*
 * Computes SHA-256 digests of memory and files, with a portable engine and one built on the x86
 * SHA instructions. Sha256Hex and Sha256File feed bytes through a context, Sha256Finish pads the
 * message, and Sha256DigestHex turns the digest into text. Each compression goes through
 * TransformBlocks, which picks the engine; both engines take and leave the same eight state words,
 * so they are interchangeable between calls. The caller must keep the context's total right, since
 * the padding encodes it.
 */
#include "qvx/sha256.h"

#include <atomic>
#include <cstring>
#include <fstream>
#include <memory>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#include <immintrin.h>
#define QVX_SHA256_X86 1
#endif

namespace qvx {
namespace {

// The 16-byte alignment is required by the aligned loads in BlocksShaNi, which take four constants
// at a time.
alignas(16) constexpr std::uint32_t kRound[64] = {
    0x428a2f98u, 0x71374491u, 0xb5c0fbcfu, 0xe9b5dba5u, 0x3956c25bu, 0x59f111f1u, 0x923f82a4u, 0xab1c5ed5u,
    0xd807aa98u, 0x12835b01u, 0x243185beu, 0x550c7dc3u, 0x72be5d74u, 0x80deb1feu, 0x9bdc06a7u, 0xc19bf174u,
    0xe49b69c1u, 0xefbe4786u, 0x0fc19dc6u, 0x240ca1ccu, 0x2de92c6fu, 0x4a7484aau, 0x5cb0a9dcu, 0x76f988dau,
    0x983e5152u, 0xa831c66du, 0xb00327c8u, 0xbf597fc7u, 0xc6e00bf3u, 0xd5a79147u, 0x06ca6351u, 0x14292967u,
    0x27b70a85u, 0x2e1b2138u, 0x4d2c6dfcu, 0x53380d13u, 0x650a7354u, 0x766a0abbu, 0x81c2c92eu, 0x92722c85u,
    0xa2bfe8a1u, 0xa81a664bu, 0xc24b8b70u, 0xc76c51a3u, 0xd192e819u, 0xd6990624u, 0xf40e3585u, 0x106aa070u,
    0x19a4c116u, 0x1e376c08u, 0x2748774cu, 0x34b0bcb5u, 0x391c0cb3u, 0x4ed8aa4au, 0x5b9cca4fu, 0x682e6ff3u,
    0x748f82eeu, 0x78a5636fu, 0x84c87814u, 0x8cc70208u, 0x90befffau, 0xa4506cebu, 0xbef9a3f7u, 0xc67178f2u};

// n must be 1 to 31; with 0 the left shift would be by 32, which is undefined.
inline std::uint32_t Rotr(std::uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Builds the word from single bytes, so neither the host's byte order nor the alignment of p
// matters: 01 02 03 04 gives 0x01020304.
inline std::uint32_t LoadBe32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | std::uint32_t(p[3]);
}

void BlocksPortable(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  std::uint32_t w[64];
  for (; blocks != 0; --blocks, data += 64) {
    for (int i = 0; i < 16; ++i) w[i] = LoadBe32(data + 4 * i);
    // Each further word mixes four earlier ones; w[16], for example, comes from w[0], w[1], w[9]
    // and w[14]. Sums wrap modulo 2^32, as the algorithm requires.
    for (int i = 16; i < 64; ++i) {
      const std::uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
      const std::uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
      w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    std::uint32_t a = state[0], b = state[1], c = state[2], d = state[3];
    std::uint32_t e = state[4], f = state[5], g = state[6], h = state[7];
#pragma GCC unroll 64
    for (int i = 0; i < 64; ++i) {
      const std::uint32_t s1 = Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25);
      const std::uint32_t ch = (e & f) ^ (~e & g);
      const std::uint32_t t1 = h + s1 + ch + kRound[i] + w[i];
      const std::uint32_t s0 = Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22);
      const std::uint32_t maj = (a & b) ^ (a & c) ^ (b & c);
      const std::uint32_t t2 = s0 + maj;
      // The shift runs from h down to a so that each variable receives its neighbour's old value;
      // e and a take in the new sums.
      h = g;
      g = f;
      f = e;
      e = d + t1;
      d = c;
      c = b;
      b = a;
      a = t1 + t2;
    }
    // Adding the block's result to the state before it chains the blocks, so they must be
    // processed in message order.
    state[0] += a;
    state[1] += b;
    state[2] += c;
    state[3] += d;
    state[4] += e;
    state[5] += f;
    state[6] += g;
    state[7] += h;
  }
}

#ifdef QVX_SHA256_X86
// The SHA extensions keep the state as two vectors, ABEF and CDGH; each
// sha256rnds2 does two rounds, the message schedule comes from msg1/msg2.
__attribute__((target("sha,sse4.1"))) void BlocksShaNi(std::uint32_t state[8], const std::uint8_t* data,
                                                       std::size_t blocks) {
  // Reverses the bytes inside each 32-bit lane, the vector counterpart of LoadBe32.
  const __m128i byte_swap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
  __m128i tmp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[0]));     // A B C D (low to high)
  __m128i state1 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(&state[4]));  // E F G H
  tmp = _mm_shuffle_epi32(tmp, 0xB1);                                             // B A D C
  state1 = _mm_shuffle_epi32(state1, 0x1B);                                       // H G F E
  __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);                               // F E B A = ABEF
  state1 = _mm_blend_epi16(state1, tmp, 0xF0);                                    // H G D C = CDGH

  for (; blocks != 0; --blocks, data += 64) {
    const __m128i abef_saved = state0;
    const __m128i cdgh_saved = state1;
    __m128i msg[4];
    for (int i = 0; i < 4; ++i) {
      msg[i] = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * i)), byte_swap);
    }
#pragma GCC unroll 16
    for (int group = 0; group < 16; ++group) {
      // msg is a ring of the latest 16 schedule words: group 5 reads msg[1], which group 1 filled
      // with words 20 to 23.
      const __m128i current = msg[group & 3];
      __m128i words = _mm_add_epi32(current, _mm_load_si128(reinterpret_cast<const __m128i*>(&kRound[4 * group])));
      // The result is the new ABEF, while the old ABEF serves as the new CDGH. The two variables
      // thus swap roles here and swap back with the second call, without any moves.
      state1 = _mm_sha256rnds2_epu32(state1, state0, words);
      // sha256rnds2 reads only the two low words, so the upper pair is moved down for the next two
      // rounds.
      words = _mm_shuffle_epi32(words, 0x0E);
      state0 = _mm_sha256rnds2_epu32(state0, state1, words);
      // Group 11 produces words 60 to 63, the last ones needed, so the final four groups only
      // consume.
      if (group < 12) {
        // Words 4(g+4)..4(g+4)+3 from groups g, g+1, g+2 and g+3.
        __m128i next = _mm_sha256msg1_epu32(current, msg[(group + 1) & 3]);
        // Adds the words seven places back: for group 0, which makes words 16 to 19, these are
        // words 9 to 12, spanning two vectors.
        next = _mm_add_epi32(next, _mm_alignr_epi8(msg[(group + 3) & 3], msg[(group + 2) & 3], 4));
        // Overwrites the oldest four words, which no later group needs.
        msg[group & 3] = _mm_sha256msg2_epu32(next, msg[(group + 3) & 3]);
      }
    }
    state0 = _mm_add_epi32(state0, abef_saved);
    state1 = _mm_add_epi32(state1, cdgh_saved);
  }

  tmp = _mm_shuffle_epi32(state0, 0x1B);        // F E B A -> A B E F (low to high)
  state1 = _mm_shuffle_epi32(state1, 0xB1);     // H G D C -> G H C D
  state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // A B C D
  state1 = _mm_alignr_epi8(state1, tmp, 8);     // E F G H
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[0]), state0);
  _mm_storeu_si128(reinterpret_cast<__m128i*>(&state[4]), state1);
}
#endif

bool DetectShaExtensions() {
#ifdef QVX_SHA256_X86
  unsigned eax = 0, ebx = 0, ecx = 0, edx = 0;
  if (!__get_cpuid(1, &eax, &ebx, &ecx, &edx)) return false;
  // The byte shuffle and the alignr steps are SSSE3 instructions, so that bit is tested besides
  // SSE4.1.
  const bool ssse3 = (ecx & (1u << 9)) != 0;
  const bool sse41 = (ecx & (1u << 19)) != 0;
  if (!__get_cpuid_count(7, 0, &eax, &ebx, &ecx, &edx)) return false;
  const bool sha = (ebx & (1u << 29)) != 0;
  return ssse3 && sse41 && sha;
#else
  return false;
#endif
}

// Must stay above g_engine, whose initializer reads it; within one source file such objects are
// initialized in order of definition.
const bool kHasShaExtensions = DetectShaExtensions();

std::atomic<sha256_detail::Engine> g_engine{kHasShaExtensions ? sha256_detail::Engine::kShaExtensions
                                                              : sha256_detail::Engine::kPortable};

inline void Blocks(std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
  // Relaxed order is enough because the engine value publishes no other data.
  sha256_detail::TransformBlocks(g_engine.load(std::memory_order_relaxed), state, data, blocks);
}

// A multiple of 64: a full chunk is 16384 blocks, which Sha256Feed compresses without copying.
constexpr std::size_t kFileChunk = 1048576;

}  // namespace

namespace sha256_detail {

bool CpuHasShaExtensions() { return kHasShaExtensions; }

void TransformBlocks(Engine engine, std::uint32_t state[8], const std::uint8_t* data, std::size_t blocks) {
#ifdef QVX_SHA256_X86
  if (engine == Engine::kShaExtensions) {
    BlocksShaNi(state, data, blocks);
    return;
  }
#else
  (void)engine;
#endif
  // Also reached for kShaExtensions in a build without the x86 code.
  BlocksPortable(state, data, blocks);
}

bool UseEngine(Engine engine) {
  if (engine == Engine::kShaExtensions && !kHasShaExtensions) return false;
  g_engine.store(engine);
  return true;
}

Engine ActiveEngine() { return g_engine.load(); }

}  // namespace sha256_detail

void Sha256Transform(std::uint32_t state[8], const std::uint8_t block[64]) { Blocks(state, block, 1); }

void Sha256Feed(Sha256Context& context, const void* data, std::size_t size) {
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  if (context.buffered != 0) {
    // Tops up the pending block first. With 60 bytes pending and 100 new ones, 4 complete it, 64
    // are compressed in place and 32 are left pending.
    const std::size_t take = std::min<std::size_t>(size, 64 - context.buffered);
    std::memcpy(context.block + context.buffered, bytes, take);
    context.buffered += take;
    bytes += take;
    size -= take;
    if (context.buffered < 64) return;
    Blocks(context.state, context.block, 1);
    context.buffered = 0;
  }
  // Whole blocks straight from the caller's bytes; only the tail is copied.
  const std::size_t whole = size / 64;
  if (whole != 0) Blocks(context.state, bytes, whole);
  bytes += whole * 64;
  size -= whole * 64;
  if (size != 0) {
    std::memcpy(context.block, bytes, size);
    context.buffered = size;
  }
}

std::array<std::uint8_t, 32> Sha256Finish(Sha256Context& context) {
  // The length field counts bits, and it covers the whole message rather than just the pending
  // bytes.
  const std::uint64_t bits = context.total * 8;
  std::size_t pending = static_cast<std::size_t>(context.buffered);
  // There is room for this marker because at most 63 bytes are pending between calls.
  context.block[pending++] = 0x80;
  // The length needs the last 8 bytes. With 55 bytes pending the marker ends at 56 and one block
  // suffices; with 56 it ends at 57, so this block is zero-filled and a second one carries the
  // length.
  if (pending > 56) {
    std::memset(context.block + pending, 0, 64 - pending);
    Blocks(context.state, context.block, 1);
    pending = 0;
  }
  std::memset(context.block + pending, 0, 56 - pending);
  // Stored big-endian, highest byte first.
  for (int i = 0; i < 8; ++i) context.block[56 + i] = static_cast<std::uint8_t>(bits >> (56 - 8 * i));
  Blocks(context.state, context.block, 1);
  context.buffered = 0;

  std::array<std::uint8_t, 32> digest{};
  for (int i = 0; i < 8; ++i) {
    digest[4 * i + 0] = static_cast<std::uint8_t>(context.state[i] >> 24);
    digest[4 * i + 1] = static_cast<std::uint8_t>(context.state[i] >> 16);
    digest[4 * i + 2] = static_cast<std::uint8_t>(context.state[i] >> 8);
    digest[4 * i + 3] = static_cast<std::uint8_t>(context.state[i]);
  }
  return digest;
}

std::string Sha256DigestHex(const std::array<std::uint8_t, 32>& digest) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text(64, '0');
  for (std::size_t i = 0; i < digest.size(); ++i) {
    text[2 * i] = kDigits[digest[i] >> 4];
    text[2 * i + 1] = kDigits[digest[i] & 0x0F];
  }
  return text;
}

std::string Sha256Hex(const void* data, std::size_t size) {
  Sha256Context context;
  context.total = size;
  // An empty view may have a null data pointer, which must not reach memcpy; the digest then comes
  // from the padding alone.
  if (size != 0) Sha256Feed(context, data, size);
  return Sha256DigestHex(Sha256Finish(context));
}

std::string Sha256File(const std::filesystem::path& path, std::string& error) {
  const auto fail = [&] {
    error = "Cannot read " + path.string() + ".";
    return std::string();
  };
  std::ifstream in(path, std::ios::binary);
  if (!in.is_open()) return fail();
  const auto buffer = std::make_unique<char[]>(kFileChunk);
  Sha256Context context;
  while (in) {
    in.read(buffer.get(), static_cast<std::streamsize>(kFileChunk));
    // The last read is usually short and sets the fail bit, yet gcount still reports its bytes, so
    // they are hashed before the loop tests the stream.
    const auto count = static_cast<std::size_t>(in.gcount());
    context.total += count;
    if (count != 0) Sha256Feed(context, buffer.get(), count);
  }
  // Only bad() signals a read error here; the fail bit is also set by a normal end of file.
  if (in.bad()) return fail();
  return Sha256DigestHex(Sha256Finish(context));
}

std::string ToLowerCopy(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    // An explicit range instead of tolower keeps the result independent of the locale and leaves
    // UTF-8 multibyte characters intact.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

}  // namespace qvx
