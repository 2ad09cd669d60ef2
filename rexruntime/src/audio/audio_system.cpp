/*
 * Hands the caller a newly made, solely owned audio system; the dispatcher argument is ignored, so
 * null works.
 */
#include "rex/audio/audio_system.h"

namespace rex::audio::sdl {

std::unique_ptr<AudioSystem> SDLAudioSystem::Create(runtime::FunctionDispatcher*) {
  return std::make_unique<SDLAudioSystem>();
}

}  // namespace rex::audio::sdl
