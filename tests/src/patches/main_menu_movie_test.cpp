// The movie patch and the class script, read back with the test reader of
// tests/fixtures/gfx_movie (never with the patcher's own parser).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "patches/main_menu_movie.h"
#include "patches/main_menu_script.h"
#include "qvx/sha256.h"
#include "tests/fixtures/gfx_movie.h"

namespace {

using tbx::test::BuildGfxMovie;
using tbx::test::GfxMovieOptions;
using tbx::test::TagView;
using Bytes = std::vector<uint8_t>;

// Describes the very movie it is given, so the size and digest checks pass and a test reaches the
// structure checks behind them.
tbx::MainMenuMovieFingerprint FingerprintOf(const Bytes& movie) {
  return {movie.size(), qvx::Sha256Hex(movie.data(), movie.size())};
}

// For tests of the structure alone. Tests of the size or digest check call PatchMainMenuMovie with
// a fingerprint of their own.
tbx::MoviePatchResult Patch(const Bytes& movie) {
  return tbx::PatchMainMenuMovie(movie.data(), movie.size(), FingerprintOf(movie));
}

// Little-endian, as SWF numbers are. The top byte is widened to unsigned first, because a shift by
// 24 could otherwise reach the sign bit of an int. The caller makes sure that four bytes are
// there.
uint32_t Le32(const Bytes& b, size_t at) {
  return b[at] | (b[at + 1] << 8) | (b[at + 2] << 16) | (static_cast<uint32_t>(b[at + 3]) << 24);
}
uint16_t Le16(const Bytes& b, size_t at) { return static_cast<uint16_t>(b[at] | (b[at + 1] << 8)); }

// An unreadable list is reported as a failure and returned empty, so later lookups find nothing
// instead of using a missing value.
std::vector<TagView> Tags(const Bytes& movie) {
  auto tags = tbx::test::ReadTags(movie, tbx::test::TopLevelStart(movie), movie.size());
  EXPECT_TRUE(tags.has_value());
  return tags.value_or(std::vector<TagView>{});
}

// The id is the first two data bytes of the tag, so shorter tags are passed over. Returns the
// first match, or null; the pointer leads into the given list and is valid only as long as that
// list is.
const TagView* FindTag(const std::vector<TagView>& tags, const Bytes& movie, uint16_t code, uint16_t id) {
  for (const TagView& t : tags) {
    if (t.code == code && t.data_length >= 2 && Le16(movie, t.data_offset) == id) return &t;
  }
  return nullptr;
}

std::vector<TagView> SpriteTags(const Bytes& movie, const TagView& sprite) {
  // A sprite's data begins with its id and its frame count, two bytes each, so its own tags start
  // at +4.
  auto tags = tbx::test::ReadTags(movie, sprite.data_offset + 4, sprite.data_offset + sprite.data_length);
  EXPECT_TRUE(tags.has_value());
  return tags.value_or(std::vector<TagView>{});
}

// Meant for tags of code 26. The reader gets the length of the tag's data as its bound and gives
// no value when it can't read the placement.
std::optional<tbx::test::PlaceObject2View> Place(const Bytes& movie, const TagView& tag) {
  return tbx::test::ReadPlaceObject2(movie.data() + tag.data_offset, tag.data_length);
}

TEST(MainMenuMovieTest, AddsTheExitRowAndTheClassScript) {
  const Bytes movie = BuildGfxMovie();
  ASSERT_GT(movie.size(), 1024u);
  // Kept to show that the patcher builds a new movie and leaves its input alone.
  const Bytes untouched = movie;
  const tbx::MoviePatchResult result = Patch(movie);
  ASSERT_EQ(result.code, tbx::MoviePatchCode::kPatched) << result.message;
  EXPECT_TRUE(result.message.empty());
  EXPECT_EQ(movie, untouched);
  const Bytes& out = result.bytes;
  const Bytes script = tbx::BuildMenuScriptPatch();

  // Bytes 4 to 7 of the header hold the file length, which must follow the growth.
  EXPECT_EQ(Le32(out, 4), out.size());
  const std::vector<TagView> before = Tags(movie);
  const std::vector<TagView> after = Tags(out);
  // One tag more, not two: the script is a top-level tag, while the row is added inside the
  // sprite.
  ASSERT_EQ(after.size(), before.size() + 1);

  // The script: a new top-level tag right after the class script, long header.
  const TagView* class_script = FindTag(after, out, 59, 130);
  ASSERT_NE(class_script, nullptr);
  // The result points into the list, so the difference is its index and the added tag has to be
  // the next entry.
  const size_t script_index = static_cast<size_t>(class_script - after.data()) + 1;
  ASSERT_LT(script_index, after.size());
  const TagView& added = after[script_index];
  EXPECT_EQ(added.code, 59);
  EXPECT_EQ(added.header_length, 6u);
  EXPECT_EQ(Le16(out, added.data_offset), 130);
  // Compared from the tag header on, so the script must be inserted exactly as its builder
  // returned it.
  EXPECT_TRUE(std::equal(script.begin(), script.end(), out.begin() + static_cast<long>(added.header_offset)));

  // The row: one sprite tag more, right after the last row's placement.
  const TagView* old_sprite = FindTag(before, movie, 39, 99);
  const TagView* sprite = FindTag(after, out, 39, 99);
  ASSERT_NE(old_sprite, nullptr);
  ASSERT_NE(sprite, nullptr);
  // The sprite keeps its long header. Its four length bytes are rewritten in place, so the header
  // itself doesn't grow.
  EXPECT_EQ(sprite->header_length, 6u);
  const std::vector<TagView> rows_before = SpriteTags(movie, *old_sprite);
  const std::vector<TagView> rows_after = SpriteTags(out, *sprite);
  ASSERT_EQ(rows_after.size(), rows_before.size() + 1);
  // Starts at the list's size as "not found", so a missing achievements row fails the range check
  // after the loop.
  size_t last_row = rows_after.size();
  for (size_t i = 0; i < rows_after.size(); ++i) {
    if (rows_after[i].code != 26) continue;
    auto p = Place(out, rows_after[i]);
    if (p && p->name == "mainMenu_achievements") last_row = i;
  }
  ASSERT_LT(last_row + 1, rows_after.size());
  const TagView& exit_tag = rows_after[last_row + 1];
  EXPECT_EQ(exit_tag.code, 26);
  // The sprite's length must grow by the whole new tag, header and data, and by nothing else.
  EXPECT_EQ(sprite->data_length, old_sprite->data_length + exit_tag.header_length + exit_tag.data_length);
  auto exit_row = Place(out, exit_tag);
  ASSERT_TRUE(exit_row.has_value());
  // No bytes may be left over behind the placement that was read.
  EXPECT_EQ(exit_row->consumed, exit_tag.data_length);
  // 0xA6 is 0x80 + 0x20 + 0x04 + 0x02: clip actions, name, matrix and character are present, and
  // the other fields are absent.
  EXPECT_EQ(exit_row->flags, 0xA6);
  // Deepest with a matrix is the background at 7; the PlaceObject3 at 40 has none.
  EXPECT_EQ(exit_row->depth, 8);
  EXPECT_EQ(exit_row->character, 22);
  EXPECT_EQ(exit_row->x, 2000);
  EXPECT_EQ(exit_row->y, 5100);
  EXPECT_EQ(exit_row->name, "mainMenu_exit");
  // This bit is the Construct event among the SWF clip event flags. The combined flags must equal
  // those of the single record below.
  EXPECT_EQ(exit_row->all_events, 0x00040000u);
  ASSERT_EQ(exit_row->clip_actions.size(), 1u);
  EXPECT_EQ(exit_row->clip_actions[0].events, 0x00040000u);
  // The list of clip actions ends with a flags field of zero.
  EXPECT_EQ(exit_row->clip_end_flag, 0u);
  const Bytes& actions = exit_row->clip_actions[0].actions;
  auto listed = tbx::test::Disassemble(actions.data(), 0, actions.size());
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 3u);
  EXPECT_EQ((*listed)[0].code, 0x96);
  // Each string takes a type byte, its characters and a closing zero: 1 + 14 + 1 for
  // "_actionCommand" and 1 + 13 + 1 for "TBX_EXIT_GAME", which makes 31.
  EXPECT_EQ((*listed)[0].length, 31);
  ASSERT_EQ((*listed)[0].push.size(), 2u);
  EXPECT_EQ((*listed)[0].push[0].text, "_actionCommand");
  EXPECT_EQ((*listed)[0].push[1].text, "TBX_EXIT_GAME");
  // 0x1D is SetVariable, which takes the name and the value pushed before it. The 0x00 after it
  // ends the actions.
  EXPECT_EQ((*listed)[1].code, 0x1D);
  EXPECT_EQ((*listed)[2].code, 0x00);

  // Everything else is the title's, byte for byte, but the two lengths.
  const auto at = [](const Bytes& b, size_t offset) { return b.begin() + static_cast<long>(offset); };
  // Nothing before the new row moves, so its offset in the patched movie is also the insertion
  // point in the original.
  const size_t a = exit_tag.header_offset;
  const size_t exit_size = exit_tag.header_length + exit_tag.data_length;
  // The script's place in the original: its offset in the output less the row inserted earlier in
  // the file.
  const size_t c = added.header_offset - exit_size;
  // In the long header the length follows the two bytes of code and marker.
  const size_t sprite_length = old_sprite->header_offset + 2;
  // Starts at 8, behind the file length. The four comparisons leave out only the two length fields
  // and the two inserted tags.
  EXPECT_TRUE(std::equal(at(movie, 8), at(movie, sprite_length), at(out, 8)));
  EXPECT_TRUE(std::equal(at(movie, sprite_length + 4), at(movie, a), at(out, sprite_length + 4)));
  // Between the insertions the title's bytes are shifted by the row alone; the comparison after
  // this one adds the script's size as well.
  EXPECT_TRUE(std::equal(at(movie, a), at(movie, c), at(out, a + exit_size)));
  EXPECT_TRUE(std::equal(at(movie, c), movie.end(), at(out, c + exit_size + script.size())));
}

TEST(MainMenuMovieTest, PatchedMovieIsRefusedOnItsSize) {
  const Bytes movie = BuildGfxMovie();
  const tbx::MoviePatchResult first = Patch(movie);
  ASSERT_EQ(first.code, tbx::MoviePatchCode::kPatched);
  const tbx::MoviePatchResult again =
      tbx::PatchMainMenuMovie(first.bytes.data(), first.bytes.size(), FingerprintOf(movie));
  EXPECT_EQ(again.code, tbx::MoviePatchCode::kOtherSize);
  EXPECT_EQ(again.message, "size " + std::to_string(first.bytes.size()));
  EXPECT_TRUE(again.bytes.empty());
}

TEST(MainMenuMovieTest, OtherDigestOfTheRightSizeIsCodeTwo) {
  const Bytes movie = BuildGfxMovie();
  tbx::MainMenuMovieFingerprint fingerprint = FingerprintOf(movie);
  // Has the length of a SHA-256 in hex but is not this movie's digest, while the size is left as
  // it was.
  fingerprint.sha256 = std::string(64, '0');
  const tbx::MoviePatchResult result = tbx::PatchMainMenuMovie(movie.data(), movie.size(), fingerprint);
  EXPECT_EQ(result.code, tbx::MoviePatchCode::kOtherDigest);
  // The message gives the digest that was found, not the expected one; the hook puts this text
  // behind "actual=" in its log line.
  EXPECT_EQ(result.message, "sha256 " + qvx::Sha256Hex(movie.data(), movie.size()));
  EXPECT_TRUE(result.bytes.empty());
}

TEST(MainMenuMovieTest, EachStructuralSurpriseIsRefused) {
  // Each case changes the options of an otherwise valid movie and names the exact refusal, so a
  // case that fails for another reason is noticed.
  struct Case {
    const char* name;
    std::function<void(GfxMovieOptions&)> change;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"signature", [](GfxMovieOptions& o) { o.bad_signature = true; }, "header"},
      {"version", [](GfxMovieOptions& o) { o.bad_version = true; }, "header"},
      {"file length", [](GfxMovieOptions& o) { o.bad_file_length = true; }, "header"},
      {"no End", [](GfxMovieOptions& o) { o.no_end_tag = true; }, "top-level tags"},
      {"after End", [](GfxMovieOptions& o) { o.bytes_after_end = true; }, "top-level tags"},
      {"two scripts", [](GfxMovieOptions& o) { o.duplicate_class_script = true; }, "duplicate menu class script"},
      {"two sprites", [](GfxMovieOptions& o) { o.duplicate_sprite = true; }, "duplicate menu sprite"},
      {"no marker", [](GfxMovieOptions& o) { o.no_class_script = true; }, "menu sprite or class script not found"},
      {"short sprite", [](GfxMovieOptions& o) { o.short_sprite_header = true; },
       "menu sprite or class script not found"},
      {"sprite list", [](GfxMovieOptions& o) { o.broken_sprite_tags = true; }, "menu sprite tags"},
      {"duplicate name", [](GfxMovieOptions& o) { o.duplicate_instance = true; }, "duplicate instance mainMenu_cups"},
      {"row gone", [](GfxMovieOptions& o) { o.rows.erase(o.rows.begin() + 2); }, "missing row mainMenu_exhibition"},
      {"row character", [](GfxMovieOptions& o) { o.rows[3].character = 23; }, "missing row mainMenu_extras"},
      {"name off its data", [](GfxMovieOptions& o) { o.truncated_row_name = true; }, "missing row mainMenu_extras"},
      {"matrix off its data", [](GfxMovieOptions& o) { o.truncated_row_matrix = true; },
       "missing row mainMenu_challenges"},
      {"exit present", [](GfxMovieOptions& o) { o.exit_row_present = true; }, "exit row already present"},
      {"x apart", [](GfxMovieOptions& o) { o.rows[4].x = 2001; }, "row spacing"},
      {"3 twips",
       [](GfxMovieOptions& o) {
         // All rows lie at 100 and the last moves to 103. Three twips over the four gaps between
         // five rows is less than one twip per gap, which leaves no usable pitch for a sixth row.
         for (auto& r : o.rows) r.y = 100;
         o.rows[4].y = 103;
       },
       "row spacing"},
      {"script first", [](GfxMovieOptions& o) { o.script_before_sprite = true; }, "insertion points"},
  };
  for (const Case& c : cases) {
    GfxMovieOptions options;
    c.change(options);
    const Bytes movie = BuildGfxMovie(options);
    const Bytes copy = movie;
    // Patch makes a new fingerprint from the changed movie. With a fixed one, each case would stop
    // at the size or digest check.
    const tbx::MoviePatchResult result = Patch(movie);
    EXPECT_EQ(result.code, tbx::MoviePatchCode::kStructureNotAsRequired) << c.name;
    EXPECT_EQ(result.message, c.message) << c.name;
    // A refusal hands out no bytes, so a half-patched movie can't reach a caller.
    EXPECT_TRUE(result.bytes.empty()) << c.name;
    EXPECT_EQ(movie, copy) << c.name;
  }
}

TEST(MainMenuMovieTest, FourTwipsApartIsEnoughAndTheRowLandsOnePitchBelow) {
  GfxMovieOptions options;
  // The rows lie at -10, -9, -8, -7 and -6. From first to last that is 4 twips, so the pitch is 4
  // / 4 = 1, the smallest that is accepted. Negative positions also test the signed fields.
  for (size_t k = 0; k < options.rows.size(); ++k) options.rows[k].y = -10 + static_cast<int32_t>(k);
  options.rows[4].y = -6;
  const Bytes movie = BuildGfxMovie(options);
  const tbx::MoviePatchResult result = Patch(movie);
  ASSERT_EQ(result.code, tbx::MoviePatchCode::kPatched) << result.message;
  const std::vector<TagView> tags = Tags(result.bytes);
  const TagView* sprite = FindTag(tags, result.bytes, 39, 99);
  ASSERT_NE(sprite, nullptr);
  // The position is checked only inside the loop, so without this flag a movie with no exit row
  // would pass.
  bool found = false;
  for (const TagView& t : SpriteTags(result.bytes, *sprite)) {
    auto p = t.code == 26 ? Place(result.bytes, t) : std::nullopt;
    if (p && p->name == "mainMenu_exit") {
      found = true;
      EXPECT_EQ(p->y, -5);  // -6 + 4 / 4
    }
  }
  EXPECT_TRUE(found);
}

TEST(MainMenuMovieTest, FrameRectangleReachingPastTheMovieIsRefused) {
  // 31-bit rectangle fields put the tag list's start past the end of 20 bytes.
  Bytes movie{'G', 'F', 'X', 9, 20, 0, 0, 0, 0xF8};
  // Padded to the 20 bytes that the header announces, so the file length is right. The rectangle
  // alone takes 5 + 4 * 31 = 129 bits, which is 17 bytes from offset 8 and ends at 25.
  movie.resize(20, 0);
  const tbx::MoviePatchResult result = Patch(movie);
  EXPECT_EQ(result.code, tbx::MoviePatchCode::kStructureNotAsRequired);
  EXPECT_EQ(result.message, "top-level tags");
}

TEST(MainMenuMovieTest, TagListsAndPlacementsStayInsideTheirData) {
  const Bytes movie = BuildGfxMovie();
  const size_t start = tbx::test::TopLevelStart(movie);
  EXPECT_TRUE(tbx::ParseGfxTags(movie.data(), movie.size(), start, movie.size()).ok);
  // The start lies behind the end here; in the next line the end lies behind the data. Both ranges
  // must be refused.
  EXPECT_FALSE(tbx::ParseGfxTags(movie.data(), movie.size(), start + 1, start).ok);
  EXPECT_FALSE(tbx::ParseGfxTags(movie.data(), movie.size(), start, movie.size() + 1).ok);
  // One byte less cuts the two-byte End tag in half.
  EXPECT_FALSE(tbx::ParseGfxTags(movie.data(), movie.size(), start, movie.size() - 1).ok);
  // The low six bits of 0xFF are all set, which marks a long header. Four length bytes must follow
  // and only two do.
  const Bytes long_cut{0xFF, 0x00, 0x10, 0x00};  // long header without its 4 length bytes
  EXPECT_FALSE(tbx::ParseGfxTags(long_cut.data(), long_cut.size(), 0, long_cut.size()).ok);
  // The low six bits of 0x45 are 5, the announced length.
  const Bytes past{0x45, 0x00, 0x01};  // 5 data bytes announced, 1 there
  EXPECT_FALSE(tbx::ParseGfxTags(past.data(), past.size(), 0, past.size()).ok);

  struct Case {
    const char* name;
    uint16_t code;
    Bytes data;
    bool ok;
  };
  // Flag 0x04 announces a matrix, and a placement without one gives no value. In 0x1F the bits
  // after the two zero flags say 15 bits per offset, with one bit left; 0xFF asks for two 31-bit
  // scales. 0xBC announces four 15-bit colour terms with two bits left. Code 70 has a second flag
  // byte, where 0x08 puts a class name before the matrix.
  const std::vector<Case> cases = {
      {"two bytes", 26, {0x06, 0x01}, false},
      {"no matrix", 26, {0x02, 0x01, 0x00, 0x16, 0x00}, false},
      {"bit count past the data", 26, {0x04, 0x01, 0x00, 0x1F}, false},
      {"scale past the data", 26, {0x04, 0x01, 0x00, 0xFF}, false},
      {"name without zero", 26, {0x24, 0x01, 0x00, 0x00, 'a', 'b'}, false},
      {"class name without zero", 70, {0x04, 0x08, 0x01, 0x00, 'C'}, false},
      {"class name then matrix", 70, {0x04, 0x08, 0x01, 0x00, 'C', 0, 0x00}, true},
      {"zero-bit matrix", 26, {0x04, 0x01, 0x00, 0x00}, true},
      {"colour transform past the data", 26, {0x0C, 0x01, 0x00, 0x00, 0xBC}, false},
      {"ratio past the data", 26, {0x14, 0x01, 0x00, 0x00, 0x00}, false},
  };
  for (const Case& c : cases) {
    Bytes tag = c.data;
    // The bytes hold the tag's data without a header, so the record starts at 0 and spans all of
    // them.
    tbx::GfxTagRecord record{c.code, 0, 0, 0, tag.size()};
    EXPECT_EQ(tbx::ParsePlaceObject(tag.data(), tag.size(), record).has_value(), c.ok) << c.name;
  }
  // A record reaching past the bytes given is refused before any read.
  const Bytes three{0x04, 0x01, 0x00};
  // Eight data bytes are announced and three exist, so the record must be checked against the size
  // before the flags are read.
  EXPECT_FALSE(tbx::ParsePlaceObject(three.data(), three.size(), {26, 0, 0, 1, 8}).has_value());
}

TEST(MainMenuMovieTest, ExitRowMatrixUsesTheFewestBits) {
  // The expected width is a sign bit plus the bits of the magnitude. 3 is 11 in binary and takes 3
  // bits, 4 is 100 and takes 4, 8 takes 5 and so does -8. 0 still gets one bit.
  const std::vector<std::pair<int32_t, uint32_t>> cases = {{0, 1}, {1, 2}, {2, 3},  {3, 3},  {4, 4},
                                                           {7, 4}, {8, 5}, {-8, 5}, {-1, 2}, {1 << 20, 22}};
  for (const auto& [value, bits] : cases) {
    // Both offsets share one bit count. With the value on one axis and 0 on the other, the larger
    // of the two has to set it, whichever axis it is on.
    for (const bool on_x : {true, false}) {
      const int32_t x = on_x ? value : 0;
      const int32_t y = on_x ? 0 : value;
      const Bytes tag = tbx::BuildExitRowPlacement(9, x, y);
      // Stops here when the tag is too short for the header reads below.
      ASSERT_GE(tag.size(), 6u);
      // Six low bits of 0x3F mean a long header of 6 bytes; otherwise the length is in those bits
      // and the header has 2.
      const size_t header = (Le16(tag, 0) & 0x3F) == 0x3F ? 6 : 2;
      EXPECT_EQ(Le16(tag, 0) >> 6, 26);
      auto view = tbx::test::ReadPlaceObject2(tag.data() + header, tag.size() - header);
      ASSERT_TRUE(view.has_value()) << value;
      EXPECT_EQ(view->translate_bits, bits) << value;
      EXPECT_EQ(view->x, x);
      EXPECT_EQ(view->y, y);
      EXPECT_EQ(view->depth, 9);
      EXPECT_EQ(view->consumed, tag.size() - header);
    }
  }
}

// --- The class script -------------------------------------------------------

struct Script {
  // The whole tag with its header. The offsets in the actions and function records count from its
  // first byte.
  Bytes tag;
  size_t start = 0;  // first action
  // One flat list in file order that also holds the actions inside function bodies, which is why
  // Body can pick them out by offset.
  std::vector<tbx::test::AvmAction> actions;

  Script() : tag(tbx::BuildMenuScriptPatch()) {
    // Six bytes of long header and the two-byte sprite id come before the actions.
    start = 6 + 2;
    // If the bytes can't be disassembled the list stays empty, and the tests must expect lookups
    // to find nothing.
    actions = tbx::test::Disassemble(tag.data(), start, tag.size()).value_or(std::vector<tbx::test::AvmAction>{});
  }
  // The function defined right after a push of {register 1, method}.
  const tbx::test::AvmAction* Function(const std::string& method) const {
    // Begins at 1 because each function is recognised by the push before it. That push must hold
    // exactly two values, which tells it apart from the four-value push that saves the old method.
    for (size_t i = 1; i < actions.size(); ++i) {
      const auto& push = actions[i - 1].push;
      if (actions[i].function && push.size() == 2 && push[1].text == method) return &actions[i];
    }
    return nullptr;
  }
  // Returns pointers into the action list, so they are good only while this Script lives. The
  // range excludes its end, so the action that stores the finished function is not part of the
  // body.
  std::vector<const tbx::test::AvmAction*> Body(const tbx::test::AvmAction& f) const {
    std::vector<const tbx::test::AvmAction*> body;
    const size_t end = f.function->body_offset + f.function->body_length;
    for (const auto& a : actions) {
      if (a.offset >= f.function->body_offset && a.offset < end) body.push_back(&a);
    }
    return body;
  }
};

TEST(MenuScriptTest, TagIsALongDoInitActionForTheMenuClass) {
  const Script s;
  EXPECT_EQ(Le16(s.tag, 0) >> 6, 59);
  EXPECT_EQ(Le16(s.tag, 0) & 0x3F, 0x3F);
  // The length counts everything behind the six header bytes, the sprite id included.
  EXPECT_EQ(Le32(s.tag, 2), s.tag.size() - 6);
  EXPECT_EQ(Le16(s.tag, 6), 130);
  ASSERT_FALSE(s.actions.empty());
  EXPECT_EQ(s.actions.back().code, 0x00);
  // The closing End action must use up the tag, with no stray bytes behind it.
  EXPECT_EQ(s.actions.back().end(), s.tag.size());
  // Prelude: tumboRacers.mainMenu.TRMainMenuRoot.prototype into register 1.
  ASSERT_GE(s.actions.size(), 10u);
  EXPECT_EQ(s.actions[0].push[0].text, "tumboRacers");
  EXPECT_EQ(s.actions[6].push[0].text, "prototype");
  // 0x87 stores the prototype in register 1 but leaves it on the stack. The Pop (0x17) after it
  // takes it off, and the methods are later set through the register.
  EXPECT_EQ(s.actions[8].code, 0x87);
  EXPECT_EQ(s.actions[8].store_register, 1);
  EXPECT_EQ(s.actions[9].code, 0x17);
  std::string why;
  // Zero means that each pushed value is used or dropped by the end of the script.
  EXPECT_EQ(tbx::test::StackDepthAtEnd(s.tag.data(), s.start, s.tag.size(), &why), 0) << why;
}

TEST(MenuScriptTest, EachMethodIsSavedAndReplacedByABalancedFunction) {
  const Script s;
  // Each method is paired with the name under which the title's own version is kept, so that the
  // replacement can still call it.
  const std::vector<std::pair<std::string, std::string>> methods = {{"onLoad", "TBX_BaseOnLoad"},
                                                                    {"OnTabItemSelected", "TBX_BaseOnTabItemSelected"},
                                                                    {"OnGamepadA", "TBX_BaseOnGamepadA"}};
  for (const auto& [method, base] : methods) {
    const tbx::test::AvmAction* f = s.Function(method);
    ASSERT_NE(f, nullptr) << method;
    // The distance from the list's start gives the index, which is then used to look at the
    // actions before the function.
    const size_t index = static_cast<size_t>(f - s.actions.data());
    // push r1, base, r1, method; GetMember; SetMember; push r1, method.
    ASSERT_GE(index, 4u);
    // GetMember uses up the upper pair, register 1 and the method's name, and leaves the old
    // method. SetMember then stores that under the base name. This must come before the new
    // function takes the method's place, or the title's version would be lost.
    const auto& save = s.actions[index - 4].push;
    ASSERT_EQ(save.size(), 4u) << method;
    // Push type 4 is a register, not a string.
    EXPECT_EQ(save[0].type, 4);
    EXPECT_EQ(save[1].text, base);
    EXPECT_EQ(save[3].text, method);
    EXPECT_EQ(s.actions[index - 3].code, 0x4E);
    EXPECT_EQ(s.actions[index - 2].code, 0x4F);

    const tbx::test::AvmFunction2& fn = *f->function;
    EXPECT_EQ(fn.name, "");
    // Registers 0 to 2: "this" is preloaded into 1, and 2 is free for a parameter.
    EXPECT_EQ(fn.register_count, 3);
    // 0x0029 is 0x01 + 0x08 + 0x20: "this" is preloaded, while "arguments" and "super" are not
    // created.
    EXPECT_EQ(fn.flags, 0x0029);
    // The record's length stops at the body length field; the body follows it.
    EXPECT_EQ(fn.body_offset, f->offset + 3 + fn.record_length);
    const size_t end = fn.body_offset + fn.body_length;
    const auto after = std::find_if(s.actions.begin(), s.actions.end(),
                                    [&](const tbx::test::AvmAction& a) { return a.offset == end; });
    ASSERT_NE(after, s.actions.end()) << method;
    // The action directly behind the body must be the SetMember that puts the new function on the
    // prototype. A wrong body length would miss it.
    EXPECT_EQ(after->code, 0x4F) << method;
    std::string why;
    EXPECT_EQ(tbx::test::StackDepthAtEnd(s.tag.data(), fn.body_offset, end, &why), 0) << method << ": " << why;
  }
  const auto& params = s.Function("OnTabItemSelected")->function->params;
  ASSERT_EQ(params.size(), 1u);
  // The parameter goes to register 2, clear of the "this" in register 1.
  EXPECT_EQ(params[0].first, 2);
  EXPECT_EQ(params[0].second, "actionCommand");
  EXPECT_TRUE(s.Function("onLoad")->function->params.empty());
}

TEST(MenuScriptTest, OnLoadAsksForTheOnlineMenuKeyAndSyncsTheDescription) {
  const Script s;
  std::vector<std::string> texts;
  for (const auto* a : s.Body(*s.Function("onLoad"))) {
    for (const auto& v : a->push) {
      // Type 0 is a string. Registers and numbers are left out, so the list shows the names and
      // texts in the order they are pushed.
      if (v.type == 0) texts.push_back(v.text);
    }
  }
  // The title's own onLoad comes first, then the request with the online menu key, then the
  // description text. Arguments are pushed before the object and method they are for, so the
  // description key stands ahead of CreateSyncText, and it appears again for
  // AddTextFieldToSyncText.
  const std::vector<std::string> wanted = {"TBX_BaseOnLoad",
                                           "TBX_ONLINE_MENU",
                                           "RequestTextFieldUpdate",
                                           "flash",
                                           "external",
                                           "ExternalInterface",
                                           "call",
                                           "mainMenu_exit_description",
                                           "com",
                                           "briskoLib",
                                           "LocalizationTextSet",
                                           "getInstance",
                                           "CreateSyncText",
                                           "TextField",
                                           "txtDescription",
                                           "mainMenu_exit_description",
                                           "com",
                                           "briskoLib",
                                           "LocalizationTextSet",
                                           "getInstance",
                                           "AddTextFieldToSyncText"};
  EXPECT_EQ(texts, wanted);
}

TEST(MenuScriptTest, BranchesSkipExactlyTheirBlocks) {
  const Script s;
  {
    const auto* f = s.Function("OnTabItemSelected");
    const auto body = s.Body(*f);
    const size_t end = f->function->body_offset + f->function->body_length;
    // 0x9D is ActionIf, the conditional branch.
    auto branch = std::find_if(body.begin(), body.end(), [](const auto* a) { return a->code == 0x9D; });
    ASSERT_NE(branch, body.end());
    // When the branch is taken the method is over, so the notify block must be the last thing in
    // the body.
    EXPECT_EQ((*branch)->branch_target, end);
    // What it skips: the push of the notify arguments through the Pop of the call.
    const auto first = branch + 1;
    ASSERT_NE(first, body.end());
    ASSERT_EQ((*first)->push.size(), 3u);
    EXPECT_EQ((*first)->push[0].text, "mainMenu_exit_description");
    // The Pop drops the result of the notify call, which keeps the stack balanced on both paths.
    EXPECT_EQ(body.back()->code, 0x17);
    EXPECT_EQ(body[body.size() - 3]->push.at(0).text, "NotifyTextFieldExternalCall");
    // Nothing but the notify block lies between the branch and its target.
    for (auto it = first; it != body.end(); ++it) {
      // The base call has to lie ahead of the branch, so the title's handler runs whether or not
      // the exit row was selected.
      for (const auto& v : (*it)->push) EXPECT_NE(v.text, "TBX_BaseOnTabItemSelected");
    }
  }
  {
    // Here the base call is one of two alternatives. A taken ActionIf goes to it; otherwise the
    // exit request runs and the Jump (0x99) leaves past it.
    const auto* f = s.Function("OnGamepadA");
    const auto body = s.Body(*f);
    const size_t end = f->function->body_offset + f->function->body_length;
    auto if_action = std::find_if(body.begin(), body.end(), [](const auto* a) { return a->code == 0x9D; });
    auto jump = std::find_if(body.begin(), body.end(), [](const auto* a) { return a->code == 0x99; });
    ASSERT_NE(if_action, body.end());
    ASSERT_NE(jump, body.end());
    EXPECT_EQ((*jump)->branch_target, end);
    // The ActionIf lands on the first byte of the base call: push 0, register 1, the name.
    auto base_call = std::find_if(body.begin(), body.end(), [](const auto* a) {
      return a->push.size() == 3 && a->push[2].text == "TBX_BaseOnGamepadA";
    });
    ASSERT_NE(base_call, body.end());
    // A target even one byte off would start in the middle of an action.
    EXPECT_EQ((*if_action)->branch_target, (*base_call)->offset);
    // The base call starts right behind the Jump, so no action lies between the two alternatives.
    EXPECT_EQ((*jump)->end(), (*base_call)->offset);
    // Between the two: the text request for TBX_EXIT_GAME.
    EXPECT_EQ((*(if_action + 1))->push.at(0).text, "TBX_EXIT_GAME");
  }
}

TEST(MenuScriptTest, TagHeadersSwitchToTheLongFormAbove62Bytes) {
  // The short header has six bits for the length, and 63 marks the long form, so 62 is the largest
  // short length. The sizes test both sides of that limit, an empty tag and one far above it.
  for (const size_t size : {0u, 1u, 62u, 63u, 300u}) {
    const Bytes tag = tbx::MakeGfxTag(26, Bytes(size, 0xAB));
    const bool long_form = size > 62;
    // A body of 62 bytes gives a tag of 64 bytes, and one of 63 gives 69.
    ASSERT_EQ(tag.size(), size + (long_form ? 6 : 2));
    EXPECT_EQ(Le16(tag, 0) >> 6, 26);
    if (long_form) {
      EXPECT_EQ(Le16(tag, 0) & 0x3F, 0x3F);
      EXPECT_EQ(Le32(tag, 2), size);
    } else {
      EXPECT_EQ(Le16(tag, 0) & 0x3F, size);
    }
  }
}

}  // namespace
