#pragma once
// Audio for the title. The stand-in plays nothing: the system exists so the title's audio
// calls have somewhere to go.

#include <memory>

namespace rex::runtime {
class FunctionDispatcher;
}

namespace rex::audio {

class AudioSystem {
 public:
  virtual ~AudioSystem() = default;
  virtual bool is_silent() const { return true; }
};

namespace sdl {
class SDLAudioSystem : public AudioSystem {
 public:
  static std::unique_ptr<AudioSystem> Create(runtime::FunctionDispatcher* dispatcher);
};
}  // namespace sdl

}  // namespace rex::audio
