// The window, sound and input library, loaded when the program first calls
// it rather than when the process starts. Linked the ordinary way it pulls
// in some fifty libraries at every start, which costs a headless run (the
// most common short process: checks, benchmarks, the builder) more CPU than
// emulating a frame.
//
// Each function the program uses gets an entry point of its own name here:
// a jump through its slot. An empty slot sends the call to the resolver,
// which loads the library once, finds the function and fills the slot; the
// call then goes on with its arguments untouched. A program that uses a
// function missing from the list fails to link: add its name below.
//
// Only for x86-64 Linux (the build links the library directly elsewhere).
#if defined(CORVANTA_SDL_ON_DEMAND) && CORVANTA_SDL_ON_DEMAND

#include <dlfcn.h>

#include <atomic>
#include <cstdlib>
#include <mutex>

#include <fmt/format.h>


#define CORVANTA_SDL_FUNCTIONS(X)                                                                             \
  X(SDL_CloseAudioDevice) X(SDL_CreateCursor) X(SDL_CreateRGBSurfaceWithFormat)                               \
  X(SDL_CreateRGBSurfaceWithFormatFrom) X(SDL_CreateRenderer) X(SDL_CreateSoftwareRenderer)                   \
  X(SDL_CreateSystemCursor) X(SDL_CreateTexture) X(SDL_CreateWindow) X(SDL_DestroyRenderer)                   \
  X(SDL_DestroyTexture) X(SDL_DestroyWindow) X(SDL_FlushEvents) X(SDL_FreeCursor)                             \
  X(SDL_FreeSurface) X(SDL_GameControllerClose) X(SDL_GameControllerGetAttached)                              \
  X(SDL_GameControllerGetAxis) X(SDL_GameControllerGetButton) X(SDL_GameControllerName)                       \
  X(SDL_GameControllerOpen) X(SDL_GetCurrentVideoDriver) X(SDL_GetCursor)                                     \
  X(SDL_GetDisplayUsableBounds) X(SDL_GetError) X(SDL_GetHint) X(SDL_GetKeyFromScancode) X(SDL_GetKeyName)                   \
  X(SDL_GetKeyboardState) X(SDL_GetMouseState) X(SDL_GetOriginalMemoryFunctions)                              \
  X(SDL_GetRendererInfo) X(SDL_GetRendererOutputSize) X(SDL_GetScancodeFromKey)                               \
  X(SDL_GetScancodeFromName) X(SDL_GetScancodeName) X(SDL_GetWindowBordersSize)                               \
  X(SDL_GetWindowDisplayIndex) X(SDL_GetWindowFlags) X(SDL_GetWindowID) X(SDL_GetWindowPosition)              \
  X(SDL_GetWindowSize) X(SDL_GetWindowTitle) X(SDL_GetWindowWMInfo) X(SDL_Init)                               \
  X(SDL_InitSubSystem) X(SDL_IsGameController) X(SDL_JoystickAttachVirtualEx) X(SDL_JoystickClose)            \
  X(SDL_JoystickDetachVirtual) X(SDL_JoystickGetDeviceInstanceID) X(SDL_JoystickInstanceID)                   \
  X(SDL_JoystickOpen) X(SDL_JoystickSetVirtualAxis) X(SDL_JoystickSetVirtualButton)                           \
  X(SDL_LockAudioDevice) X(SDL_LockTexture) X(SDL_NumJoysticks) X(SDL_OpenAudioDevice)                        \
  X(SDL_PauseAudioDevice) X(SDL_PollEvent) X(SDL_PushEvent) X(SDL_Quit) X(SDL_QuitSubSystem)                  \
  X(SDL_QueryTexture) X(SDL_RenderClear) X(SDL_RenderCopy) X(SDL_RenderCopyF) X(SDL_RenderFillRect) X(SDL_RenderGetLogicalSize)                      \
  X(SDL_RenderGetScale) X(SDL_RenderGetViewport) X(SDL_RenderLogicalToWindow) X(SDL_RenderPresent)                                  \
  X(SDL_RenderReadPixels) X(SDL_RenderSetLogicalSize) X(SDL_RenderSetViewport)                                \
  X(SDL_RenderWindowToLogical) X(SDL_SetCursor) X(SDL_SetHint) X(SDL_SetMemoryFunctions)                      \
  X(SDL_SetRenderDrawColor) X(SDL_SetWindowFullscreen) X(SDL_SetWindowIcon)                                   \
  X(SDL_SetWindowPosition) X(SDL_SetWindowSize) X(SDL_SetWindowTitle) X(SDL_ShowSimpleMessageBox)             \
  X(SDL_UnlockAudioDevice) X(SDL_UnlockTexture) X(SDL_UpdateTexture)

namespace {

// The library's stable name on Linux.
constexpr const char* kLibrary = "libSDL2-2.0.so.0";

[[noreturn]] void cannot_load(const char* what, const char* cause) {
  fmt::print(stderr, "Cannot load {} from {}: {}\n", what, kLibrary, cause != nullptr ? cause : "not found");
  std::_Exit(127);
}

}  // namespace

// Fills `slot` with the address of the function `name` (the entry points
// call it with every argument register saved). A library or function that
// cannot be found ends the process with a message naming it, as the loader
// would have at start.
extern "C" [[gnu::visibility("hidden")]] void corvanta_sdl_resolve(void** slot, const char* name) {
  static void* library = nullptr;
  static std::once_flag loaded;
  std::call_once(loaded, [] {
    library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) cannot_load("the window system library", ::dlerror());
  });
  void* address = ::dlsym(library, name);
  if (address == nullptr) cannot_load(name, ::dlerror());
  std::atomic_ref<void*>(*slot).store(address, std::memory_order_release);
}

// The shared slow path: saves the argument registers (integer and vector,
// and al, which counts a variadic call's vector arguments), resolves the
// slot at r11 for the name at r10, restores them and returns to the entry
// point. On entry the stack is 16-byte aligned less the two return
// addresses; the seven pushes and 136 bytes leave it aligned for the call.
asm(R"(
  .pushsection .text
  .p2align 4
  .type corvanta_sdl_resolve_saving, @function
corvanta_sdl_resolve_saving:
  pushq %rax
  pushq %rdi
  pushq %rsi
  pushq %rdx
  pushq %rcx
  pushq %r8
  pushq %r9
  subq $136, %rsp
  movdqu %xmm0, 0(%rsp)
  movdqu %xmm1, 16(%rsp)
  movdqu %xmm2, 32(%rsp)
  movdqu %xmm3, 48(%rsp)
  movdqu %xmm4, 64(%rsp)
  movdqu %xmm5, 80(%rsp)
  movdqu %xmm6, 96(%rsp)
  movdqu %xmm7, 112(%rsp)
  movq %r11, %rdi
  movq %r10, %rsi
  call corvanta_sdl_resolve
  movdqu 0(%rsp), %xmm0
  movdqu 16(%rsp), %xmm1
  movdqu 32(%rsp), %xmm2
  movdqu 48(%rsp), %xmm3
  movdqu 64(%rsp), %xmm4
  movdqu 80(%rsp), %xmm5
  movdqu 96(%rsp), %xmm6
  movdqu 112(%rsp), %xmm7
  addq $136, %rsp
  popq %r9
  popq %r8
  popq %rcx
  popq %rdx
  popq %rsi
  popq %rdi
  popq %rax
  ret
  .size corvanta_sdl_resolve_saving, .-corvanta_sdl_resolve_saving
  .popsection
)");

// One entry point per function, with a slot and its name beside it: jump
// through the filled slot, or resolve it first. The slot and the name reach
// the slow path in r11 and r10, which no call passes arguments in.
#define CORVANTA_SDL_ENTRY(name)                                \
  asm(".pushsection .text\n"                                     \
      ".p2align 4\n"                                            \
      ".globl " #name "\n"                                      \
      ".type " #name ", @function\n" #name ":\n"                \
      "  movq corvanta_slot_" #name "(%rip), %r11\n"            \
      "  testq %r11, %r11\n"                                    \
      "  jz 1f\n"                                               \
      "  jmp *%r11\n"                                           \
      "1:\n"                                                    \
      "  leaq corvanta_slot_" #name "(%rip), %r11\n"            \
      "  leaq corvanta_name_" #name "(%rip), %r10\n"            \
      "  call corvanta_sdl_resolve_saving\n"                    \
      "  jmp *corvanta_slot_" #name "(%rip)\n"                  \
      ".size " #name ", .-" #name "\n"                           \
      ".popsection\n"                                            \
      ".pushsection .bss\n"                                      \
      ".p2align 3\n"                                            \
      "corvanta_slot_" #name ": .zero 8\n"                      \
      ".popsection\n"                                            \
      ".pushsection .rodata\n"                                   \
      "corvanta_name_" #name ": .asciz \"" #name "\"\n"          \
      ".popsection\n");
CORVANTA_SDL_FUNCTIONS(CORVANTA_SDL_ENTRY)
#undef CORVANTA_SDL_ENTRY

#endif
