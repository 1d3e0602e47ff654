/*
 * Builds the Desktop, tears it down, and supplies the helpers that work on it while it runs.
 * Desktop::create reads the options and controls, then starts SDL's subsystems one at a time; a
 * missing controller or sound device is only logged, while a failure of the window or renderer
 * ends the start. The object owns what has been opened so far, so an early return lets the
 * destructor release it. Streaming textures live apart in FrameTextures, which creates them on
 * first request and reuses them. The remaining functions handle fullscreen, the camera mode, menu
 * resources and menu sound.
 */
#include "src/desktop/desktop.h"

#include <SDL.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>

#include <fmt/format.h>

#include "gba-core/src/mem.h"
#include "src/audio/menu_sound.h"
#include "src/desktop/bitmap_text.h"
#include "src/desktop/options.h"
#include "src/desktop/placeholder_data.h"
#include "src/desktop/window_placement.h"
#include "src/desktop/window_size.h"
#include "src/game/camera_mode.h"
#include "src/game/guest_ram.h"
#include "src/common/text.h"
#include "src/platform/files.h"
#include "src/platform/host_env.h"
#include "src/platform/library_logs.h"
#include "src/platform/process_info.h"

namespace corvanta {

namespace {

// How long a window manager may take to carry out a fullscreen request.
constexpr std::uint64_t kFullscreenGrace = 1'000'000'000;

// Holds the input that create copies into each new Desktop, so set_default_host_input has to be
// called before create to have an effect.
HostInput& default_host_input() {
  static HostInput input;
  return input;
}

// A missing controls.cfg gets the default text. The text is written to a
// temporary file first and then given the target's name without replacing
// anything, so a failed write never leaves a half-written controls.cfg, and
// a file that appeared meanwhile is kept.
Result<void> write_default_controls(const std::filesystem::path& path) {
  if (path.has_parent_path() && !path.parent_path().empty()) {
    if (auto r = platform::create_directory_tree(path.parent_path()); !r) return r;
  }
  // Spares the temporary file in the usual case; the link step below still decides if a file
  // appears after this test.
  if (platform::path_exists(path)) return {};
  auto temp = path;
  // Process id and time keep two starting processes from picking the same temporary name.
  temp += fmt::format(".{}-{}.tmp", platform::process_id(), platform::wall_clock_nanos());
  auto written = platform::write_new_file_synced(temp, default_controls_text());
  Result<void> published = written ? platform::link_new_name(temp, path) : written;
  (void)platform::remove_file(temp);
  // Another process supplied the file first, which serves as well as writing it here.
  if (!published && published.error().kind == ErrorKind::AlreadyExists) return {};
  return published;
}

}  // namespace

void set_default_host_input(HostInput input) { default_host_input() = std::move(input); }

// Returns a reason when SDL fell back to a driver that shows no window, and nothing when the
// driver is a visible one or was asked for by name.
std::optional<std::string> unseen_window_cause(std::string_view driver, const std::optional<std::string>& requested,
                                               const WindowDisplays& displays) {
  if (driver != "offscreen" && driver != "dummy") return std::nullopt;
  if (requested) {
    // SDL reads the variable as one name or a comma-separated list.
    std::string_view names = *requested;
    // For "x11,dummy" and driver "dummy", the first pass compares "x11" and removes four
    // characters, the second matches "dummy". Both min calls handle the last name, which has no
    // comma after it.
    while (!names.empty()) {
      const std::size_t comma = std::min(names.find(','), names.size());
      if (ascii_iequals(names.substr(0, comma), driver)) return std::nullopt;
      names.remove_prefix(std::min(comma + 1, names.size()));
    }
  }
  // A display that is named but does not answer is not a missing one.
  if (displays.x11 && !displays.x11->empty())
    return fmt::format("the display {} (DISPLAY) does not answer", *displays.x11);
  if (displays.wayland && !displays.wayland->empty())
    return fmt::format("the display {} (WAYLAND_DISPLAY) does not answer", *displays.wayland);
  return "no display; set DISPLAY or WAYLAND_DISPLAY";
}

// Meant to be called repeatedly: it compares the size SDL believes a fullscreen window has with
// the size the system reports. Agreement settles the matter until fullscreen is left. A mismatch
// that lasts a full second counts as a refusal, and the window goes back to windowed mode.
void follow_fullscreen_request(Desktop& d) {
  // Leaving fullscreen clears both marks, so the next request is judged afresh.
  if ((SDL_GetWindowFlags(d.window) & SDL_WINDOW_FULLSCREEN) == 0) {
    d.fullscreen_unconfirmed_since.reset();
    d.fullscreen_settled = false;
    return;
  }
  if (d.fullscreen_settled) return;
  const auto real = d.host.window_size ? d.host.window_size : system_window_size(d.window);
  int w = 0, h = 0;
  SDL_GetWindowSize(d.window, &w, &h);
  // With no reported size there is nothing to compare, so the request is taken as granted.
  if (!real || *real == std::pair(w, h)) {
    d.fullscreen_settled = true;
    return;
  }
  const std::uint64_t now = d.clock.now();
  // Only the first mismatch sets the start time. If it is seen at 5.0 s, calls before 6.0 s return
  // below and the call at or after 6.0 s gives up.
  if (!d.fullscreen_unconfirmed_since) d.fullscreen_unconfirmed_since = now;
  if (now - *d.fullscreen_unconfirmed_since < kFullscreenGrace) return;
  fmt::print(stderr, "Fullscreen was not granted; the window stays {}x{}\n", real->first, real->second);
  d.fullscreen_unconfirmed_since.reset();
  if (SDL_SetWindowFullscreen(d.window, 0) != 0) {
    // Nothing more to try: the window keeps the size it has, without asking
    // again every second.
    fmt::print(stderr, "Cannot leave fullscreen: {}\n", SDL_GetError());
    d.fullscreen_settled = true;
    return;
  }
  // SDL still holds the fullscreen size it expected; passing the reported size brings it back in
  // line with the window.
  SDL_SetWindowSize(d.window, real->first, real->second);
}

// Builds a 32x32 cursor in SDL's two-plane form: 128 bytes of data, then 128 bytes of mask, at
// four bytes a row. The arms reach from 4 to 12 pixels out from (15, 15) and are 5 wide, with a
// one-pixel white core edged in black and an open centre.
std::array<std::uint8_t, 256> crosshair_cursor_bits() {
  std::array<std::uint8_t, 256> bits{};
  for (int r = 0; r < 32; ++r) {
    for (int c = 0; c < 32; ++c) {
      const int v = std::abs(r - 15), h = std::abs(c - 15);
      const bool cross = (h <= 2 && v >= 4 && v <= 12) || (v <= 2 && h >= 4 && h <= 12);
      if (!cross) continue;
      const bool white = (h == 0 && v >= 5 && v <= 11) || (v == 0 && h >= 5 && h <= 11);
      // At row 15, column 10, h is 5 and v is 0, so the pixel is white: byte is 61 and bit is
      // 0x20. Only mask byte 189 gets the bit, since data 0 with mask 1 means white.
      const int byte = r * 4 + c / 8;
      const auto bit = static_cast<std::uint8_t>(0x80 >> (c % 8));
      bits[128 + byte] |= bit;        // mask: part of the cursor
      if (!white) bits[byte] |= bit;  // data 1 with mask 1: black
    }
  }
  return bits;
}

Result<std::unique_ptr<Desktop>> Desktop::create(const std::string& controls_path) {
  auto d = std::make_unique<Desktop>();
  d->host = default_host_input();
  d->clock = system_pacing_clock();
  d->controls_path = controls_path;
  // The presentation options are looked for beside controls.cfg, whatever directory that is in.
  d->enhanced_path = (std::filesystem::path(controls_path).parent_path() / "enhanced.cfg").string();

  // Presentation options.
  EnhancedOptions options;
  if (auto loaded = load_enhanced_options(d->enhanced_path)) {
    options = *loaded;
  } else {
    // Unreadable options do not stop the start; options keeps its default member values.
    fmt::print(stderr, "Enhanced Options: {}; using presentation defaults\n", loaded.error().message);
  }
  d->settings = PresentationSettings{options.renderer, options.textures,
                                     HudSettings{options.hud_radar, options.hud_status, options.hud_messages},
                                     options.aspect};
  d->language_choice = options.language;

  // SDL, the controls file.
  if (SDL_Init(0) != 0) return sdl_error();
  // Set straight after SDL_Init succeeds, so the destructor calls SDL_Quit on each later error
  // return as well.
  d->sdl_started = true;
  // Must come before loading, which needs the file to exist.
  if (auto r = write_default_controls(controls_path); !r) return std::unexpected(r.error());
  auto controls = load_controls(controls_path);
  if (!controls) return std::unexpected(controls.error());
  d->controls = std::move(*controls);
  fmt::print(stderr, "Controls: {} ({})\n", controls_mode_text(d->controls.mode), controls_path);

  // Game controllers.
  if (SDL_InitSubSystem(SDL_INIT_GAMECONTROLLER) != 0) {
    fmt::print(stderr, "Gamepad support unavailable: {}\n", SDL_GetError());
  } else {
    d->gamepad_subsystem = true;
    reopen_gamepad(*d);
  }

  // The window and renderer.
  (void)SDL_SetHint(SDL_HINT_RENDER_SCALE_QUALITY, "0");
  // Where no Wayland display can be reached, the video layer's attempt
  // would only log that XDG_RUNTIME_DIR is not set; the missing display is
  // reported below in the program's own words.
  platform::quiet_unreachable_wayland();
  if (SDL_InitSubSystem(SDL_INIT_VIDEO) != 0) return sdl_error();
  if (const char* driver = SDL_GetCurrentVideoDriver()) {
    if (auto cause = unseen_window_cause(driver, platform::env_var("SDL_VIDEODRIVER"),
                                             {platform::env_var("DISPLAY"), platform::env_var("WAYLAND_DISPLAY")}))
      return fail("Cannot open the window: {}", *cause);
  }
  // At a width of 960, 540 gives 16:9 and 640 gives 3:2, the shape of the 240x160 picture at four
  // times its size.
  const int height = options.aspect == AspectMode::Wide ? 540 : 640;
  d->window = SDL_CreateWindow("Corvanta: Enhanced | Native dispatch: -- | interpreted: 0 | FPS: --",
                               SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED, 960, height, SDL_WINDOW_RESIZABLE);
  if (!d->window) return sdl_error();
  resize_window_on_display(d->window, 960, height);
  auto icon_pixels = window_icon_rgba();
  // The surface borrows icon_pixels without copying, so the pixels must live until it is freed.
  // SDL keeps its own copy of the icon, which is why the surface can go right after
  // SDL_SetWindowIcon.
  SDL_Surface* icon = SDL_CreateRGBSurfaceWithFormatFrom(icon_pixels.data(), kIconSize, kIconSize, 32, kIconSize * 4,
                                                         SDL_PIXELFORMAT_ABGR8888);
  if (!icon) return sdl_error();
  SDL_SetWindowIcon(d->window, icon);
  SDL_FreeSurface(icon);
  d->renderer = SDL_CreateRenderer(d->window, -1, 0);
  if (!d->renderer) return sdl_error();
  SDL_RendererInfo info{};
  // If the query fails, the renderer is treated as not being software, which also turns
  // own_scaling off.
  d->software_renderer = SDL_GetRendererInfo(d->renderer, &info) == 0 && (info.flags & SDL_RENDERER_SOFTWARE) != 0;
  // The own copy places the picture letterboxed, as the renderer does
  // unless told to overscan.
  const char* logical_mode = SDL_GetHint(SDL_HINT_RENDER_LOGICAL_SIZE_MODE);
  const bool letterboxed = !logical_mode || std::string_view(logical_mode) == "0" ||
                           std::string_view(logical_mode) == "letterbox";
  d->own_scaling = d->software_renderer && letterboxed && nearest_scaling_supported();
  // From here on drawing coordinates are in 240x160 units, which SDL scales to the window.
  if (SDL_RenderSetLogicalSize(d->renderer, 240, 160) != 0) return sdl_error();
  if (options.fullscreen && SDL_SetWindowFullscreen(d->window, SDL_WINDOW_FULLSCREEN_DESKTOP) != 0) return sdl_error();

  // Events and cursors.
  if (SDL_InitSubSystem(SDL_INIT_EVENTS) != 0) return sdl_error();
  const auto cursor = crosshair_cursor_bits();
  // The first 128 bytes are the data and the rest the mask; the hot spot (15, 15) is the middle of
  // the cross.
  d->crosshair = SDL_CreateCursor(cursor.data(), cursor.data() + 128, 32, 32, 15, 15);
  d->arrow = SDL_CreateSystemCursor(SDL_SYSTEM_CURSOR_ARROW);

  // Sound. A device search that fails is reported once, by the line below,
  // not by the sound library's line for each step.
  platform::quiet_sound_library_errors();
  if (SDL_InitSubSystem(SDL_INIT_AUDIO) != 0) {
    fmt::print(stderr, "Audio unavailable: {}\n", SDL_GetError());
  } else if (auto device = open_audio(); !device) {
    fmt::print(stderr, "Audio unavailable: {}\n", device.error().message);
  } else {
    d->audio.emplace(std::move(*device));
  }

  // Clocks.
  const std::uint64_t now = d->clock.now();
  // Read after the slow setup, so the time spent opening devices does not count against the first
  // frame.
  d->deadline = d->fps_window_start = d->last_title_update = now;
  return d;
}

// Releases in dependency order: sound first, the renderer before its window, and SDL_Quit last
// because the other calls need SDL running. The tests matter because create may have stopped at
// any step.
Desktop::~Desktop() {
  audio.reset();
  if (arrow) SDL_FreeCursor(arrow);
  if (crosshair) SDL_FreeCursor(crosshair);
  if (renderer) SDL_DestroyRenderer(renderer);
  if (window) SDL_DestroyWindow(window);
  if (gamepad) SDL_GameControllerClose(gamepad);
  if (sdl_started) SDL_Quit();
}

// Destroying an SDL renderer also frees its textures, so this must run before the Desktop that
// owns the renderer is destroyed.
FrameTextures::~FrameTextures() {
  for (SDL_Texture* t : {small, wide, widest, menu, scaled})
    if (t) SDL_DestroyTexture(t);
}

namespace {

// 0x00RRGGBB words: what the software renderer's window surfaces and the
// accelerated renderers take without a conversion of their own.
constexpr std::uint32_t kPictureFormat = SDL_PIXELFORMAT_RGB888;

// Size and format count only when the slot is empty; a filled slot is returned as it is. The slot
// is a reference into textures, so the new texture is kept there, and after a failure it stays
// null and the next call tries again.
Result<SDL_Texture*> texture_slot(FrameTextures& textures, SDL_Texture*& slot, int width, int height,
                                  std::uint32_t format = kPictureFormat) {
  if (!slot) {
    slot = SDL_CreateTexture(textures.renderer, format, SDL_TEXTUREACCESS_STREAMING, width, height);
    if (!slot) return sdl_error();
    ++textures.allocations;
  }
  return slot;
}

}  // namespace

// Picks the slot by size: width 720 gives the 720x480 texture, 854x480 the widest one. Other sizes
// share the small slot, which keeps the size of its first request, so one FrameTextures should see
// a single such size.
Result<SDL_Texture*> frame_texture(FrameTextures& textures, std::uint32_t width, std::uint32_t height) {
  if (width == 720) return texture_slot(textures, textures.wide, 720, 480);
  if (width == 854 && height == 480) return texture_slot(textures, textures.widest, 854, 480);
  return texture_slot(textures, textures.small, static_cast<int>(width), static_cast<int>(height));
}

// Unlike the fixed slots, this one follows the requested size: the texture is reused while the
// size matches and replaced when it changes or cannot be queried.
Result<SDL_Texture*> scaled_texture(FrameTextures& textures, int width, int height) {
  if (textures.scaled) {
    int w = 0, h = 0;
    if (SDL_QueryTexture(textures.scaled, nullptr, nullptr, &w, &h) == 0 && w == width && h == height) {
      return textures.scaled;
    }
    SDL_DestroyTexture(textures.scaled);
    // Without this texture_slot would hand back the destroyed texture.
    textures.scaled = nullptr;
  }
  return texture_slot(textures, textures.scaled, width, height);
}

// Uses three bytes per pixel, unlike the four-byte words of the picture textures, so rows uploaded
// here need that layout.
Result<SDL_Texture*> menu_texture(FrameTextures& textures) {
  return texture_slot(textures, textures.menu, 720, 480, SDL_PIXELFORMAT_RGB24);
}

std::string window_title(const Desktop& desktop) { return SDL_GetWindowTitle(desktop.window); }

void print_stats(const Desktop& desktop, const FrameTextures& textures) {
  // present_work is divided by a million to turn nanoseconds into milliseconds: 2,500,000 prints
  // as 2.500.
  fmt::print(stderr, "desktop_present frames={} cpu_ms={:.3f} texture_allocations={}\n", desktop.frames_presented,
             static_cast<double>(desktop.present_work) / 1e6, textures.allocations);
}

// Steps the guest's mode through 0, 1, 2, 3 and back to 0, and returns the new value. An
// unreadable byte or one above 3 gives nothing and leaves the guest's memory alone.
std::optional<std::uint8_t> cycle_camera_mode(gba::MemMap& bus) {
  auto mode = guest::ewram_byte(bus.ewram, kCameraModeAddress);
  if (!mode || *mode > 3) return std::nullopt;
  const auto next = static_cast<std::uint8_t>((*mode + 1) % 4);
  if (!set_usa_camera_mode(bus, next)) return std::nullopt;
  return next;
}

void install_menu_sound(Desktop& desktop, std::span<const std::uint8_t> image) {
  // The clip is decoded once and kept, so a change of language does not repeat the work. After a
  // failure menu_clip stays empty and the next install tries again.
  if (desktop.menu_clip) return;
  auto clip = decode_menu_sound(image);
  if (!clip) {
    fmt::print(stderr, "Menu sound unavailable: {}\n", clip.error().message);
    return;
  }
  desktop.menu_clip = std::make_shared<const std::vector<std::int16_t>>(std::move(*clip));
}

// Builds the new resources completely before replacing the old ones, so an error in reading or
// translating leaves the current menu resources in place. A null language is passed on to
// apply_language.
Result<void> install_game_menu(Desktop& desktop, std::span<const std::uint8_t> image, const Language* language) {
  install_menu_sound(desktop, image);
  // Remembers the background in use so that reinstalling does not change it; it is restored only
  // if the new set has that many.
  const std::uint32_t background = desktop.menu_resources ? desktop.menu_resources->background_index : 0;
  auto resources = GameMenu::from_rom(image);
  if (!resources) return std::unexpected(resources.error());
  if (auto w = GameMenu::apply_language(*resources, language); !w) return w;
  if (background < resources->backgrounds.size()) resources->background_index = background;
  desktop.menu_resources = std::make_shared<const MenuResources>(std::move(*resources));
  // An options menu that is already open must be given the new resources as well.
  if (desktop.options_menu) refresh_menu_resources(*desktop.options_menu, desktop.menu_resources);
  return {};
}

// Returns false and changes nothing unless the pause menu is open and no save-and-quit is running.
// The pause flag is stashed before it is cleared, so its earlier value is not lost.
bool start_save_and_quit(Desktop& desktop) {
  if (!pause_menu_open(desktop) || save_and_quit_running(desktop)) return false;
  GameMenu::start_save_and_quit(desktop.menus.pause_menu);
  desktop.stashed_paused = desktop.paused;
  desktop.paused = false;
  desktop.wait_for_release = false;
  return true;
}

void play_menu_sound(Desktop& desktop) {
  // Stays silent without a sound device or a decoded clip, so callers need not check for either.
  if (desktop.audio && desktop.menu_clip) start_menu_sound(*desktop.audio, desktop.menu_clip, desktop.menu_volume);
}

std::pair<std::uint32_t, std::uint64_t> audio_queue_status(Desktop& desktop) {
  // Without a device the status reads as zeros, the same type of answer callers get otherwise.
  if (!desktop.audio) return {0, 0};
  return audio_device_status(*desktop.audio);
}

}  // namespace corvanta
