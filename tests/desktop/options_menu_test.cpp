// The PC options menu as a model: pages, rows, copies, rebinding and the
// ways out, driven by SDL events built in the test.
#include <SDL.h>
#include <gtest/gtest.h>

#include <string>

#include "src/desktop/options_menu.h"
#include "tests/support/desktop_fixture.h"

namespace corvanta {
namespace {

using testing::click;
constexpr auto pad = testing::pad_press;

// EXPECT_TRUE does not stop the function, and ASSERT_TRUE cannot be used where a value is
// returned. The empty Controls keep a failed parse from being dereferenced.
Controls default_controls() {
  auto c = parse_controls(default_controls_text());
  EXPECT_TRUE(c) << c.error().message;
  return c ? *c : Controls{};
}

LanguagePackInfo pack(std::string file, std::string label) { return {std::move(file), std::move(label), {}}; }

// save_and_quit adds the row that saves the game before leaving, and quit_page opens the menu
// directly on the quit page instead of the main one.
OptionsMenu options_menu(std::vector<LanguagePackInfo> packs = {}, bool save_and_quit = false, bool quit_page = false) {
  return open_options(OptionsMenuStart{default_controls(), std::nullopt, PresentationSettings{}, false,
                                       std::move(packs), save_and_quit, quit_page});
}

OptionsAction press_in_options(OptionsMenu& m, SDL_Keycode sym, bool repeat = false) { return handle_event(m, testing::key_press(sym, repeat)); }

// Walks with Down and relies on the wrap to reach rows above the current one. The row must exist
// on the page and no capture may be running, since a capture takes the Down key for itself;
// otherwise the loop never ends.
void select(OptionsMenu& m, std::size_t row) {
  while (m.selection != row) press_in_options(m, SDLK_DOWN);
}

// The main page has 12 rows, so Up from row 0 lands on 11. The menu must report the same number of
// rows through item_count and options_rows on the pages visited.
TEST(OptionsMenu, ArrowsWrapOverEveryPagesRows) {
  auto m = options_menu({pack("de.json", "Deutsch")});
  press_in_options(m, SDLK_UP);
  EXPECT_EQ(m.selection, 11u);
  EXPECT_TRUE(m.play_sound);
  press_in_options(m, SDLK_DOWN);
  EXPECT_EQ(m.selection, 0u);
  // A held Down repeats; other repeated keys do nothing.
  press_in_options(m, SDLK_DOWN, true);
  EXPECT_EQ(m.selection, 1u);
  // Enter held down must not open the page under the cursor.
  EXPECT_EQ(press_in_options(m, SDLK_RETURN, true), OptionsAction::None);
  EXPECT_EQ(m.page, OptionsPage::Main);

  struct Case {
    std::size_t main_row;
    OptionsPage page;
    std::size_t rows, first_selection;
  };
  // The language page counts the original text, the one pack and "Back", which makes 3. The quit
  // page starts on row 1, its "Back", so an Enter pressed straight after opening it does not quit.
  for (auto c : {Case{1, OptionsPage::Bindings, 10, 0}, Case{2, OptionsPage::Bindings, 13, 0},
                 Case{3, OptionsPage::Bindings, 11, 0}, Case{5, OptionsPage::Graphics, 4, 0},
                 Case{7, OptionsPage::Hud, 5, 0}, Case{8, OptionsPage::Language, 3, 0},
                 Case{11, OptionsPage::Quit, 2, 1}}) {
    select(m, c.main_row);
    EXPECT_EQ(press_in_options(m, SDLK_RETURN), OptionsAction::None);
    EXPECT_EQ(m.page, c.page) << c.main_row;
    EXPECT_EQ(item_count(m), c.rows) << c.main_row;
    EXPECT_EQ(options_rows(m).size(), c.rows) << c.main_row;
    EXPECT_EQ(m.selection, c.first_selection) << c.main_row;
    // Escape returns to the row that opened the page.
    EXPECT_EQ(press_in_options(m, SDLK_ESCAPE), OptionsAction::None);
    EXPECT_EQ(m.page, OptionsPage::Main);
    EXPECT_EQ(m.selection, c.main_row);
  }
}

// Changes made through the menu land in its own controls and settings. Saving or discarding is
// only reported as an action for the caller to carry out, which is why the same menu can go on
// being used after SaveAndReturn.
TEST(OptionsMenu, EditsStayInTheCopies) {
  auto m = options_menu();
  const Controls live = m.controls;
  press_in_options(m, SDLK_RETURN);  // control mode
  EXPECT_NE(m.controls.mode, live.mode);
  select(m, 4);
  press_in_options(m, SDLK_RIGHT);  // renderer, by arrow
  EXPECT_EQ(m.settings.renderer, RendererMode::Original);
  select(m, 6);
  press_in_options(m, SDLK_LEFT);
  EXPECT_TRUE(m.fullscreen);
  select(m, 5);
  press_in_options(m, SDLK_RETURN);
  // The graphics page opened on row 0, the textures, so the arrow steps that row at once.
  press_in_options(m, SDLK_RIGHT);
  EXPECT_EQ(m.settings.textures, TextureMode::Affine);
  EXPECT_EQ(options_message(m), "Affine: experimental PS1-style texture distortion.");
  press_in_options(m, SDLK_DOWN);
  press_in_options(m, SDLK_RETURN);
  EXPECT_EQ(m.settings.aspect, AspectMode::Original);
  EXPECT_EQ(options_rows(m)[1].second, "Original 3:2");
  // The message belongs to the selected row, so it changed when the selection moved from textures
  // to aspect.
  EXPECT_EQ(options_message(m), "16:9 expands the world. Menus keep original aspect.");
  // Save and return, Discard and return.
  press_in_options(m, SDLK_ESCAPE);
  select(m, 9);
  EXPECT_EQ(press_in_options(m, SDLK_RETURN), OptionsAction::SaveAndReturn);
  select(m, 10);
  EXPECT_EQ(handle_event(m, pad(SDL_CONTROLLER_BUTTON_A)), OptionsAction::DiscardAndReturn);
  // Escape on the main page is the same as choosing the discard row.
  EXPECT_EQ(press_in_options(m, SDLK_ESCAPE), OptionsAction::DiscardAndReturn);
}

// Follows one page through a whole series of edits, so later steps depend on the bindings left by
// earlier ones. Enter starts a capture that replaces the list, Insert one that adds to it, and a
// refused input leaves both the list and the capture as they were.
TEST(OptionsMenu, RebindingCapturesReplacesAddsClearsAndRefusesConflicts) {
  auto m = options_menu();
  select(m, 1);
  press_in_options(m, SDLK_RETURN);  // classic bindings
  ASSERT_EQ(m.page, OptionsPage::Bindings);
  // Replace A (row 0) with K.
  press_in_options(m, SDLK_RETURN);
  EXPECT_EQ(m.capture, CaptureMode::Replace);
  EXPECT_EQ(options_hint(m), "Press a key / mouse button. Esc: cancel capture");
  press_in_options(m, SDLK_k);
  EXPECT_EQ(m.capture, CaptureMode::None);
  EXPECT_EQ(m.message, "Binding updated (not saved yet)");
  EXPECT_EQ(options_rows(m)[0].second, "K");
  // Insert adds the middle mouse button.
  press_in_options(m, SDLK_INSERT);
  EXPECT_EQ(m.capture, CaptureMode::Add);
  // The point 5, 5 lies outside the rows; during a capture the button itself is what counts, not
  // where it was pressed.
  handle_event(m, click(5, 5, SDL_BUTTON_MIDDLE));
  EXPECT_EQ(options_rows(m)[0].second, "K, MouseMiddle");
  // B's key on A conflicts: the copy stays and the capture goes on.
  const std::string b_keys = options_rows(m)[1].second;
  press_in_options(m, SDLK_RETURN);
  // Read from the menu rather than written out, so the test follows a change of the default keys.
  // It needs B's first binding to be a keyboard key.
  const BindingList b = m.controls.gba[1];
  SDL_Event b_key = testing::key_press(SDLK_UNKNOWN);
  // Captured keys are stored as scancodes, so the scancode alone has to name B's key and the
  // keycode can stay unknown.
  b_key.key.keysym.scancode = static_cast<SDL_Scancode>(b.at(0));
  handle_event(m, b_key);
  EXPECT_EQ(m.capture, CaptureMode::Replace);
  EXPECT_TRUE(m.message.starts_with("Binding error: ")) << m.message;
  EXPECT_EQ(options_rows(m)[0].second, "K, MouseMiddle");
  // Escape cancels only the capture; a second Escape leaves the page.
  EXPECT_EQ(press_in_options(m, SDLK_ESCAPE), OptionsAction::None);
  EXPECT_EQ(m.capture, CaptureMode::None);
  EXPECT_EQ(m.page, OptionsPage::Bindings);
  EXPECT_EQ(m.message, "");
  // A handheld button cannot be left without a key.
  press_in_options(m, SDLK_DOWN);
  // Clearing runs the same check as capturing: the button would end up without a binding, so the
  // edit is refused and the old keys remain.
  press_in_options(m, SDLK_DELETE);
  EXPECT_TRUE(m.message.starts_with("Binding error: ")) << m.message;
  EXPECT_EQ(options_rows(m)[1].second, b_keys);
  // The refused clear started no capture, so a single Escape is enough to leave the page.
  press_in_options(m, SDLK_ESCAPE);
  EXPECT_EQ(m.page, OptionsPage::Main);
  EXPECT_EQ(m.selection, 1u);
}

// Covers two rows that behave unlike the handheld buttons: one is a toggle and has no binding, the
// other may be left with none at all.
TEST(OptionsMenu, MouseAimRowAndCameraKey) {
  auto m = options_menu();
  select(m, 2);
  press_in_options(m, SDLK_RETURN);
  select(m, 12);
  EXPECT_EQ(options_rows(m)[12].first, "Mouse aim (exp.)");
  EXPECT_EQ(options_hint(m), "Enter / left / right: toggle   Esc: back");
  const bool aim = m.controls.mouse_aim;
  // Insert and Delete would start a capture or clear the list on a binding row, but here they
  // toggle as well.
  for (SDL_Keycode k : {SDLK_LEFT, SDLK_RIGHT, SDLK_RETURN, SDLK_INSERT, SDLK_DELETE}) {
    press_in_options(m, k);
    EXPECT_NE(m.controls.mouse_aim, aim) << SDL_GetKeyName(k);
    // Puts the old value back, so each key is tested from the same state and an even number of
    // toggles cannot hide a key that did nothing.
    m.controls.mouse_aim = aim;
  }
  EXPECT_EQ(m.capture, CaptureMode::None);
  // The graphics page's camera key binds into the shortcuts.
  press_in_options(m, SDLK_ESCAPE);
  select(m, 5);
  press_in_options(m, SDLK_RETURN);
  select(m, 2);
  press_in_options(m, SDLK_RETURN);
  press_in_options(m, SDLK_F9);
  // The list holds only the new key, because Enter replaces whatever was bound before.
  EXPECT_EQ(m.controls.cycle_camera, BindingList{SDL_SCANCODE_F9});
  EXPECT_EQ(options_rows(m)[2].second, "F9");
  // Backspace clears just as Delete does. Unlike a handheld button, the camera shortcut may be
  // empty.
  press_in_options(m, SDLK_BACKSPACE);
  EXPECT_EQ(m.message, "Binding cleared (not saved yet)");
  EXPECT_EQ(options_rows(m)[2].second, "None");
  // A capture takes the arrows too; "Back" cancels a capture first and
  // stays on the page.
  press_in_options(m, SDLK_INSERT);
  press_in_options(m, SDLK_DOWN);  // a gameplay key: refused, the capture goes on
  EXPECT_EQ(m.selection, 2u);
  EXPECT_TRUE(m.message.starts_with("Binding error: ")) << m.message;
  EXPECT_EQ(m.capture, CaptureMode::Add);
  // Set directly, because the running capture would take an arrow key as input. Row 3 is this
  // page's "Back".
  m.selection = 3;
  EXPECT_EQ(activate(m), OptionsAction::None);
  EXPECT_EQ(m.capture, CaptureMode::None);
  EXPECT_EQ(m.page, OptionsPage::Graphics);
}

// Row 0 changes the three sizes together and reads "Custom" while they differ. A mixed setting
// steps as 100% would: Right wraps round to 50%, and Left goes down to 85%.
TEST(OptionsMenu, HudSizesStepByRow) {
  auto m = options_menu();
  select(m, 7);
  press_in_options(m, SDLK_RETURN);
  m.settings.hud = {HudSize::Half, HudSize::Original, HudSize::Original};
  EXPECT_EQ(options_rows(m)[0].second, "Custom");
  press_in_options(m, SDLK_RIGHT);
  EXPECT_EQ(m.settings.hud, (HudSettings{HudSize::Half, HudSize::Half, HudSize::Half}));
  EXPECT_EQ(options_rows(m)[0].second, "50%");
  m.settings.hud = {HudSize::Half, HudSize::Original, HudSize::Original};
  press_in_options(m, SDLK_LEFT);
  EXPECT_EQ(m.settings.hud, (HudSettings{HudSize::Large, HudSize::Large, HudSize::Large}));
  press_in_options(m, SDLK_DOWN);
  // Left has just set the three sizes to Large, which is the 85 the radar starts from. Only the
  // radar moves from here, and the step after 100 wraps to the smallest size.
  press_in_options(m, SDLK_RETURN);  // radar: 85 -> 100
  press_in_options(m, SDLK_RETURN);  // 100 -> 50
  EXPECT_EQ(m.settings.hud.radar, HudSize::Half);
  EXPECT_EQ(options_rows(m)[1].second, "50%");
  select(m, 4);
  press_in_options(m, SDLK_RETURN);
  // The sizes were the radar at 50% and the rest at 85%, so matching the defaults shows that the
  // last row resets them together.
  EXPECT_EQ(m.settings.hud, HudSettings{});
  EXPECT_EQ(options_message(m), "Enhanced world view only. Original HUD stays at 100%.");
}

// The file name identifies a pack, while its label is only for display. The list shows the label
// without its bracketed ending, and the main page shows it in full.
TEST(OptionsMenu, LanguagePageChoosesPacksByFileName) {
  auto m = options_menu({pack("de.json", "Deutsch (Fan translation)"), pack("ru.json", "Russkiy")});
  EXPECT_EQ(selected_pack_label(m), "Original game / ROM");
  select(m, 8);
  press_in_options(m, SDLK_RETURN);
  EXPECT_EQ(m.selection, 0u);
  EXPECT_EQ(options_message(m), "Packs: languages/*.json. Save to apply now.");
  press_in_options(m, SDLK_DOWN);
  press_in_options(m, SDLK_RETURN);
  EXPECT_EQ(m.language, "de.json");
  EXPECT_TRUE(m.language_changed);
  EXPECT_EQ(options_message(m), "Language selected. Save to apply in this game.");
  const auto rows = options_rows(m);
  EXPECT_EQ(rows[0], (std::pair<std::string, std::string>{"Original game / ROM", ""}));
  EXPECT_EQ(rows[1], (std::pair<std::string, std::string>{"Deutsch", "Selected: de.json"}));
  EXPECT_EQ(rows[2], (std::pair<std::string, std::string>{"Russkiy", "ru.json"}));
  EXPECT_EQ(rows[3].first, "Back");
  press_in_options(m, SDLK_ESCAPE);
  EXPECT_EQ(options_rows(m)[8].second, "Deutsch (Fan translation)");
  // Reopening the page lands on the chosen pack; choosing it again still
  // counts as a change.
  press_in_options(m, SDLK_RETURN);
  EXPECT_EQ(m.selection, 1u);
  // Cleared by hand, so that the flag seen below can only come from choosing the same pack a
  // second time.
  m.language_changed = false;
  press_in_options(m, SDLK_RETURN);
  EXPECT_TRUE(m.language_changed);
  // A list without the chosen pack shows the original text.
  refresh_language_packs(m, {pack("ru.json", "Russkiy")});
  EXPECT_EQ(selected_pack_label(m), "Original game / ROM");
  // The cursor was still on row 1, so Up reaches the original text, which is stored as no language
  // at all.
  press_in_options(m, SDLK_UP);
  press_in_options(m, SDLK_RETURN);
  EXPECT_EQ(m.language, std::nullopt);
}

// Rows are 25 pixels high and begin at y = 104, with 11 visible at once. A click selects its row
// and activates it in one go.
TEST(OptionsMenu, ClicksPickVisibleRows) {
  std::vector<LanguagePackInfo> packs;
  for (int i = 0; i < 12; ++i) packs.push_back(pack(fmt::format("p{:02}.json", i), fmt::format("Pack {}", i)));
  auto m = options_menu(packs);
  select(m, 8);
  press_in_options(m, SDLK_RETURN);
  // The original text, 12 packs and "Back" make 14 rows, three more than fit, so the page has to
  // scroll.
  ASSERT_EQ(item_count(m), 14u);
  select(m, 13);
  // Rows 3..13 are shown; a click on the first visible row picks row 3.
  EXPECT_EQ(handle_event(m, click(40, 104)), OptionsAction::None);
  EXPECT_EQ(m.selection, 3u);
  // Row 0 is the original text, so row 3 is the third pack, numbered 02 because the names start at
  // 00.
  EXPECT_EQ(m.language, "p02.json");
  // Outside the rows, or another button: nothing.
  for (auto e : {click(29, 200), click(690, 200), click(100, 103), click(100, 379), click(100, 200, SDL_BUTTON_RIGHT)}) {
    EXPECT_EQ(handle_event(m, e), OptionsAction::None);
    EXPECT_EQ(m.selection, 3u);
  }
  // A click below the last row of a short page picks nothing.
  press_in_options(m, SDLK_ESCAPE);
  select(m, 11);
  press_in_options(m, SDLK_RETURN);
  // y = 154 is where a third row would begin, and the quit page has only two here.
  EXPECT_EQ(handle_event(m, click(100, 104 + 2 * 25)), OptionsAction::None);
  EXPECT_EQ(m.page, OptionsPage::Quit);
  EXPECT_EQ(handle_event(m, click(100, 104)), OptionsAction::QuitWithoutSaving);
}

// The ways out depend on how the page was reached. From the main page "Back" returns there; when
// the menu was opened just for quitting there is no page behind it, so "Back" closes the menu with
// a discard.
TEST(OptionsMenu, QuitPageWaysOut) {
  struct Case {
    bool save_and_quit, opened_for_quit;
    std::vector<OptionsAction> rows;  // activating each row
  };
  for (const auto& c : {Case{true, false, {OptionsAction::SaveGameAndExit, OptionsAction::QuitWithoutSaving}},
                        Case{false, true, {OptionsAction::QuitWithoutSaving}}}) {
    auto m = options_menu({}, c.save_and_quit, c.opened_for_quit);
    if (!c.opened_for_quit) {
      select(m, 11);
      press_in_options(m, SDLK_RETURN);
    }
    ASSERT_EQ(m.page, OptionsPage::Quit);
    EXPECT_EQ(m.selection, c.rows.size());  // "Back"
    EXPECT_EQ(options_title(m), "Quit to Desktop");
    // Enter activates every row; the arrows activate row 0 only, as on the
    // main and language pages (rows 0, 4, 5 and 6).
    for (std::size_t row = 0; row < c.rows.size(); ++row) {
      // Set directly, so that the arrows are tried on this row whatever the previous round did.
      m.selection = row;
      for (SDL_Keycode arrow : {SDLK_LEFT, SDLK_RIGHT}) {
        EXPECT_EQ(press_in_options(m, arrow), row == 0 ? c.rows[row] : OptionsAction::None) << row;
        EXPECT_EQ(m.page, OptionsPage::Quit);
      }
      EXPECT_EQ(press_in_options(m, SDLK_RETURN), c.rows[row]) << row;
    }
    m.selection = c.rows.size();  // "Back"
    // An arrow on "Back" does nothing, even though Enter there leaves the page.
    EXPECT_EQ(press_in_options(m, SDLK_LEFT), OptionsAction::None);
    EXPECT_EQ(m.page, OptionsPage::Quit);
    m.selection = c.rows.size();
    const OptionsAction back_action =
        c.opened_for_quit ? OptionsAction::DiscardAndReturn : OptionsAction::None;
    EXPECT_EQ(press_in_options(m, SDLK_RETURN), back_action);
    if (!c.opened_for_quit) {
      EXPECT_EQ(m.page, OptionsPage::Main);
      EXPECT_EQ(m.selection, 11u);
      // Opens the quit page again from row 11, so that Escape can be compared with "Back" from the
      // same starting point.
      press_in_options(m, SDLK_RETURN);
    }
    EXPECT_EQ(press_in_options(m, SDLK_ESCAPE), back_action);
    // The expected action is a discard in both cases, but from different pages: the first menu is
    // back on its main page after Escape, while the second is still on the quit page.
    EXPECT_EQ(handle_event(m, pad(SDL_CONTROLLER_BUTTON_B)), c.opened_for_quit ? back_action : OptionsAction::DiscardAndReturn);
  }
}

// Labels get at most 21 characters: 25 become 18 and three dots, while exactly 21 stay whole. Only
// the last bracketed part is removed. The Greek label shows that characters are counted and not
// bytes, as its 18 kept letters and spaces take more than 18 bytes.
TEST(OptionsMenu, TextsAreCutToTheirRoom) {
  EXPECT_EQ(listed_pack_label("Deutsch (Fan translation)"), "Deutsch");
  EXPECT_EQ(listed_pack_label("A (b) (c)"), "A (b)");
  EXPECT_EQ(listed_pack_label(std::string(25, 'x')), std::string(18, 'x') + "...");
  EXPECT_EQ(listed_pack_label(std::string(21, 'x')), std::string(21, 'x'));
  EXPECT_EQ(listed_pack_label("Ελληνικά γλώσσα μετάφραση"), "Ελληνικά γλώσσα με...");
  // Messages break at the last space that keeps a line within 53
  // characters; a longer word is cut; what does not fit two lines is dropped.
  struct Case {
    std::string text;
    std::vector<std::string> lines;
  };
  // The conflict message breaks after "with a" at 47 characters, because "gameplay" would bring
  // the line to 56. Of 120 letters without a space, two lines hold 106 and the other 14 are lost.
  // Spaces at a break belong to neither line, even when there are three of them.
  const std::vector<Case> cases = {
      {"", {}},
      {"Binding updated (not saved yet)", {"Binding updated (not saved yet)"}},
      {"Binding error: Camera shortcut conflicts with a gameplay binding",
       {"Binding error: Camera shortcut conflicts with a", "gameplay binding"}},
      {std::string(120, 'm'), {std::string(53, 'm'), std::string(53, 'm')}},
      {std::string(53, 'a') + " b", {std::string(53, 'a'), "b"}},
      {"x " + std::string(60, 'y'), {"x", std::string(53, 'y')}},
      {std::string(50, 'a') + "   " + std::string(10, 'b'), {std::string(50, 'a'), std::string(10, 'b')}},
      {"Ä" + std::string(51, 'a') + " b", {"Ä" + std::string(51, 'a'), "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(message_lines(c.text), c.lines) << c.text;
  EXPECT_EQ(hud_size_text(HudSize::Small), "65%");
  // Three equal sizes are shown as that one size, the counterpart of the "Custom" shown for mixed
  // ones.
  EXPECT_EQ(hud_all_text({HudSize::Medium, HudSize::Medium, HudSize::Medium}), "75%");
}

}  // namespace
}  // namespace corvanta
