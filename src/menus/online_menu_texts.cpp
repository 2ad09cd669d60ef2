/*
 * Finds the translation of a fixed English text by using that text itself as the key. Two constant
 * tables hold the rows, and one lookup template scans either of them. A language setting becomes a
 * number from 0 to 3, which then picks the column of the matching row. A text without a row passes
 * through unchanged, so a missing translation shows as English instead of failing.
 */
#include "menus/online_menu_texts.h"

#include <cstring>

#include "settings/settings.h"

namespace tbx {
namespace {

// The order in `translated` is tied to MenuLanguageIndex: index 1 reads element 0, index 3 reads
// element 2. A new language needs a column here, a code there and a wider range check in Lookup.
struct TextRow {
  const char* english;
  const char* translated[3];  // es-MX, es-ES, pt-BR
};

// A leading space belongs to the key and to its translations: looking up "joined" without it finds
// no row.
constexpr TextRow kMenuTexts[] = {
    {"Invited", {"Invitado", "Invitado", "Convidado"}},
    {"Host left", {"El host salió", "El host salió", "O host saiu"}},
    {"Connected", {"Conectado", "Conectado", "Conectado"}},
    {"Reconnecting", {"Reconectando", "Reconectando", "Reconectando"}},
    {"Resume", {"Continuar", "Continuar", "Continuar"}},
    {"Leave Multiplayer", {"Salir del multijugador", "Salir del multijugador", "Sair do multiplayer"}},
    {"This ends the race for everyone",
     {"Esto termina la carrera para todos", "Esto termina la carrera para todos", "Isso encerra a corrida para todos"}},
    {"Back", {"Volver", "Volver", "Voltar"}},
    {"Connecting", {"Conectando", "Conectando", "Conectando"}},
    {" invited you to a Multiplayer race",
     {" te invitó a una carrera multijugador", " te ha invitado a una carrera multijugador",
      " convidou você para uma corrida multiplayer"}},
    {" joined", {" se unió", " se ha unido", " entrou"}},
    {" declined", {" rechazó", " ha rechazado", " recusou"}},
    {" cannot be invited", {" no se puede invitar", " no se puede invitar", " não pode ser convidado"}},
    {"No friends to invite",
     {"No hay amigos para invitar", "No hay amigos para invitar", "Nenhum amigo para convidar"}},
    {"Connecting to online service",
     {"Conectando al servicio en línea", "Conectando al servicio en línea", "Conectando ao serviço online"}},
    {"Game setup unavailable",
     {"Configuración de partida no disponible", "Configuración de partida no disponible",
      "Configuração da partida indisponível"}},
};

// LocalizeMenuText gets here only for keys the menu table lacks, so a key added to both tables
// would give that function the menu wording and TranslateOnlineText this one.
constexpr TextRow kOnlineTexts[] = {
    {"Online", {"En línea", "En línea", "Online"}},
    {"Online play", {"Juego en línea", "Juego en línea", "Jogo online"}},
    {"Online name", {"Nombre en línea", "Nombre en línea", "Nome online"}},
    {"Your friend code", {"Tu código de amigo", "Tu código de amigo", "Seu código de amigo"}},
    {"Copy", {"Copiar", "Copiar", "Copiar"}},
    {"Connection test", {"Prueba de conexión", "Prueba de conexión", "Teste de conexão"}},
    {"Friends", {"Amigos", "Amigos", "Amigos"}},
    {"Friend requests", {"Solicitudes de amistad", "Solicitudes de amistad", "Pedidos de amizade"}},
    {"Send request", {"Enviar solicitud", "Enviar solicitud", "Enviar pedido"}},
    {"Accept", {"Aceptar", "Aceptar", "Aceitar"}},
    {"Decline", {"Rechazar", "Rechazar", "Recusar"}},
    {"Remove", {"Eliminar", "Eliminar", "Remover"}},
    {"Invite Player", {"Invitar jugador", "Invitar jugador", "Convidar jogador"}},
    {"Waiting for players", {"Esperando jugadores", "Esperando jugadores", "Aguardando jogadores"}},
    {"Waiting for host", {"Esperando al host", "Esperando al host", "Aguardando host"}},
    {"Race full", {"Carrera llena", "Carrera llena", "Corrida cheia"}},
    {"Player left", {"Un jugador se fue", "Un jugador se ha marchado", "Jogador saiu"}},
    {"Connection lost", {"Conexión perdida", "Conexión perdida", "Conexão perdida"}},
    {"Unable to connect", {"No se pudo conectar", "No se pudo conectar", "Não foi possível conectar"}},
    {"Version mismatch", {"Versiones incompatibles", "Versiones incompatibles", "Versões incompatíveis"}},
    {"Direct", {"Directa", "Directa", "Direta"}},
    {"Relay", {"Retransmisión", "Retransmisión", "Retransmissão"}},
};

// The row's text for the language, or nullptr when no key matches.
template <size_t N>
const char* Lookup(const TextRow (&table)[N], const char* english, int language) {
  // The first row whose key matches byte for byte wins. For "Back", language 3 gives
  // translated[2], "Voltar"; 0 or an out-of-range number such as 7 gives the English key, so the
  // array is not read outside its three elements.
  for (const TextRow& row : table) {
    if (std::strcmp(row.english, english) == 0) {
      return language >= 1 && language <= 3 ? row.translated[language - 1] : row.english;
    }
  }
  // Null means "no such row", which differs from a row shown in English; LocalizeMenuText needs
  // that difference to go on to the second table.
  return nullptr;
}

}  // namespace

// The comparison is case-sensitive and takes no shortened codes: "pt-br" and "es" both give 0.
int MenuLanguageIndex(std::string_view code) {
  if (code == "es-MX") return 1;
  if (code == "es-ES") return 2;
  if (code == "pt-BR") return 3;
  return 0;
}

// The setting is read again on each call, so a change of language shows with the next text looked
// up.
int CurrentMenuLanguage() { return MenuLanguageIndex(FLAGS_tbx_language_storage_().get()); }

const char* LocalizeMenuText(const char* english, int language) {
  if (const char* text = Lookup(kMenuTexts, english, language)) return text;
  return TranslateOnlineText(english, language);
}

// `english` must not be null, since it goes to strcmp. When no row matches, the result is that
// same pointer and lives only as long as the caller's string.
const char* TranslateOnlineText(const char* english, int language) {
  const char* text = Lookup(kOnlineTexts, english, language);
  return text != nullptr ? text : english;
}

}  // namespace tbx
