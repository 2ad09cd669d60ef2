// The menu text native, done by the port itself: the title's steps, with the
// key looked at between its parameter and its lookup, so that the exhibition
// and exit rows get the port's texts, the main menu's request raises the
// online menus' flag and the exit row ends the process.
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "rex/ppc.h"

namespace tbx {

// One text per column: INT, ESM, ESN, PTB (UTF-8).
struct MainMenuText {
  const char* key;
  std::array<const char*, 4> columns;
};

inline constexpr std::array<MainMenuText, 4> MainMenuTexts = {{
    {"mainMenu_exhibition",
     {"Free Race / Multiplayer", "Carrera Libre / Multijugador", "Carrera Libre / Multijugador",
      "Corrida Livre / Multiplayer"}},
    {"mainMenu_exhibition_description",
     {"Choose the game mode, players, race and track to begin",
      "Elige el modo de juego, jugadores, carrera y pista para comenzar",
      "Elige el modo de juego, jugadores, carrera y pista para comenzar",
      "Escolha o modo de jogo, jogadores, corrida e pista para come\xC3\xA7"
      "ar"}},
    {"mainMenu_exit", {"Exit Game", "Salir del Juego", "Salir del Juego", "Sair do Jogo"}},
    {"mainMenu_exit_description", {"Exit the game", "Salir del juego", "Salir del juego", "Sair do jogo"}},
}};

// The override of the title's menu text lookup (kMenuTextAddress).
void MenuTextHook(rex::PPCContext& ctx, uint8_t* base);

// The key of an engine string as ASCII: empty unless it has 1 to 64
// characters, each from 1 to 127.
std::string ReadMenuTextKey(uint32_t string);

}  // namespace tbx
