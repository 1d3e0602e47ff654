// Per-frame presentation: the picture scaled into the window with
// letterboxing, the overlays, the frame's audio, pacing, the flip and the
// presentation statistics; the redraw while the game is held; the title.
#include <SDL.h>

#include <algorithm>
#include <utility>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <fmt/format.h>

#include "gba-core/src/mem.h"
#include "src/desktop/bitmap_text.h"
#include "src/desktop/cheats.h"
#include "src/desktop/desktop.h"
#include "src/desktop/menu_drawing.h"

namespace corvanta {

namespace {

// Frame-rate window and title refresh interval.
constexpr std::uint64_t kHalfSecond = 500'000'000;

// Black, cleared, and the texture over the whole logical area (or at
// `where`, in logical units). A failed colour or clear is returned like
// every other SDL failure, so the run ends through its error path and
// releases the save file's lock.
Result<void> draw_picture(SDL_Renderer* renderer, SDL_Texture* texture, const SDL_FRect* where = nullptr) {
  if (SDL_SetRenderDrawColor(renderer, 0, 0, 0, 255) != 0 || SDL_RenderClear(renderer) != 0) return sdl_error();
  if (SDL_RenderCopyF(renderer, texture, nullptr, where) != 0) return sdl_error();
  return {};
}

// Where a frame's picture goes: the window's size and the viewport.
std::array<int, 6> picture_place(SDL_Renderer* renderer) {
  int w = 0, h = 0;
  SDL_GetRendererOutputSize(renderer, &w, &h);
  SDL_Rect viewport{};
  SDL_RenderGetViewport(renderer, &viewport);
  return {w, h, viewport.x, viewport.y, viewport.w, viewport.h};
}

// A frame's picture over the whole logical area (or at `where`), the bars
// around it cleared only when they may not be black (see
// Desktop::black_bars). `same` says the texture holds the picture it held
// when last drawn and was the one drawn: then, with the place kept, the
// window still shows it and nothing is drawn.
Result<void> draw_frame_picture(Desktop& d, SDL_Texture* texture, bool same, const SDL_FRect* where = nullptr) {
  const auto place = picture_place(d.renderer);
  const bool kept = d.software_renderer && d.black_bars == place;
  if (!kept) {
    d.black_bars.reset();
    if (auto r = draw_picture(d.renderer, texture, where); !r) return r;
  } else if (!same && SDL_RenderCopyF(d.renderer, texture, nullptr, where) != 0) {
    return sdl_error();
  }
  if (d.software_renderer) d.black_bars = place;
  return {};
}

// After the renderer lost its textures, none holds a recorded picture.
void forget_lost_textures(Desktop& d, FrameTextures& textures) {
  if (!std::exchange(d.textures_lost, false)) return;
  textures.converted = nullptr;
  textures.menu_picture.clear();
}

// Which rows of a picture go into `texture`: the rows [first, end) hold
// every row that differs from the picture last converted into it (found from
// the top and from the bottom, so rows between may still be equal: see
// take_row); every row when the texture last took another picture. A picture
// shorter than the texture is not recorded.
struct RowChanges {
  std::uint32_t first = 0, end = 0;
  bool compare = false;  // the record holds the texture's picture: rows equal to it are skipped
  bool record = false;   // the rows taken are kept in the record
};

RowChanges changed_rows(FrameTextures& textures, SDL_Texture* texture, std::span<const std::uint16_t> pixels,
                        std::uint32_t width, std::uint32_t height) {
  const std::size_t count = std::size_t{width} * height;
  auto& kept = textures.converted_pixels;
  if (pixels.size() < count) {
    textures.converted = nullptr;
    return {0, height, false, false};
  }
  if (textures.converted != texture || kept.size() != count) {
    // Each row is recorded as it is converted.
    textures.converted = texture;
    kept.resize(count);
    return {0, height, false, true};
  }
  const auto at = [width](std::uint32_t y) { return static_cast<std::ptrdiff_t>(std::size_t{y} * width); };
  const auto same_row = [&](std::uint32_t y) {
    return std::equal(pixels.begin() + at(y), pixels.begin() + at(y + 1), kept.begin() + at(y));
  };
  std::uint32_t first = 0, end = height;
  while (first < end && same_row(first)) ++first;
  while (end > first && same_row(end - 1)) --end;
  return {first, end, true, true};
}

// Whether row `y` of [first, end) is to be converted: it differs from the
// record (the first and last rows are known to), which then takes it. The
// row is compared and copied while it is in the cache for its conversion.
bool take_row(FrameTextures& textures, const RowChanges& c, std::span<const std::uint16_t> pixels,
              std::uint32_t width, std::uint32_t y) {
  if (!c.record) return true;
  const std::size_t at = std::size_t{y} * width;
  const std::uint16_t* row = pixels.data() + at;
  std::uint16_t* kept = textures.converted_pixels.data() + at;
  if (c.compare && y != c.first && y + 1 != c.end && std::equal(row, row + width, kept)) return false;
  std::copy_n(row, width, kept);
  return true;
}

// Rows [first, end) of a picture converted straight into the streaming
// texture's memory, those `wanted` says; pixels missing from a short picture
// are black. A renderer other than the software one gives memory of unknown
// contents to write: there every row of the range is wanted.
template <typename Wanted>
Result<void> convert_rows(SDL_Texture* texture, std::span<const std::uint16_t> pixels, std::uint32_t width,
                          std::uint32_t first, std::uint32_t end, Wanted wanted) {
  if (first >= end) return {};
  const SDL_Rect rows{0, static_cast<int>(first), static_cast<int>(width), static_cast<int>(end - first)};
  void* memory = nullptr;
  int pitch = 0;
  if (SDL_LockTexture(texture, &rows, &memory, &pitch) != 0) return sdl_error();
  const std::span<const std::uint16_t> given = pixels.first(std::min(pixels.size(), std::size_t{width} * end));
  auto* bytes = static_cast<std::uint8_t*>(memory);
  for (std::uint32_t y = first; y < end; ++y) {
    if (!wanted(y)) continue;
    const std::size_t at = std::min(given.size(), std::size_t{y} * width);
    const std::size_t n = std::min<std::size_t>(width, given.size() - at);
    auto* row = reinterpret_cast<std::uint32_t*>(bytes + static_cast<std::size_t>(pitch) * (y - first));
    convert_pixels_xrgb(given.subspan(at, n), std::span(row, n));
    std::fill(row + n, row + width, 0u);
  }
  SDL_UnlockTexture(texture);
  return {};
}

Result<void> convert_rows(SDL_Texture* texture, std::span<const std::uint16_t> pixels, std::uint32_t width,
                          std::uint32_t first, std::uint32_t end) {
  return convert_rows(texture, pixels, width, first, end, [](std::uint32_t) { return true; });
}

// The picture converted and scaled by the program and drawn unscaled at
// `place`, a band of rows at a time: each band is made in the scaled
// texture, a band high, and copied to its rows of the window before the
// next is made, so the texture stays in the processor's cache. While the
// window shows the last picture drawn this way at the same place (the
// software renderer's window keeps its pixels, see Desktop::black_bars),
// only the rows whose source rows changed are made and copied; otherwise
// the window is cleared and every row drawn.
Result<void> upload_scaled_picture(Desktop& d, FrameTextures& textures, std::span<const std::uint16_t> pixels,
                                   const WindowRect& place, float scale) {
  constexpr std::uint32_t kBandRows = 64;
  const NearestScale& s = textures.scale;
  // A band holds whole runs of output rows sharing a source row.
  const std::uint32_t band_height = std::min(s.h, kBandRows + (s.h + s.source_h - 1) / s.source_h);
  auto texture = scaled_texture(textures, place.w, static_cast<int>(band_height));
  if (!texture) return std::unexpected(texture.error());
  if (textures.scaled_place != place) {
    textures.converted = nullptr;
    textures.scaled_place = place;
  }
  const auto window = picture_place(d.renderer);
  const bool kept = d.software_renderer && d.black_bars == window && textures.presented == *texture;
  RowChanges changes = changed_rows(textures, *texture, pixels, s.source_w, s.source_h);
  if (!kept) {
    changes = {0, s.source_h, false, changes.record};
    d.black_bars.reset();
    if (SDL_SetRenderDrawColor(d.renderer, 0, 0, 0, 255) != 0 || SDL_RenderClear(d.renderer) != 0) return sdl_error();
  }
  textures.presented = *texture;
  std::uint32_t y = 0;
  while (y < s.h && s.source_row(y) < changes.first) ++y;
  std::uint32_t bottom = y;
  while (bottom < s.h && s.source_row(bottom) < changes.end) ++bottom;
  while (y < bottom) {
    void* memory = nullptr;
    int pitch = 0;
    if (SDL_LockTexture(*texture, nullptr, &memory, &pitch) != 0) {
      textures.converted = nullptr;
      return sdl_error();
    }
    auto* bytes = static_cast<std::uint8_t*>(memory);
    // A band: consecutive rows to draw, ended by a full texture or a row
    // equal to the one the window shows.
    std::uint32_t start = y, filled = 0;
    while (y < bottom) {
      const std::uint32_t source = s.source_row(y);
      std::uint32_t next = y + 1;
      while (next < bottom && s.source_row(next) == source) ++next;
      if (filled + (next - y) > band_height) break;
      if (!take_row(textures, changes, pixels, s.source_w, source)) {
        y = next;
        if (filled > 0) break;
        start = y;
        continue;
      }
      s.scale_rows(pixels.subspan(std::size_t{source} * s.source_w, s.source_w),
                   bytes + static_cast<std::size_t>(pitch) * filled, static_cast<std::size_t>(pitch), next - y);
      filled += next - y;
      y = next;
    }
    SDL_UnlockTexture(*texture);
    if (filled == 0) continue;
    // In logical units, half a pixel over, so that the renderer's scaling
    // back and cutting to whole pixels gives exactly the band's rows.
    const SDL_Rect band{0, 0, place.w, static_cast<int>(filled)};
    const SDL_FRect at{0, (static_cast<float>(start) + 0.5f) / scale, (static_cast<float>(place.w) + 0.5f) / scale,
                       (static_cast<float>(filled) + 0.5f) / scale};
    if (SDL_RenderCopyF(d.renderer, *texture, &band, &at) != 0) return sdl_error();
  }
  if (d.software_renderer) d.black_bars = window;
  return {};
}

Result<void> upload_picture(Desktop& d, FrameTextures& textures, std::span<const std::uint16_t> pixels,
                            std::uint32_t width, std::uint32_t height) {
  d.picture_width = width;
  d.picture_height = height;
  int logical_w = 0, logical_h = 0;
  SDL_RenderGetLogicalSize(d.renderer, &logical_w, &logical_h);
  if (static_cast<std::uint32_t>(logical_w) != width || static_cast<std::uint32_t>(logical_h) != height) {
    if (SDL_RenderSetLogicalSize(d.renderer, static_cast<int>(width), static_cast<int>(height)) != 0) {
      return sdl_error();
    }
  }
  forget_lost_textures(d, textures);
  const std::size_t count = std::size_t{width} * height;
  if (d.own_scaling && pixels.size() >= count) {
    int output_w = 0, output_h = 0;
    float scale = 1, scale_y = 1;
    SDL_GetRendererOutputSize(d.renderer, &output_w, &output_h);
    SDL_RenderGetScale(d.renderer, &scale, &scale_y);
    const WindowRect place = logical_picture_rect(output_w, output_h, static_cast<int>(width),
                                                  static_cast<int>(height), scale);
    if (place.w > 0 && place.h > 0 &&
        textures.scale.prepare(width, height, static_cast<std::uint32_t>(place.w), static_cast<std::uint32_t>(place.h))) {
      return upload_scaled_picture(d, textures, pixels.first(count), place, scale);
    }
  }
  auto texture = frame_texture(textures, width, height);
  if (!texture) return std::unexpected(texture.error());
  // Converted once, and only the rows that changed since the texture's last
  // picture.
  const RowChanges changes = changed_rows(textures, *texture, pixels, width, height);
  const bool skip_equal = d.software_renderer;
  const auto wanted = [&](std::uint32_t y) {
    const bool take = take_row(textures, changes, pixels, width, y);
    return take || !skip_equal;
  };
  if (auto r = convert_rows(*texture, pixels, width, changes.first, changes.end, wanted); !r) {
    textures.converted = nullptr;
    return r;
  }
  const bool same = changes.first == changes.end && textures.presented == *texture;
  textures.presented = *texture;
  return draw_frame_picture(d, *texture, same);
}

Result<void> upload_menu_picture(Desktop& d, FrameTextures& textures) {
  forget_lost_textures(d, textures);
  MenuSurfacePixels& picture = textures.menu_drawn;
  // A menu that reads as the picture the texture holds is neither drawn nor
  // uploaded again; one drawn the same as it is not uploaded again.
  MenuLook look = menu_look(d.menus.pause_menu, d.menu_resources);
  bool changed = textures.menu_picture.empty() || look != textures.menu_look;
  if (changed) {
    if (auto drawn = GameMenu::render_picture_into(textures.menu_canvas, d.menus.pause_menu, *d.menu_resources, picture);
        !drawn)
      return drawn;
    changed = textures.menu_picture != picture.bytes;
  }
  auto texture = menu_texture(textures);
  if (!texture) return std::unexpected(texture.error());
  if (changed) {
    if (SDL_UpdateTexture(*texture, nullptr, picture.bytes.data(), picture.pitch) != 0) return sdl_error();
    textures.menu_picture.swap(picture.bytes);
  }
  textures.menu_look = std::move(look);
  if (SDL_RenderSetLogicalSize(d.renderer, 720, 480) != 0) return sdl_error();
  d.picture_width = 720;
  d.picture_height = 480;
  const bool same = !changed && textures.presented == *texture;
  textures.presented = *texture;
  return draw_frame_picture(d, *texture, same);
}

}  // namespace

void convert_pixels(std::span<const std::uint16_t> pixels, std::span<std::uint8_t> rgb) {
  std::uint8_t* out = rgb.data();
  for (std::uint16_t p : pixels) {
    const unsigned r = p & 0x1F, g = (p >> 5) & 0x1F, b = (p >> 10) & 0x1F;
    out[0] = static_cast<std::uint8_t>((r << 3) | (r >> 2));
    out[1] = static_cast<std::uint8_t>((g << 3) | (g >> 2));
    out[2] = static_cast<std::uint8_t>((b << 3) | (b >> 2));
    out += 3;
  }
}

void convert_pixels_xrgb(std::span<const std::uint16_t> pixels, std::span<std::uint32_t> xrgb) {
  const std::size_t n = std::min(pixels.size(), xrgb.size());
  const std::uint16_t* in = pixels.data();
  std::uint32_t* out = xrgb.data();
  std::size_t i = 0;
#if defined(__SSE2__)
  // Eight pixels at a time: each 5-bit channel c becomes c << 3 | c >> 2;
  // the low halfword of a result holds green and blue, the high one red.
  const __m128i five = _mm_set1_epi16(0x1F);
  for (; i + 8 <= n; i += 8) {
    const __m128i p = _mm_loadu_si128(reinterpret_cast<const __m128i*>(in + i));
    const __m128i r = _mm_and_si128(p, five);
    const __m128i g = _mm_and_si128(_mm_srli_epi16(p, 5), five);
    const __m128i b = _mm_and_si128(_mm_srli_epi16(p, 10), five);
    const __m128i r8 = _mm_or_si128(_mm_slli_epi16(r, 3), _mm_srli_epi16(r, 2));
    const __m128i g8 = _mm_or_si128(_mm_slli_epi16(g, 3), _mm_srli_epi16(g, 2));
    const __m128i b8 = _mm_or_si128(_mm_slli_epi16(b, 3), _mm_srli_epi16(b, 2));
    const __m128i gb = _mm_or_si128(_mm_slli_epi16(g8, 8), b8);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), _mm_unpacklo_epi16(gb, r8));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i + 4), _mm_unpackhi_epi16(gb, r8));
  }
#endif
  for (; i < n; ++i) out[i] = xrgb_pixel(in[i]);
}

bool desktop_idle(const Desktop& d) {
  return d.replays.list_open || d.options_menu || (!save_and_quit_running(d) && (d.paused || !d.focused));
}

Result<void> present_frame(Desktop& d, const gba::MemMap& bus,
                           std::optional<std::span<const std::uint16_t>> enhanced_frame, FrameTextures& textures,
                           std::optional<std::span<const std::int16_t>> audio) {
  const std::uint64_t start = d.clock.now();
  // The picture: the pause menu while it is open, an Enhanced frame when
  // given, else the guest's own.
  if (pause_menu_open(d)) {
    if (auto r = upload_menu_picture(d, textures); !r) return r;
  } else if (enhanced_frame) {
    const std::size_t count = enhanced_frame->size();
    if (count != 720 * 480 && count != 854 * 480) return fail("Invalid Enhanced frame size");
    if (auto r = upload_picture(d, textures, *enhanced_frame, static_cast<std::uint32_t>(count / 480), 480); !r) {
      return r;
    }
  } else if (auto r = upload_picture(d, textures, bus.framebuffer, 240, 160); !r) {
    return r;
  }
  // Overlays.
  // With the rebuilt menus the panel speaks the current language.
  std::optional<PanelLanguage> language;
  if (const MenuResources* r = d.menu_resources.get()) {
    language = PanelLanguage{&r->translations, r->menu_font ? &*r->menu_font : nullptr};
  }
  if (auto r = draw_cheat_panel(d, language); !r) return r;
  // An overlay's own logical size may place it over the bars.
  if (d.cheat.open || overlay_drawn(d.replays, d.clock.now())) d.black_bars.reset();
  if (auto r = draw_replays_overlay(d.replays, d.renderer, d.clock.now()); !r) return r;
  const std::uint64_t work = d.clock.now() - start;

  // Audio: a backlog beyond the limit is dropped first; the pause menu can
  // drop the guest's sound.
  if (d.audio) {
    if (queued_audio_bytes(*d.audio) > kAudioQueueLimit) clear_audio_queue(*d.audio);
    if (d.menu_resources && d.menus.pause_menu.mute_guest_audio) {
      clear_audio_queue(*d.audio);
    } else {
      queue_samples(*d.audio, audio ? *audio : std::span<const std::int16_t>(bus.audio_buf));
    }
  }

  // Pacing and the flip.
  const std::uint64_t now = d.clock.now();
  d.deadline = next_frame_deadline(d.deadline, now, kFramePeriodNs);
  if (d.deadline > now) wait_until_deadline(d.deadline, d.clock);
  const std::uint64_t t2 = d.clock.now();
  SDL_RenderPresent(d.renderer);
  const std::uint64_t t3 = d.clock.now();

  d.present_interval = d.last_present ? t3 - *d.last_present : 0;
  d.present_lateness = t2 > d.deadline ? t2 - d.deadline : 0;
  d.last_present = t3;
  ++d.frames_presented;
  d.present_work += work + (t3 - t2);
  d.redraw_wanted = true;  // a pause after this frame draws its own picture once

  ++d.fps_window_frames;
  const std::uint64_t elapsed = t3 - d.fps_window_start;
  if (elapsed >= kHalfSecond) {
    d.fps = static_cast<double>(d.fps_window_frames) / (static_cast<double>(elapsed) / 1e9);
    d.fps_window_frames = 0;
    d.fps_window_start = t3;
  }
  return {};
}

Result<void> redraw(Desktop& d, FrameTextures& textures) {
  d.black_bars.reset();
  if (d.options_menu) {
    auto texture = menu_texture(textures);
    if (!texture) return std::unexpected(texture.error());
    textures.menu_picture.clear();  // the texture takes the options menu
    if (auto r = draw_options_menu(*d.options_menu, d.renderer, *texture); !r) return r;
  } else {
    if (SDL_RenderSetLogicalSize(d.renderer, static_cast<int>(d.picture_width), static_cast<int>(d.picture_height)) !=
        0) {
      return sdl_error();
    }
    // The slot shown last holds the last picture; before any picture, the
    // slot of the picture size.
    SDL_Texture* texture = textures.presented;
    if (texture && texture == textures.scaled) {
      // The scaled copy fits the window it was made for: the slot of the
      // picture's size takes the picture, the renderer scales it.
      auto slot = frame_texture(textures, d.picture_width, d.picture_height);
      if (!slot) return std::unexpected(slot.error());
      const auto& kept = textures.converted_pixels;
      if (auto r = convert_rows(*slot, kept, d.picture_width, 0, d.picture_height); !r) return r;
      textures.converted = *slot;
      texture = textures.presented = *slot;
    }
    if (!texture) {
      auto slot = frame_texture(textures, d.picture_width, d.picture_height);
      if (!slot) return std::unexpected(slot.error());
      texture = *slot;
    }
    if (auto r = draw_picture(d.renderer, texture); !r) return r;
  }
  const std::uint64_t now = d.clock.now();
  // The paused game's line goes with its picture, not over the options menu.
  if (auto r = draw_replays_overlay(d.replays, d.renderer, now, d.paused && !d.options_menu); !r) return r;
  SDL_RenderPresent(d.renderer);
  d.redraw_wanted = false;
  d.drawn_options_menu = d.options_menu.has_value();
  d.drawn_overlay = overlay_view(d.replays, now);
  ++d.redraws;
  return {};
}

Result<void> redraw_when_changed(Desktop& d, FrameTextures& textures) {
  const bool menu_changed =
      d.options_menu.has_value() != d.drawn_options_menu || (d.options_menu && !d.options_menu->cached_picture);
  if (!d.redraw_wanted && !menu_changed && overlay_view(d.replays, d.clock.now()) == d.drawn_overlay) return {};
  return redraw(d, textures);
}

Result<void> update_title(Desktop& d, std::uint64_t native, std::uint64_t interpreted, bool interpreter_only) {
  const std::uint64_t now = d.clock.now();
  if (d.title_set && now - d.last_title_update < kHalfSecond) return {};
  const bool idle = desktop_idle(d);
  // Formatted without the heap; the window gets it only when it changed.
  fmt::memory_buffer text;
  append_window_title_text(text, native, interpreted, interpreter_only, idle);
  if (d.fps && !idle)
    fmt::format_to(std::back_inserter(text), " | FPS: {:.1f}", *d.fps);
  else
    fmt::format_to(std::back_inserter(text), " | FPS: --");
  const std::string_view title(text.data(), text.size());
  if (title.find('\0') != std::string_view::npos) return fail("Window title holds a NUL character");
  if (!d.title_set || title != d.title_text) {
    d.title_text.assign(title);
    SDL_SetWindowTitle(d.window, d.title_text.c_str());
  }
  d.last_title_update = now;
  d.title_set = true;
  return {};
}

}  // namespace corvanta
